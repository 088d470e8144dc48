// The account of a run: one record of what the run has done to the unit,
// filled as the run goes, and of the choices it was made with. The closing
// line and the advice are made from it alone (describe_end in
// monitor/window), so that what a run says at its end follows from what it
// did, not from whichever flags happen to be set.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kv3 {

// What the run is.
enum class Road {
    Monitor,      // a reflash of a unit waiting in its boot monitor (no -j)
    Jumperless,   // -j: the boot entry takes the running firmware into its monitor
    Quick,        // -q: only the 1 KB sectors that differ (falls back to -j's road)
    Interactive,  // the set-up with questions
    Recover,      // --recover
    Restore,      // --restore
    Read,         // --read
    Info,         // --info
    List,         // --list
    DryRun,       // --dry-run
};

// What is known of something the loader cannot see directly.
enum class Known : uint8_t { Unknown, Yes, No };

// The check of the flash after a reflash, as the run was asked for it.
enum class Check : uint8_t { Default, Verify, NoVerify };

// One settings backup file the run wrote (or, for a recovery, was given).
struct BackupRecord {
    std::string path;         // absolute
    uint32_t pages_held = 0;  // data pages whose bytes it holds (bit n: page n)
    uint32_t kept_pages = 0;  // the pages the run keeps from it
    bool kept_ports = false;  // ... and the port states
    uint32_t own_erased = 0;       // pages of the unit's own data it holds that the run neither keeps nor writes
    uint32_t own_overwritten = 0;  // ... that the run writes from its file over the unit's own data
    uint32_t tuning_pages = 0;     // the firmware file's tuning pages (its 'M' marks)
};

struct RunAccount {
    // The run's own choices, for the commands the advice gives.
    Road road = Road::Monitor;
    bool interactive = false;
    std::string program = "kv3loader";  // how the loader was started (absolute, or a name found through PATH)
    std::string device;                 // the serial device, absolute
    std::string firmware;               // the firmware file, absolute
    int reply_timeout_s = 0;            // --reply-timeout; 0: not given
    int write_size = 0;                 // --write-size; 0: not given, -1: records
    Check check = Check::Default;
    bool backup_optional = false;
    std::string backup_dir;             // --backup-dir as given; empty: the default (current folder)
    std::string task_file;              // --read, --restore or --recover FILE, absolute

    // What was done to the unit.
    bool boot_entry_sent = false;         // the boot-entry phrase went out
    Known boot_entry_taken = Known::Unknown;  // the firmware went into its monitor on it
    bool erase_all_sent = false;          // C_ERASE_ALL went out: program flash and data pages may be erased
    bool erase_all_unanswered = false;    // ... and no answer to it came: it may or may not have erased
    bool monitor_back_after_erase = false;  // ... while the monitor answered a wake-up after it (a power cut, a reset)
    Known pages_read_erased = Known::Unknown;  // then a read of the data pages: Yes all blank, No as the
                                               // snapshot holds them, Unknown not read or mixed
    std::vector<uint32_t> sectors_erased; // 1 KB program-flash sectors C_ERASE_1K went out for
    bool eraser_written = false;          // the eraser program was written and started
    bool eraser_left_dirty = false;       // ... and the extra flash was not blank after it
    bool data_pages_touched = false;      // a write or an erase reached the data pages 0x100000-0x107FFF
    bool ports_touched = false;           // ... the port states 0x107C00-0x107CFF among them
    int bytes_written = 0;
    int blocks_not_written = 0;           // blocks of the firmware that did not go out or were not taken
    bool writing_stopped = false;         // the writing stopped (link lost or signal), rather than a block failing
    int stop_signal = 0;                  // the signal that stopped it (0: the link was lost)
    bool settings_written_back = false;   // the kept settings were written back whole
    int settings_mismatch = 0;            // bytes of them the unit did not store as written

    // Settings kept and held.
    uint32_t kept_pages = 0;   // what the run keeps, as decided
    bool kept_ports = false;
    bool snapshot_held = false;  // the loader read the whole data-page area into memory
    std::vector<BackupRecord> backups;  // every backup written (or given), in order
    std::string backup_error;  // why no backup could be written, where the run went on without one

    // The unit as the run leaves it.
    bool complete = false;     // the final reset of a unit holding the whole file went out
    bool window_open = false;  // between the first erase command and that reset: no complete firmware
    bool check_failed = false; // everything written, but the check found the unit not holding the file
    bool checked_after_reset = false;  // ... the check after the final reset: the unit had been reset
    bool flash_not_checked = false;  // the check after the reset was given up (link lost or unreliable)
    bool checking_after_reset = false;  // the check after the final reset is under way
    bool flash_check_needs_monitor = false;  // ... as the new firmware never answered it: only its monitor can read it
    Known monitor_answers = Known::Unknown;  // what the wake-up exchanges at the end found
    bool link_failed = false;  // the serial device itself failed: the link is lost, the unit not asked
    Known jumper = Known::Unknown;  // the boot jumper: No where the unit ran its firmware when the run began
    bool device_gone = false;  // the serial device itself went away (an adapter pulled out), the unit not asked

    // How the run ended, for the closing line.
    int status = 0;
    double seconds = 0;
    std::string phase;            // what the run was doing when it ended
    std::string failure;          // the first failure noted, in its own words
    std::string done;             // what a look that changes nothing did ("read ... into FILE")
    bool nothing_to_do = false;   // the quick reflash found the unit holding the file
    bool data_pages_not_compared = false;
    bool verified = false;        // the check ran and passed
    bool no_run = false;          // only -h, --help or --version was answered
};

// The account of this run; a new run starts it afresh.
extern RunAccount account;

// Notes a C_ERASE_1K, a block written, the erase-all: where they reached.
void account_sector_erase(uint32_t address);
void account_erase_all();
void account_write(uint32_t address, int length);

}  // namespace kv3
