#include "image/flash_image.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "image/srecord.h"

namespace kv3 {

std::array<uint8_t, PFLASH_SIZE> pflash;
std::array<uint8_t, FLASH_BLOCKS> pf_64k{};
std::array<uint8_t, FLASH_SECTORS> pf_1k{};
std::array<uint8_t, DFLASH_SIZE> save_flash{};
std::array<uint8_t, PFLASH_SIZE> pflash_written;
std::array<uint8_t, FLASH_SECTORS> file_1k{};

namespace {

constexpr uint32_t SECTOR_SIZE = FLASH_SECTOR_SIZE;
constexpr uint32_t BLOCK_SIZE = FLASH_BLOCK_SIZE;
// A short program-flash record leaves the rest of its 16 bytes at 0x00 in
// the image, counted from the record's own start, where no record of the
// file has bytes of its own: a fill never covers a record's data, whichever
// of the two comes first in the file (a later record's data covers an
// earlier fill, as it covers earlier data). The unit gets that fill
// only from the quick reflash, which writes whole sectors from the image; a
// programming pass writes each record at its own length, and the erased
// flash keeps 0xFF after it (pflash_written holds that).
constexpr uint32_t FILL_SPAN = 16;
// The firmware's part of the image ends where the monitor's 4 KB begin.
constexpr uint32_t WRITABLE_SIZE = WRITABLE_FLASH_END - PFLASH_BASE;

// A file built for other addresses (banked, or for another part) draws a
// warning for every record: the first few show what is wrong, one line then
// gives the count instead of thousands more.
constexpr int WARNINGS_SHOWN = 5;
int warnings = 0;

// The image bytes some record of the file gave (not a fill).
std::vector<bool> record_byte(PFLASH_SIZE, false);

__attribute__((format(printf, 1, 2))) void warn(const char* fmt, ...) {
    if (++warnings > WARNINGS_SHOWN) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// Bytes in the monitor's 4 KB (and so past the end of the program flash) are
// left out: data with a message, the zero fill without one. A firmware's
// reset vector at 0x7FEFFE, 2 bytes, would otherwise fill 14 bytes of the
// monitor's first sector and mark that sector as used: every road would
// then erase, write or read back the monitor's own code. Every sector and
// block that the record's bytes or its fill reach is marked, not only the
// first: the quick reflash compares and the erase step clears only marked
// sectors, so an unmarked sector holding image bytes would keep stale
// content. No mark ever names a sector of the monitor's area.
// What a program-flash record places, as offsets into the image: its data
// [start, data_end) and, for a short record, its fill up to fill_end.
struct Placed {
    uint32_t start = 0, data_end = 0, fill_end = 0;
};

Placed placement(const Record& rec) {
    Placed p;
    p.start = rec.load_address - PFLASH_BASE;
    const uint32_t length = static_cast<uint32_t>(rec.length);
    const uint32_t n = p.start < WRITABLE_SIZE ? std::min(length, WRITABLE_SIZE - p.start) : 0;
    p.data_end = p.fill_end = p.start + n;
    if (n > 0 && length < FILL_SPAN) p.fill_end = std::min(p.start + FILL_SPAN, WRITABLE_SIZE);
    return p;
}

bool in_program_flash(const Record& rec) {
    const uint32_t hi_ad = rec.load_address >> 16;
    return hi_ad >= (PFLASH_BASE >> 16) && hi_ad < (PFLASH_END >> 16);
}

void place_program_flash(const Record& rec) {
    const Placed p = placement(rec);
    const uint32_t length = static_cast<uint32_t>(rec.length);
    if (p.data_end - p.start < length)
        warn("Record at 0x%06x reaches into the boot monitor's area 0x%06x-0x%06x: %u bytes left out\n",
             rec.load_address, MONITOR_AREA_BASE, MONITOR_AREA_END - 1, length - (p.data_end - p.start));
    if (p.data_end == p.start) return;
    std::memcpy(&pflash[p.start], rec.data.data(), p.data_end - p.start);
    std::memcpy(&pflash_written[p.start], rec.data.data(), p.data_end - p.start);
    std::fill(record_byte.begin() + p.start, record_byte.begin() + p.data_end, true);
    for (uint32_t k = p.data_end; k < p.fill_end; ++k)
        if (!record_byte[k]) pflash[k] = 0x00;
    for (uint32_t s = p.start / SECTOR_SIZE; s <= (p.fill_end - 1) / SECTOR_SIZE; ++s) pf_1k[s] = 1;
    for (uint32_t b = p.start / BLOCK_SIZE; b <= (p.fill_end - 1) / BLOCK_SIZE; ++b) pf_64k[b] = 1;
}

// Addresses 0x108000-0x10FFFF share the data pages' hi_ad but have no page
// behind them: those bytes are left out with a message.
void place_data_pages(const Record& rec) {
    const uint32_t start = rec.load_address & 0xFFFF;
    const uint32_t length = static_cast<uint32_t>(rec.length);
    const uint32_t n = start < DFLASH_SIZE ? std::min(length, DFLASH_SIZE - start) : 0;
    if (n < length)
        warn("Record at 0x%06x runs past 0x107fff: %u bytes left out\n", rec.load_address,
             length - n);
    std::memcpy(&save_flash[start < DFLASH_SIZE ? start : 0], rec.data.data(), n);
}

}  // namespace

// hi_ad is taken as every bit above bit 15, so that a load address with bits
// 24 to 31 set falls in the unexpected class and its message shows them.
void readin_s19() {
    pf_1k.fill(0);
    pf_64k.fill(0);
    pflash.fill(0xFF);
    warnings = 0;
    pflash_written.fill(0xFF);
    std::fill(record_byte.begin(), record_byte.end(), false);

    Record rec;
    for (const std::string_view line : fileBuf) {
        if (!decode_record(line, rec) || rec.length == 0) continue;
        const uint32_t hi_ad = rec.load_address >> 16;
        const uint32_t lo_ad = rec.load_address & 0xFFFF;
        if (in_program_flash(rec))
            place_program_flash(rec);
        else if (hi_ad == DATA_PAGE_BANK)
            place_data_pages(rec);
        else if (hi_ad != 0x00)
            warn("Unexpected hi_ad = 0x%4x, lo_ad = 0x%4x\n", hi_ad, lo_ad);
    }
    if (warnings > WARNINGS_SHOWN)
        std::fprintf(stderr,
                     "%d records lie wholly or partly outside the program flash and the data pages "
                     "(the first %d shown above): those bytes are left out\n",
                     warnings, WARNINGS_SHOWN);
    file_1k = pf_1k;
}

int extra_flash_sectors_used() {
    std::array<uint8_t, EXTRA_FLASH_SECTORS> used{};
    Record rec;
    for (const std::string_view line : fileBuf) {
        if (!decode_record(line, rec) || rec.length == 0 || !in_program_flash(rec)) continue;
        const Placed p = placement(rec);
        if (p.fill_end == p.start) continue;
        for (uint32_t s = p.start / SECTOR_SIZE; s <= (p.fill_end - 1) / SECTOR_SIZE && s < used.size(); ++s) used[s] = 1;
    }
    return static_cast<int>(std::count(used.begin(), used.end(), 1));
}

}  // namespace kv3
