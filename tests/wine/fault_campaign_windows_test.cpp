// The seeded random fault campaign (tests/campaign/campaign_trial.h says
// what each trial checks) with the Windows loader under Wine: each unit of a
// trial on the same COM port, as a unit powered up again is on Windows, and
// every advised command run in cmd.exe exactly as printed.
//
// Part of make test-windows: 16 trials of a fixed seed, one test each;
// KV3_FAULT_SEED draws them from another.
#include <gtest/gtest.h>

#include <cstdlib>

#include "campaign/campaign_trial.h"
#include "e2e/window_support.h"
#include "wine/wine_support.h"

using namespace kv3test;

namespace {

class WindowsLoader : public CampaignLoader {
public:
    std::string attach(SimProcess& unit) override {
        if (!port_) {
            port_ = std::make_unique<ComPort>(unit.device());
        } else if (!port_->lead_to(unit.device())) {
            ADD_FAILURE() << "the COM port could not be led to " << unit.device();
        }
        return port_->name();
    }
    std::string file(const std::string& path) const override { return windows_path(path); }
    // "Z:\tmp\x" -> "/tmp/x"
    std::string local(const std::string& printed) const override {
        if (printed.rfind("Z:", 0) != 0) return printed;
        std::string p = printed.substr(2);
        for (char& c : p)
            if (c == '\\') c = '/';
        return p;
    }
    // The Windows loader's places are Wine's: the trials draw none of their own.
    ProcessResult run(const std::vector<std::string>& args, int timeout_s, const RunPlace&) override {
        return run_windows_loader(args, timeout_s);
    }
    ProcessResult run_advised(const std::string& err, const std::string& marker, SimProcess& unit,
                              const std::vector<std::string>& extra, int timeout_s, const RunPlace&) override {
        attach(unit);
        std::string line = advised_line(err, marker);
        if (line.empty()) {
            ADD_FAILURE() << "no advised command with " << marker << " in:\n" << err;
            return {};
        }
        for (const std::string& word : extra) line += " " + word;
        return run_in_cmd(line, timeout_s);
    }

    std::string program() const override { return "kv3loader.exe"; }

private:
    std::unique_ptr<ComPort> port_;
};

}  // namespace

// One test per trial, so that they run side by side.
class WindowsFaultCampaign : public ::testing::TestWithParam<int> {};

TEST_P(WindowsFaultCampaign, EveryEndLeavesTheUnitWholeOrRecoverable) {
    // A fixed seed unless one is chosen: the verdict is about the change, not the draw.
    const char* chosen = std::getenv("KV3_FAULT_SEED");
    const long seed = chosen && *chosen ? std::strtol(chosen, nullptr, 10) : 1577408391L;
    WindowsLoader loader;
    run_trial(loader, seed, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Trials, WindowsFaultCampaign, ::testing::Range(0, 16),
                         [](const ::testing::TestParamInfo<int>& info) { return "Trial" + std::to_string(info.param); });
