// The seeded random fault campaign of the Linux loader (campaign_trial.h
// says what each trial checks).
//
// Not part of the quick suite (ctest label "campaign", `make fault-campaign`).
// KV3_FAULT_SEED fixes the seed (printed when drawn), KV3_FAULT_TRIALS the
// number of trials (default 40), KV3_FAULT_TRIAL runs that one trial alone.
#include <gtest/gtest.h>

#include "campaign/campaign_trial.h"
#include "e2e/window_support.h"

using namespace kv3test;

namespace {

class LinuxLoader : public CampaignLoader {
public:
    std::string attach(SimProcess& unit) override { return unit.device(); }
    std::string file(const std::string& path) const override { return path; }
    std::string local(const std::string& printed) const override { return printed; }
    ProcessResult run(const std::vector<std::string>& args, int timeout_s) override {
        return run_loader(args, "", timeout_s);
    }
    // As printed, but for the device: each unit of a trial is a pty of its own.
    ProcessResult run_advised(const std::string& err, const std::string& marker, SimProcess& unit,
                              const std::vector<std::string>& extra, int timeout_s) override {
        std::vector<std::string> args = advised(err, marker, unit.device());
        if (args.empty()) {
            ADD_FAILURE() << "no advised command with " << marker << " in:\n" << err;
            return {};
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return run_loader(args, "", timeout_s);
    }
};

}  // namespace

TEST(FaultCampaign, EveryEndLeavesTheUnitWholeOrRecoverable) {
    LinuxLoader loader;
    run_campaign(loader, 40);
}
