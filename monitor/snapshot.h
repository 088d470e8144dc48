// The settings snapshot: the unit's whole data-page area (0x100000-0x107FFF,
// every calibration and tuning page and the port states), read before the
// first erase command on every road, whatever the run keeps. The backup file
// holds it, the kept pages are written back from it, and what the unit
// stored of them is checked against it.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "image/flash_image.h"

namespace kv3 {

constexpr uint32_t ALL_PAGES = 0xFFFFFFFFu;

extern std::array<uint8_t, DFLASH_SIZE> snapshot;  // index: global address - 0x100000
extern uint8_t snapshot_taken;    // 1 once snapshot holds the unit's bytes (read, or from a backup)
extern uint32_t kept_pages;       // bit n: data page n is kept, its bytes taken from the snapshot
extern uint8_t kept_ports;        // 1: the port states are kept (the byte at 0x107C22 comes back as 0xFF)
extern uint8_t kept_decided;      // 1 once the run knows what it keeps; page_selected follows kept_pages then
extern int settings_mismatch;     // bytes of the kept settings the unit did not store as written

// A new run: nothing read, nothing decided.
void clear_snapshot();

// Reads the whole area through the monitor, which must be at its prompt, in
// C_READX requests of 256 bytes. Once per run. A read that fails stops the
// run: nothing has been erased yet, and nothing may be without the snapshot.
void take_snapshot();

// The snapshot a backup file holds, for a recovery: no read of the unit,
// whose data pages may be blank or half-written by now.
void use_snapshot(const uint8_t* bytes);

// What the run keeps, as the fetches of the settings left it.
void decide_kept(uint32_t pages, bool ports);

// "pages 2-5, port states", "nothing": for the summary and the backup header.
std::string kept_text(uint32_t pages, bool ports);

// What the read-back of the data pages found: bytes that differ from what
// was written, kept settings and the file's own apart, and bytes that could
// not be read (no claim either way about those).
struct DataPageCheck {
    int file_differ = 0;
    uint32_t first_file_differ = 0;  // global address
    int unread = 0;
    uint32_t first_unread = 0;       // global address
};

// After the write-back: reads back, in C_READX requests of at most 256
// bytes, the data-page bytes written since forget_data_page_writes
// (data_written): the kept pages and port states, compared with what was
// kept, and with file_bytes every other one, compared with what went out.
// Kept bytes that differ are counted in settings_mismatch and reported; the
// unit then stays in its monitor. Bytes not read are said and counted; the
// rest is the caller's to report. Nothing is read once the link is lost.
DataPageCheck check_data_pages(bool file_bytes);

}  // namespace kv3
