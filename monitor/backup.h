// The settings backup: the unit's whole data-page area as the snapshot read
// it, written to an S-record file before the first erase command, with a
// header that says what a recovery needs; the restore and the recovery read
// such a file back.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image/flash_image.h"

namespace kv3 {

extern std::string backup_dir;    // --backup-dir; empty: the current directory
extern uint8_t backup_optional;   // --backup-optional: a backup that cannot be written does not stop the run
extern std::string backup_path;   // the file written in this run (or recovered from); empty while none
extern std::string backup_error;  // why the backup could not be written, when the run went on without it
extern std::string restore_file;  // --restore FILE; empty for a reflash
extern std::string recover_file;  // --recover FILE; empty for a reflash
extern uint8_t restore_over_file; // --over-file: the restore reflashes to write over the firmware file's bytes
extern std::string backup_format; // the unit's data format for the header; empty where the run did not ask

// --pages LIST of a restore: which of the pages the backup holds go back
// (numbers 0-30, and "ports" for the port states). Not given: what the
// backup's header says the run kept, or every byte of a backup without one.
struct RestoreSelection {
    bool given = false;
    uint32_t pages = 0;  // bit n: data page n
    bool ports = false;
    std::string list;  // as given, for the commands the restore advises
};
extern RestoreSelection restore_selection;
// Parses a --pages LIST into restore_selection; false, with the reason on
// standard error, for a list it cannot take.
bool parse_restore_pages(const char* list);

// Forgets the backup of an earlier run in the same process.
void clear_backup_state();

// False, with the reason on standard error, when --backup-dir names no
// directory the loader can write in.
bool backup_dir_usable();

// The state folder as the messages name it.
std::string state_folder_text();

// The way on where a named --backup-dir cannot take the backup: the state
// folder, as the option that names it (standard error), where it can.
void advise_state_folder();

// Before the first erase command, and again before an erase that follows a
// change in what the run keeps: writes the snapshot and the header (pages
// kept, the unit's data format where known, the firmware file's name and
// SHA-256) to a new file kv3-backup-YYYYMMDD-HHMMSS.s19 (a suffix keeps it
// from clashing with one that exists): under a temporary name, synced,
// renamed, the directory synced. Prints its path. A backup that cannot be
// written stops the run, unless backup_optional.
void write_backup();

// The data pages of the unit's own (not blank in the snapshot) that the run
// does not keep, split by what the reflash leaves there: the file's bytes
// (overwritten) or nothing (erased). Both 0 without a snapshot.
void own_pages_not_kept(uint32_t& erased, uint32_t& overwritten);

// "2,3,9" for --pages; "none" for no page.
std::string page_list(uint32_t pages);

// A recovery's backup stands for the run's own: the advice names it again,
// and no new file is written while what is kept stays as it says.
void adopt_backup(const std::string& path, uint32_t pages, bool ports);

// What a backup file holds.
struct BackupFile {
    bool has_header = false;  // the "kv3-backup" header with what was kept
    uint32_t kept_pages = 0;
    bool kept_ports = false;
    std::string format;    // the unit's data format, empty when unknown
    std::string firmware;  // the firmware file's name
    std::string sha256;    // its digest
    std::array<uint8_t, DFLASH_SIZE> bytes{};
    std::array<uint8_t, DFLASH_SIZE> present{};  // 1 where a record gave the byte
    bool whole() const;                          // every byte of the area present
};

// The header's text records, in file order (for tests and the reader).
std::vector<std::string> backup_header(uint32_t pages, bool ports, const std::string& format,
                                       const std::string& firmware, const std::string& sha256);

// Reads a backup (use: "restore from", "recover from", for the refusals). False, with a message on standard error naming the line,
// for a file that does not open, a firmware file, anything but S2 records
// inside 0x100000-0x107FFF (S0 header aside), a bad checksum, or a file
// without its end record (cut short).
bool load_backup(const char* path, BackupFile& file, const char* use);

// One C_WRITEX block of a restore: at most 16 bytes within one 16-byte line.
struct RestoreBlock {
    uint32_t address = 0;
    int length = 0;
    std::array<uint8_t, 16> data{};
};

// Reads a restore file into blocks: the pages restore_selection names (each
// must be in the file); without --pages, with a header, the pages and port
// states it names as kept; without, every byte it holds. The port byte every
// reflash forces goes back as that reflash writes it (0xFF).
// file, when given, gets the backup as read.
bool load_restore_file(const char* path, std::vector<RestoreBlock>& blocks, BackupFile* file = nullptr);

// The blocks as runs of consecutive addresses, each with its bytes.
struct RestoreRun {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};
std::vector<RestoreRun> restore_runs(const std::vector<RestoreBlock>& blocks);

// What the unit holds where a restore writes, read before the first write.
// A byte that is neither blank (0xFF) nor the backup's own would come out of
// the write as neither: its page cannot take the restore.
struct RestoreConflicts {
    bool read_failed = false;
    uint32_t failed_at = 0;
    uint32_t pages = 0;      // bit n: page n holds other bytes (31: the port states' page)
    int bytes = 0;           // how many bytes differ
    int not_file = 0;        // ... of them not the firmware file's own (all of them where no file was given)
    uint32_t first = 0;      // the first of them
    uint8_t unit_byte = 0, backup_byte = 0;
};
// file_bytes and file_present, where given: the bytes the unit's firmware
// file writes into the data pages (file_data_bytes in monitor/program).
RestoreConflicts find_restore_conflicts(const std::vector<RestoreBlock>& blocks,
                                        const std::array<uint8_t, DFLASH_SIZE>* file_bytes = nullptr,
                                        const std::array<uint8_t, DFLASH_SIZE>* file_present = nullptr);

// Writes the blocks through the monitor, which must be at its prompt. Stops
// at the next block boundary when the link is lost or a signal came.
void send_restore(const std::vector<RestoreBlock>& blocks);

}  // namespace kv3
