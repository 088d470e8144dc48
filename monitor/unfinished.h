// What a run does with the record of unfinished runs (base/unfinished_run):
// it writes its own before its first erase command and closes it at its end;
// before it erases a unit found in its boot monitor, or one whose kept pages
// read blank, it looks for a record that fits that unit and, where one does,
// gives the way back instead of erasing.
#pragma once
#include <string>

#include "base/run_account.h"
#include "base/unfinished_run.h"

namespace kv3 {

// Kept pages a restore left out because the unit's data format is not the
// backup's: the unit cannot take them, so they do not keep a record open.
extern uint32_t pages_left_for_format;

// --ignore-unfinished: a fresh start, whatever the records say (never in
// the advice). The set-up sets it where the person declined the way back.
extern bool ignore_unfinished;

// The way back a record gives for the unit now on the run's device.
struct WayBack {
    UnfinishedRun run;
    bool in_monitor = false;  // the unit waits in its boot monitor: --recover; else --restore -j
    std::string firmware;     // the file --recover is given: that run's, where it is still there
    std::string command;      // as printed, made by advised_command
};

// The newest record of the device first, then of any other device (where the
// unit was read, only if it shows the erase: every kept setting blank), that
// fits the unit: its backup reads whole, holds settings of the unit's own in the
// pages that run kept, and unit (the unit's data-page area as just read;
// nullptr where it was not read: any such record is a candidate) holds there
// nothing but blank bytes and the backup's. A unit not in its monitor fits
// only where some kept setting reads blank. False where none fits, or the run
// ignores the records.
bool find_way_back(bool in_monitor, const uint8_t* unit, WayBack& way);

// What the record says and the way back, on standard error. sure: the
// unit's data pages were read and fit; else the unit was only found in its
// monitor on that device.
void print_way_back(const WayBack& way, bool sure);

// Right before this run's first erase command, once the snapshot is read:
// a record that fits stops the run with its way back, nothing erased (the
// set-up asks, the way back the default answer).
void check_unfinished_before_erase();

// Writes (or, after a second backup, rewrites) this run's own record; a
// record that cannot be written is said and the run goes on.
void record_this_run();

// A new run: no record of its own yet, and the records are looked at.
void forget_own_record();

// At the end of every run: closes this run's record when it ended with the
// unit whole and checked, or with nothing erased; a recovery or a restore
// that ended well closes the records of the backup it finished.
void settle_unfinished_runs(const RunAccount& a);

}  // namespace kv3
