// The seeded random fault campaign of the Linux loader, and the cut at every
// command (campaign_trial.h says what each trial checks).
//
// Not part of the quick suite (ctest label "campaign", `make fault-campaign`).
// KV3_FAULT_SEED fixes the seed (printed when drawn), KV3_FAULT_TRIALS the
// number of trials (default 96), KV3_FAULT_TRIAL runs that one trial alone.
// KV3_CAMPAIGN_LOADER names another loader program to run instead of the
// one built here (a build of an older tree, say).
#include <gtest/gtest.h>

#include <cstdlib>

#include "campaign/campaign_trial.h"
#include "e2e/window_support.h"

using namespace kv3test;

namespace {

class LinuxLoader : public CampaignLoader {
public:
    LinuxLoader() {
        const char* other = std::getenv("KV3_CAMPAIGN_LOADER");
        program_ = other && *other ? other : KV3LOADER_PATH;
    }
    std::string attach(SimProcess& unit) override { return unit.device(); }
    std::string file(const std::string& path) const override { return path; }
    std::string local(const std::string& printed) const override { return printed; }
    ProcessResult run(const std::vector<std::string>& args, int timeout_s, const RunPlace& place) override {
        std::vector<std::string> all = place.env;
        all.push_back(program_);
        all.insert(all.end(), args.begin(), args.end());
        return run_process("/usr/bin/env", all, "", timeout_s, place.cwd.empty() ? loader_scratch_dir() : place.cwd);
    }
    // As printed, but for the device: each unit of a trial is a pty of its own.
    ProcessResult run_advised(const std::string& err, const std::string& marker, SimProcess& unit,
                              const std::vector<std::string>& extra, int timeout_s, const RunPlace& place) override {
        std::vector<std::string> args = advised(err, marker, unit.device());
        if (args.empty()) {
            ADD_FAILURE() << "no advised command with " << marker << " in:\n" << err;
            return {};
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args, timeout_s, place);
    }
    bool posix() const override { return true; }
    std::string program() const override { return program_; }

private:
    std::string program_;
};

}  // namespace

TEST(FaultCampaign, EveryEndLeavesTheUnitWholeOrRecoverable) {
    LinuxLoader loader;
    if (loader.program() != KV3LOADER_PATH) std::printf("The loader: %s\n", loader.program().c_str());
    run_campaign(loader, 96);
}

namespace kv3test {
void PrintTo(CutRoad road, std::ostream* os) { *os << cut_road_name(road); }
}  // namespace kv3test

class CutAtEveryCommand : public ::testing::TestWithParam<CutRoad> {};

TEST_P(CutAtEveryCommand, EachCutLeavesTheUnitWholeOrRecoverable) {
    LinuxLoader loader;
    run_cut_points(loader, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Roads, CutAtEveryCommand,
                         ::testing::Values(CutRoad::Monitor, CutRoad::Jumperless, CutRoad::Quick, CutRoad::Recover,
                                           CutRoad::Restore),
                         [](const ::testing::TestParamInfo<CutRoad>& info) { return cut_road_name(info.param); });
