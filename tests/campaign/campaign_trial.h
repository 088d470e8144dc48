// The seeded random fault campaign's trial, for any loader: the Linux one
// (tests/campaign/fault_campaign_test) and the Windows one under Wine
// (tests/wine/fault_campaign_windows_test). Each trial draws a road, what to
// keep, a write size and one or two faults of the virtual ECU at a random
// command, runs the loader, and checks what must hold whatever happened:
// - status 0: the unit holds the image and the settings the run kept;
// - a stop before the erase: the unit is as it was;
// - any other end: the advice names a backup holding the unit's data pages
//   as they were, and its one command, run as printed against the unit as
//   the run left it (powered up again in its monitor), gives the image and
//   the kept settings, also after that command was itself cut short once
//   and its own advice followed;
// - a run that wrote everything and reset the unit, but could not check it:
//   the advised check, run as printed against the unit as the run left it
//   (running its firmware), gives the image and the kept settings; where the
//   new firmware never answered the check, the advised recovery through the
//   boot monitor does;
// - a write the unit acknowledges but does not store may be any write: every
//   road checks what it wrote, so status 0 needs no exception for it;
// - every run ends within its bound.
#pragma once
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sim_process.h"

namespace kv3test {

// The loader a campaign runs, as a person would: on the unit's device as the
// loader names it, with paths as it takes them, and its advice run as printed.
class CampaignLoader {
public:
    virtual ~CampaignLoader() = default;
    // The device that leads to unit (the same name for every unit of a trial
    // where the platform names ports so).
    virtual std::string attach(SimProcess& unit) = 0;
    // A file as the loader names it, and a path the loader printed as the test's.
    virtual std::string file(const std::string& path) const = 0;
    virtual std::string local(const std::string& printed) const = 0;
    virtual ProcessResult run(const std::vector<std::string>& args, int timeout_s) = 0;
    // The advised command that holds marker, run as printed against unit,
    // with extra words after it; status -1 when the advice has none.
    virtual ProcessResult run_advised(const std::string& err, const std::string& marker, SimProcess& unit,
                                      const std::vector<std::string>& extra, int timeout_s) = 0;
};

// Trial index of seed with loader.
void run_trial(CampaignLoader& loader, long seed, int index);

// The campaign: KV3_FAULT_SEED fixes the seed (printed when drawn),
// KV3_FAULT_TRIALS the number of trials (default_trials), KV3_FAULT_TRIAL
// runs that one trial alone.
void run_campaign(CampaignLoader& loader, long default_trials);

}  // namespace kv3test
