// The seeded random fault campaign's trial, for any loader: the Linux one
// (tests/campaign/fault_campaign_test) and the Windows one under Wine
// (tests/wine/fault_campaign_windows_test). Each trial draws
// - a firmware file from the edges of the memory map (campaign_files.h),
//   among them files the loader must refuse and the real-world samples;
// - a unit: what its flash holds (the file, another, half of it, nothing), its
//   data format and serial kind, its own settings, the jumper, the sector
//   erase, and the latency of the adapter in between (0, 1 or 16 ms);
// - options: what to keep, the write size, the check, the reply bound, where
//   the backup and the log go (places that cannot take them among them) and
//   a state folder, home and working folder that cannot be written;
// - a road: the monitor, -j, -q, --recover, --restore with or without
//   --pages, --read, --info, --dry-run;
// - one or two faults of the virtual ECU at a random command;
// runs the loader, and checks what must hold whatever happened:
// - a file the loader must refuse is refused before anything is sent;
// - status 0: the unit holds the image and the settings the run kept;
// - a stop before the erase: the unit is as it was;
// - any other end: the advice names a backup holding the unit's data pages
//   as they were, and its one command, run as printed against the unit as
//   the run left it, gives the image and the kept settings, also after that
//   command was itself cut short once and its own advice followed; without a
//   backup, what the advice says of the settings is what the unit holds;
// - a run that wrote everything and reset the unit, but could not check it:
//   the advised check, run as printed, gives the image and the kept settings;
// - no monitor request names an address in the monitor's 4 KB or outside
//   the program flash and the data pages (read from kv3sim's transcript);
// - no file the run reads is changed by it;
// - every file the run writes is readable by its owner only, and every folder
//   it makes is closed to others;
// - the looks (--read, --info, --dry-run) change nothing in the unit;
// - every run ends within its bound.
// A trial that fails is shrunk (fewest faults, options and records that still
// fail) and printed as commands to run against kv3sim.
#pragma once
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sim_process.h"

namespace kv3test {

// Where a run of the loader runs: its working folder and environment
// (NAME=VALUE), for a loader that takes them.
struct RunPlace {
    std::string cwd;
    std::vector<std::string> env;
};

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
    virtual ProcessResult run(const std::vector<std::string>& args, int timeout_s, const RunPlace& place) = 0;
    // The advised command that holds marker, run as printed against unit,
    // with extra words after it; status -1 when the advice has none.
    virtual ProcessResult run_advised(const std::string& err, const std::string& marker, SimProcess& unit,
                                      const std::vector<std::string>& extra, int timeout_s,
                                      const RunPlace& place) = 0;
    // Whether a trial may draw places of its own (working folder, home and
    // state folder) and POSIX file modes: the Linux loader, not the Windows
    // one under Wine.
    virtual bool posix() const { return false; }
    // The loader's program as a shell names it, for the printed commands.
    virtual std::string program() const = 0;
};

// Trial index of seed with loader.
void run_trial(CampaignLoader& loader, long seed, int index);

// The campaign: KV3_FAULT_SEED fixes the seed (printed when drawn),
// KV3_FAULT_TRIALS the number of trials (default_trials), KV3_FAULT_TRIAL
// runs that one trial alone; KV3_FAULT_SHARD and KV3_FAULT_SHARDS run every
// SHARDS-th trial from SHARD on, so that shards run side by side.
void run_campaign(CampaignLoader& loader, long default_trials);

// The roads the cut at every command walks.
enum class CutRoad { Monitor, Jumperless, Quick, Recover, Restore };
const char* cut_road_name(CutRoad road);

// A small firmware on road, cut at each monitor command of its run, first by
// a power cut and then by a cut link, each run followed by its advice as
// printed and judged as a trial is. KV3_CUT_SHARD and KV3_CUT_SHARDS split
// the cut points as the trials are split. Prints the number of cut points.
void run_cut_points(CampaignLoader& loader, CutRoad road);

}  // namespace kv3test
