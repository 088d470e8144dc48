/*
 * Reads a unit's flash through its boot monitor and turns it into S19 text. read_unit_run opens
 * the output first, then has reach_monitor fetch block CRCs through a callback, and from then on
 * reads in 256-byte requests into two memory images that start as 0xFF. The CRC result decides
 * which blocks are skipped, and a per-sector flag decides which sectors reach the text built by
 * read_to_s19. The unit is given back before the file is written. A RunEnd raised on the way
 * discards the pending file, looks after the unit and travels on to the caller.
 */
#include "driver/read_unit.h"


#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/console.h"
#include "base/run_end.h"
#include "base/run_note.h"
#include "base/files.h"
#include "base/safe_file.h"
#include "base/settings.h"
#include "driver/crc_compare.h"
#include "driver/unit_access.h"
#include "driver/unit_tasks.h"
#include "ecu/firmware.h"
#include "image/flash_image.h"
#include "image/quick.h"
#include "image/srecord.h"
#include "monitor/link.h"
#include "serial/exchange.h"
#include "protocol/crc32.h"
#include "serial/port.h"
#include "serial/port_io.h"

namespace kv3 {

namespace {

// The largest block one C_READX moves: the length byte holds length - 1.
constexpr int READ_BLOCK = 256;
constexpr int RECORD_BYTES = 32;
constexpr int SECTORS = FLASH_SECTORS;
// The top 4 KB hold the boot monitor: never read, never written.
constexpr int READ_SECTORS = (MONITOR_AREA_BASE - PFLASH_BASE) / FLASH_SECTOR_SIZE;
constexpr int BLOCKS_PER_SECTOR = QUICK_SECTOR_SIZE / READ_BLOCK;

// Cuts n bytes into S2 records of 32, so a 1024-byte sector gives 32 lines; a length that is not a
// multiple of 32 ends in a shorter record.
void put_range(std::string& out, uint32_t address, const uint8_t* data, uint32_t n) {
    for (uint32_t off = 0; off < n; off += RECORD_BYTES)
        out += format_record('2', address + off, data + off, std::min<uint32_t>(RECORD_BYTES, n - off));
}

// The message holds because blocks are read only before the pending file is written and committed.
// Callers rely on this not returning: read_block has no error result.
[[noreturn]] void read_failed(const std::string& why) {
    std::fprintf(stderr, "\nRead failed: %s. Nothing was written to %s.\n", why.c_str(), read_file.c_str());
    note_failure(why);
    stop_run();
}

// One C_READX of READ_BLOCK bytes and its reply triple in a single exchange.
void read_block(uint32_t address, uint8_t* into) {
    unsigned char request[5];
    readx_request(address, READ_BLOCK, request);
    unsigned char reply[READ_BLOCK + 3];
    if (monitor_exchange(commsfd, request, 5, reply, READ_BLOCK + 3) != READ_BLOCK + 3) {
        char what[64];
        std::snprintf(what, sizeof what, "no whole reply to C_READX at 0x%06X", address);
        read_failed(what);
    }
    // The three status bytes follow the data, so they are checked before the copy: a refused block
    // never reaches the caller's image.
    if (check_status(reply + READ_BLOCK) != 0) {
        char what[64];
        std::snprintf(what, sizeof what, "the monitor refused C_READX at 0x%06X", address);
        read_failed(what);
    }
    std::memcpy(into, reply, READ_BLOCK);
}

// Blocks of program flash that running new-serial firmware reports blank by
// their CRC: the monitor need not be asked for a byte of them.
std::vector<uint8_t> blank_blocks_by_crc() {
    std::vector<uint8_t> blank(QUICK_BLOCKS, 0);
    if (ns != 1) return blank;
    const std::vector<uint8_t> erased(QUICK_BLOCK_SIZE, 0xFF);
    int skipped = 0;
    for (int b = 0; b < QUICK_BLOCKS; ++b) {
        // A block whose CRC cannot be fetched stays unmarked and is read in full, so a failed
        // query costs time but no data. The expected CRC is taken over the same length of 0xFF
        // bytes as the unit's.
        uint32_t crc = 0;
        const uint32_t length = quick_block_length(b);
        if (fetch_range_crc(b, 0, length, crc) && crc == Crc32_ComputeBuf(0, erased.data(), length)) {
            blank[static_cast<size_t>(b)] = 1;
            ++skipped;
        }
    }
    if (debug >= 1 && skipped > 0) std::printf("%d of 16 blocks of program flash are blank.\n", skipped);
    return blank;
}

}  // namespace

namespace {

const char READ_HEADER[] = "kv3loader read";

}  // namespace

// Only the first S record decides. Lines before it that are too short or do not start with 'S',
// such as a data-format line, are passed over; a file with no S record gives false.
bool firmware_made_by_read() {
    Record rec;
    for (const std::string_view line : fileBuf) {
        if (line.size() < 2 || line[0] != 'S') continue;
        if (line[1] != '0') return false;  // the header comes before every other record
        return parse_record(line, rec) == RecordFault::none &&
               std::string(rec.data.begin(), rec.data.begin() + rec.length) == READ_HEADER;
    }
    return false;
}

std::string read_to_s19(const std::string& format, const uint8_t* data, const uint8_t* flash,
                        const std::vector<uint8_t>& sectors) {
    std::string out;
    // The size less one drops the terminating NUL, leaving 14 bytes. firmware_made_by_read
    // compares against the same constant, so both sides change together.
    out += format_record('0', 0, reinterpret_cast<const uint8_t*>(READ_HEADER), sizeof READ_HEADER - 1);
    if (!format.empty()) out += "Q" + format + "\n";
    put_range(out, DFLASH_BASE, data, DFLASH_SIZE);
    // The index gives both the address and the place in the image: sector 2 comes from flash +
    // 2048 and goes to 0x700800. Data pages are written above even when blank, while unflagged
    // sectors are left out.
    for (size_t s = 0; s < sectors.size(); ++s)
        if (sectors[s])
            put_range(out, PFLASH_BASE + static_cast<uint32_t>(s) * QUICK_SECTOR_SIZE, flash + s * QUICK_SECTOR_SIZE,
                      QUICK_SECTOR_SIZE);
    out += format_record('8', 0, nullptr, 0);
    return out;
}

int read_unit_run() {
    // Until the read is complete nothing stands under the file's name: the
    // bytes go to a hidden file beside it, which then takes its place.
    PendingFile file;
    std::string error;
    // An error set here keeps file.open from running. Both checks come before reach_monitor, so an
    // unwritable path ends the run with the unit untouched.
    if (is_folder(read_file) == 1) error = std::strerror(EISDIR);
    if (!error.empty() || !file.open(read_file, error)) {
        const std::string why = "cannot write " + read_file + ": " + error;
        std::fprintf(stderr, "%s\nExiting.\n", why.c_str());
        note_failure(why);
        return 1;
    }
    // Declared outside the try block so that the handler can still see how far the unit was taken.
    UnitAccess unit;
    try {
        // All zeros means that every block is read, which is what remains if the callback does not
        // run.
        std::vector<uint8_t> blank_blocks(QUICK_BLOCKS, 0);
        unit = reach_monitor(bootmode == 1, "read", [&] { blank_blocks = blank_blocks_by_crc(); });

        // This count must follow the same skip rule as the read loop below, or the progress would
        // not end at 100 per cent. Four requests make one KB, hence the division by 4 in the
        // message.
        int requests = DFLASH_SIZE / READ_BLOCK;
        for (int s = 0; s < READ_SECTORS; ++s)
            if (!blank_blocks[static_cast<size_t>(s / SECTORS_PER_BLOCK)]) requests += BLOCKS_PER_SECTOR;
        if (debug >= 1) std::printf("Reading %d KB from the ECU into %s\n", requests / 4, read_file.c_str());

        std::vector<uint8_t> data(DFLASH_SIZE, 0xFF);
        std::vector<uint8_t> flash(PFLASH_SIZE, 0xFF);
        // Sized for the whole flash although the loop stops at READ_SECTORS: the entries above
        // stay 0, which keeps the monitor area out of the file.
        std::vector<uint8_t> used(SECTORS, 0);
        int done = 0;
        // The bar is redrawn when its tenth of a per cent changes, not for every request.
        auto step = [&] {
            ++done;
            // With 4208 requests, the fourth gives 4000 / 4208 = 0 and the fifth 5000 / 4208 = 1,
            // so the bar is first redrawn at the fifth.
            const bool moved = (done * 1000 / requests) != ((done - 1) * 1000 / requests);
            if (debug >= 1 && debug <= 2 && moved)
                progress(static_cast<uint32_t>(done), static_cast<uint32_t>(requests));
        };
        for (uint32_t off = 0; off < DFLASH_SIZE; off += READ_BLOCK) {
            read_block(DFLASH_BASE + off, &data[off]);
            step();
        }
        int sectors = 0;
        for (int s = 0; s < READ_SECTORS; ++s) {
            if (blank_blocks[static_cast<size_t>(s / SECTORS_PER_BLOCK)]) continue;
            uint8_t* sector = &flash[static_cast<size_t>(s) * QUICK_SECTOR_SIZE];
            for (int k = 0; k < BLOCKS_PER_SECTOR; ++k) {
                read_block(PFLASH_BASE + static_cast<uint32_t>(s) * QUICK_SECTOR_SIZE + k * READ_BLOCK,
                           sector + k * READ_BLOCK);
                step();
            }
            // A block that is not blank can still hold blank sectors; one with nothing but 0xFF is
            // neither flagged nor counted.
            if (std::any_of(sector, sector + QUICK_SECTOR_SIZE, [](uint8_t b) { return b != 0xFF; })) {
                used[static_cast<size_t>(s)] = 1;
                ++sectors;
            }
        }
        if (debug >= 1 && debug <= 2) end_progress_line();

        // The result is kept until the end: a unit that could not be given back still gets its
        // file written, but the exit status is 1.
        const bool back = give_back(unit);
        // The commit is tried only after a successful write, and both report through the same
        // error text.
        if (!file.write(read_to_s19(unit.signature, data.data(), flash.data(), used), error) ||
            file.commit(read_file, true, error) != PendingFile::Placed::Yes) {
            const std::string why = "cannot write " + read_file + ": " + error;
            std::fprintf(stderr, "%s\n", why.c_str());
            note_failure(why);
            return 1;
        }
        std::printf("Read 32 data pages and %d sector(s) of program flash into %s\n", sectors, read_file.c_str());
        return back ? 0 : 1;
    } catch (const RunEnd&) {
        file.discard();
        end_look_after_stop(unit);
        throw;
    }
}

}  // namespace kv3
