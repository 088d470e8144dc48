#include "monitor/program.h"

#include <algorithm>
#include <cstdio>

#include "base/console.h"
#include "base/run_end.h"
#include "base/settings.h"
#include "image/srecord.h"
#include "monitor/link.h"
#include "monitor/snapshot.h"
#include "monitor/window.h"
#include "monitor/write_blocks.h"
#include "monitor/write_pace.h"
#include "serial/exchange.h"
#include "serial/port.h"

namespace kv3 {

int total_bytes = 0;
int failed_blocks = 0;
std::array<uint8_t, DFLASH_SIZE> data_written{};
std::array<uint8_t, DFLASH_SIZE> data_written_mask{};

namespace {

constexpr int MAX_BLOCK = 256;             // the C_WRITEX length byte holds length - 1
constexpr unsigned LOW_SKIP_LIMIT = REGISTER_SPACE_END; // blocks at 1..0x3FF are register space, never written
constexpr uint32_t PORTS_FIRST = PORTS_BASE;  // the port states, kept apart from page 31

// The file's bytes for the port states would clash with the unit's own,
// written back after the programming: while those are kept, only the parts
// of a block outside them go out.
void send_outside_kept_ports(uint32_t address, const unsigned char* data, int length) {
    const uint32_t end = address + static_cast<uint32_t>(length);
    if (!kept_ports || end <= PORTS_FIRST || address >= PORTS_END) {
        send_block_s12x(address, data, length);
        return;
    }
    if (address < PORTS_FIRST) send_block_s12x(address, data, static_cast<int>(PORTS_FIRST - address));
    if (end > PORTS_END) send_block_s12x(PORTS_END, data + (PORTS_END - address), static_cast<int>(end - PORTS_END));
}

// A block the monitor took: its data-page bytes are noted for the check.
void note_written(uint32_t address, const unsigned char* data, int length) {
    for (int i = 0; i < length; ++i) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        if (a < DFLASH_BASE || a >= DFLASH_BASE + DFLASH_SIZE) continue;
        data_written[a - DFLASH_BASE] = data[i];
        data_written_mask[a - DFLASH_BASE] = 1;
    }
}

}  // namespace

void forget_data_page_writes() {
    data_written.fill(0xFF);
    data_written_mask.fill(0);
}

bool page_selected(int page) {
    // Pages come from addresses in the firmware file; only the 32 marked pages
    // of 0x100000-0x107FFF can be selected. Anything beyond (0x108000-0x10FFFF
    // gives pages 32-63) has no mark, so it is never held back (nor written:
    // there is no page behind it).
    if (page < 0 || page >= EPAGE_COUNT) return false;
    // Once the run knows what it keeps (blank pages and all), that holds.
    if (kept_decided) return page < DATA_PAGES && (kept_pages >> page & 1);
    const uint8_t mark = epage[static_cast<size_t>(page)];
    return (mark == EPAGE_KEEP && (preserve & PRESERVE_SENSORS)) ||
           (mark == EPAGE_KEEP_IF_MATCH && (preserve & PRESERVE_TUNING));
}

bool full_reflash_writes_data_pages(bool formats_match) {
    const uint8_t saved = preserve;
    preserve = PRESERVE_SENSORS | (formats_match ? PRESERVE_TUNING : 0);
    bool writes = false;
    Record rec;
    for (const std::string_view line : fileBuf) {
        if (!decode_record(line, rec) || rec.length == 0) continue;
        if (((rec.load_address >> 16) & 0xFFFFFF) != DATA_PAGE_BANK) continue;
        if (!page_selected(data_page_of(rec.load_address))) {
            writes = true;
            break;
        }
    }
    preserve = saved;
    return writes;
}

namespace {

// The data pages (bit n: page n) that the line store's records put bytes
// into, of the records whose first byte's page passes take: a record
// reaches every page its bytes do (one across the edge of two pages marked
// alike writes into both).
uint32_t pages_reached(bool (*take)(int page)) {
    uint32_t pages = 0;
    Record rec;
    for (const std::string_view line : fileBuf) {
        if (!decode_record(line, rec) || rec.length == 0) continue;
        const uint32_t a = rec.load_address;
        if (a < DFLASH_BASE || a >= DFLASH_END || !take(data_page_of(a))) continue;
        const uint32_t last = std::min(a + static_cast<uint32_t>(rec.length), DFLASH_END) - 1;
        for (int page = data_page_of(a); page <= data_page_of(last); ++page) pages |= 1u << page;
    }
    return pages;
}

}  // namespace

uint32_t data_pages_written_from_file() {
    // The page of the first byte decides whether a record is held back.
    return pages_reached([](int page) { return !page_selected(page); });
}

uint32_t data_pages_in_file() {
    return pages_reached([](int) { return true; });
}

void file_data_bytes(std::array<uint8_t, DFLASH_SIZE>& bytes, std::array<uint8_t, DFLASH_SIZE>& present) {
    bytes.fill(0xFF);
    present.fill(0);
    Record rec;
    for (const std::string_view line : fileBuf) {
        if (!decode_record(line, rec) || rec.length == 0) continue;
        for (int i = 0; i < rec.length; ++i) {
            const uint32_t a = rec.load_address + static_cast<uint32_t>(i);
            if (a < DFLASH_BASE || a >= DFLASH_END) continue;
            bytes[a - DFLASH_BASE] = rec.data[static_cast<size_t>(i)];
            present[a - DFLASH_BASE] = 1;
        }
    }
}

void send_block_s12x(unsigned address, const unsigned char* data, int length) {
    if (address >= 1 && address <= LOW_SKIP_LIMIT) {
        if (debug >= 2) std::printf("Skipping block %04x\n", address);
        return;
    }
    // Once the writing has stopped (link lost, or a signal between the erase
    // and the final reset) every further block counts as not written, and
    // the end of the run names how many, once.
    if (writing_stopped()) {
        ++failed_blocks;
        return;
    }
    if (length < 1 || length > MAX_BLOCK) {
        // No length byte can describe such a block; it is a hole all the same.
        std::fprintf(stderr, "Error in send_block_s12x(): block of %d bytes at 0x%06x cannot be sent\n",
                     length, address & 0xFFFFFFu);
        ++failed_blocks;
        return;
    }

    if (reaches_monitor_area(address & 0xFFFFFFu, static_cast<uint32_t>(length))) {
        // The monitor's own code: no block is ever sent for it.
        std::fprintf(stderr,
                     "Error in send_block_s12x(): block of %d bytes at 0x%06x reaches into the boot monitor's "
                     "area 0x%06x-0x%06x and is not sent\n",
                     length, address & 0xFFFFFFu, MONITOR_AREA_BASE, MONITOR_AREA_END - 1);
        ++failed_blocks;
        return;
    }

    const unsigned char header[5] = {C_WRITEX, static_cast<unsigned char>(address >> 16),
                                     static_cast<unsigned char>(address >> 8),
                                     static_cast<unsigned char>(address),
                                     static_cast<unsigned char>(length - 1)};
    if (debug >= 3) std::printf("TX: %02x %02x %02x %02x\n", header[0], header[1], header[2], header[3]);

    // Once the unit has been taken as gone the data exchange fails before it
    // sends anything; a header alone must not go out either, or a unit that
    // wakes up would take the next header as this block's data.
    if (!link_lost) discard_waiting("C_WRITEX");
    if (link_lost || write_serial(commsfd, header, 5) != 5) {
        std::fprintf(stderr, "Error in send_block_s12x() with beginning of C_WRITEX command\n");
        ++failed_blocks;
        return;
    }
    // From the header on the unit may act on the block.
    account_write(address & 0xFFFFFFu, length);
    unsigned char r[3] = {0, 0, 0};
    if (monitor_exchange(commsfd, data, length, r, 3, false) != 3) {
        std::fprintf(stderr, "Error in send_block_s12x() with data for C_WRITEX command\n");
        ++failed_blocks;
        return;
    }
    total_bytes += length;
    if (const uint8_t code = check_status(r); code != 0) {
        std::fprintf(stderr, "Aborting - send_block()\n");
        std::fprintf(stderr, "The ECU refused the block written at 0x%06x (%s); nothing more is written.\n",
                     address & 0xFFFFFFu, monitor_error_text(r[0]).c_str());
        stop_run();
    }
    note_written(address, data, length);
}

void send_s12x() {
    send_lines(fileBuf, filesize);
}

void send_lines(const LineStore& lines, int32_t progress_total) {
    // Stopped before the first block (during the erase): the blocks are only
    // counted, and nothing claims they are being sent.
    const bool sending = !writing_stopped();
    if (debug >= 1 && sending) std::printf("Sending firmware to controller...\n");
    uint32_t sum = 0;
    // Blocks are records as they stand, or joined up to the chosen size;
    // either way each block moves the progress bar by the lines it came from,
    // until the writing stops: the bar then stays where the writing did.
    BlockJoiner blocks(write_block_limit(), [&sum, progress_total](const WriteBlock& b) {
        const bool held_back = ((b.address >> 16) & 0xFF) == DATA_PAGE_BANK &&
                               page_selected(data_page_of(b.address));
        // Past the data pages there is nothing to write to: the image left
        // those bytes out and said so, and the unit is not sent them either.
        if (!held_back && !past_data_pages(b.address)) send_outside_kept_ports(b.address, b.data.data(), b.length);
        sum += b.line_chars;
        if (debug <= 2 && progress_total > 0 && !writing_stopped()) progress(sum, static_cast<uint32_t>(progress_total));
    });
    Record rec;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.empty() || line[0] != 'S') continue;
        // Lines the decoder cannot use (unknown types, too short for their
        // fields) carry no block; like the data-less end records they leave the
        // progress bar where it is.
        if (!decode_record(line, rec)) continue;
        if (debug >= 3) std::printf("Sending record %d:%6x\n", static_cast<int>(i), rec.address);
        if (rec.length < 1 || rec.length > MAX_BLOCK) continue;

        const uint32_t a = rec.load_address;
        if (a > MAX_GLOBAL_ADDRESS) {
            // Three address bytes on the wire: sending the low 24 bits would
            // write the data somewhere it was never meant to go.
            std::fprintf(stderr, "Skipping record %d: address 0x%x is beyond the ECU's 24-bit addresses\n",
                         static_cast<int>(i), a);
            continue;
        }
        blocks.add(a, rec.data.data(), rec.length, static_cast<uint32_t>(line.size()));
    }
    blocks.flush();
    if (sending && (debug == 1 || debug == 2)) end_progress_line();
}

}  // namespace kv3
