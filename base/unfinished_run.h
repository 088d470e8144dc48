// The record of unfinished runs: a small file per run in the per-user state
// folder ("unfinished" beside "logs"), written before the run's first erase
// command and removed once the run ends with the unit whole and checked, or
// with nothing erased. A later run that finds a unit the way such a run
// leaves one reads them back, so that it knows of the backup and the firmware
// file the unit was left with, whatever command the person typed next.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kv3 {

struct UnfinishedRun {
    std::string record;       // the record's own path
    long long started = 0;    // seconds since 1970, for the order of the records
    std::string time;         // the local time, as the messages say it
    std::string device;       // absolute
    std::string firmware;     // absolute
    std::string sha256;       // of the firmware file's bytes as that run read them
    std::string file_format;  // the firmware file's data format ('Q' line), empty when it has none
    std::string unit_format;  // the unit's own data format, empty where that run did not ask
    std::string backup;       // absolute; empty where no backup could be written
    uint32_t kept_pages = 0;  // bit n: data page n was kept
    bool kept_ports = false;
};

// The folder of the records; empty when the state folder cannot be named.
std::string unfinished_dir();

// The record's text, as written and read back.
std::string unfinished_text(const UnfinishedRun& run);
bool parse_unfinished(const std::string& text, UnfinishedRun& run);

// Writes run as a new record (run.record empty) or over its own record:
// created new, readable by its owner only, whole or absent. Sets
// run.record; false with the reason in why.
bool write_unfinished(UnfinishedRun& run, std::string& why);

// Every record that reads whole, newest first.
std::vector<UnfinishedRun> read_unfinished();

// Removes a record; true when it is gone.
bool close_unfinished(const std::string& record);

}  // namespace kv3
