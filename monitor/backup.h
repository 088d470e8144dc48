// The settings backup: what the run read back from the unit's data pages,
// written to an S-record file before the first erase command, and the restore
// that writes such a file back through the monitor.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kv3 {

extern std::string backup_dir;    // --backup-dir; empty: the current directory
extern uint8_t backup_optional;   // --backup-optional: a backup that cannot be written does not stop the run
extern std::string backup_path;   // the file written in this run; empty while none
extern std::string backup_error;  // why the backup could not be written, when the run went on without it
extern std::string restore_file;  // --restore FILE; empty for a reflash

// The unit holds these 16 bytes at address (a C_READX of the data pages).
// The backup keeps them as read, before the loader changes anything in
// save_flash (the port byte it forces), so that restoring them over a unit
// that was never erased asks the flash for no change.
void note_read_back(uint32_t address, const uint8_t* data);
// Forgets what was read (a new run in the same process).
void clear_read_back();

// Before the first erase command: writes every block read back so far to a
// new file kv3-backup-YYYYMMDD-HHMMSS.s19 (a suffix keeps it from clashing
// with one that exists), flushed to the disk, and prints its path. Nothing is
// written when nothing was read back. A backup that cannot be written stops
// the run, unless backup_optional.
void write_backup();

// One C_WRITEX block of a restore: at most 16 bytes within one 16-byte line.
struct RestoreBlock {
    uint32_t address = 0;
    int length = 0;
    std::array<uint8_t, 16> data{};
};

// Reads a restore file. False, with a message on standard error, for a file
// that does not open or holds anything but data-page records (S0 header and
// end records aside), a bad checksum among them.
bool load_restore_file(const char* path, std::vector<RestoreBlock>& blocks);

// Writes the blocks through the monitor, which must be at its prompt. Stops
// at the next block boundary when the link is lost or a signal came.
void send_restore(const std::vector<RestoreBlock>& blocks);

}  // namespace kv3
