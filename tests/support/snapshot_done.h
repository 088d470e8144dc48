// Tests of the erase and the programming start where a run stands once it
// has read its settings snapshot and written its backup: the monitor's side
// of the conversation then holds only what those tests are about. The
// snapshot itself has its own tests.
#pragma once
#include <array>

#include "image/flash_image.h"
#include "monitor/backup.h"
#include "monitor/snapshot.h"

namespace kv3test {

inline void snapshot_and_backup_done() {
    kv3::clear_snapshot();
    std::array<uint8_t, kv3::DFLASH_SIZE> blank;
    blank.fill(0xFF);
    kv3::use_snapshot(blank.data());
    kv3::decide_kept(0, false);
    // Names no file: nothing is written, and the advice has a path to name.
    kv3::adopt_backup("kv3-backup-test.s19", 0, false);
}

// Back to the state of a new run, for the tests that follow in this process.
inline void snapshot_forgotten() {
    kv3::clear_snapshot();
    kv3::clear_backup_state();
}

}  // namespace kv3test
