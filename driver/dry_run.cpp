#include "driver/dry_run.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "base/files.h"
#include "base/run_end.h"
#include "base/run_note.h"
#include "base/settings.h"
#include "driver/quick_reflash.h"
#include "driver/unit_access.h"
#include "driver/verify.h"
#include "ecu/firmware.h"
#include "ecu/identify.h"
#include "image/flash_image.h"
#include "image/quick.h"
#include "image/srecord.h"
#include "monitor/snapshot.h"
#include "monitor/backup.h"
#include "monitor/program.h"
#include "monitor/window.h"
#include "monitor/write_blocks.h"
#include "monitor/write_pace.h"

namespace kv3 {

namespace {

constexpr int SECTORS = PFLASH_SIZE / QUICK_SECTOR_SIZE;
constexpr int PAGES = DATA_PAGES;
constexpr double LINE_BYTES_PER_S = 115200.0 / 10;  // 8 data bits, start and stop bit
constexpr int WRITE_OVERHEAD = 5 + 3;     // C_WRITEX header and reply triple
constexpr double SECTOR_ERASE_S = 0.25;   // the pause before each sector erase
constexpr int QUICK_BLOCK = 16;           // a rewritten sector's blocks when the records go as they stand
constexpr int READ_CHUNK = 256;           // the snapshot and the read-back of kept settings read this much a request
constexpr int READ_OVERHEAD = 5 + 3;      // C_READX request and reply triple
constexpr double CRC_CHECK_S = 1.0;       // the block-CRC comparison after the reset, with its start-up wait

// Reading bytes of the data pages through the monitor, 256 bytes a request.
double read_seconds(long bytes) {
    const long requests = (bytes + READ_CHUNK - 1) / READ_CHUNK;
    return static_cast<double>(bytes + requests * READ_OVERHEAD) / LINE_BYTES_PER_S;
}

// -q on the command line: the run may still take the full road (see
// quick_declined), and the plan then says why.
bool quick_asked = false;

struct Writes {
    long blocks = 0;
    long bytes = 0;
    long data_page_bytes = 0;  // of them, the file's own data-page bytes (read back by the check)
    void add(long n) {
        ++blocks;
        bytes += n;
    }
    double seconds() const { return static_cast<double>(bytes + blocks * WRITE_OVERHEAD) / LINE_BYTES_PER_S; }
};

// What the programming pass would send: the file's blocks as send_s12x builds
// them, without the pages held back; and which data pages the file fills.
Writes file_writes(std::array<uint8_t, PAGES>& file_pages) {
    Writes w;
    BlockJoiner blocks(write_block_limit(), [&w](const WriteBlock& b) {
        const bool data_page = ((b.address >> 16) & 0xFF) == DATA_PAGE_BANK;
        if (data_page && page_selected(data_page_of(b.address))) return;
        if (past_data_pages(b.address)) return;
        w.add(b.length);
        if (data_page) w.data_page_bytes += b.length;
    });
    Record rec;
    for (const std::string_view line : fileBuf) {
        if (line.empty() || line[0] != 'S' || !decode_record(line, rec)) continue;
        if (rec.length < 1 || rec.length > WRITE_SIZE_MAX || rec.load_address > MAX_GLOBAL_ADDRESS) continue;
        if (rec.load_address >= 1 && rec.load_address <= REGISTER_SPACE_END) continue;
        const uint32_t a = rec.load_address;
        if (a >= DFLASH_BASE && a < DFLASH_BASE + DFLASH_SIZE) file_pages[static_cast<size_t>(data_page_of(a))] = 1;
        blocks.add(a, rec.data.data(), rec.length, 0);
    }
    blocks.flush();
    return w;
}

std::string page_fate(int n, const std::array<uint8_t, PAGES>& file_pages) {
    std::string what;
    if (n < PORTS_PAGE && page_selected(n))
        what = "kept (read back from the ECU)";
    else
        what = file_pages[static_cast<size_t>(n)] ? "the file's defaults" : "erased (nothing in the file)";
    if (n == PORTS_PAGE) what = (kept_ports ? "port states kept, the rest: " : "port states and the rest: ") + what;
    return what;
}

// Page by page, neighbours with the same fate on one line.
void print_pages(const std::array<uint8_t, PAGES>& file_pages) {
    std::printf("Data pages:\n");
    int n = 0;
    while (n < PAGES) {
        const std::string what = page_fate(n, file_pages);
        int last = n;
        while (last + 1 < PAGES && page_fate(last + 1, file_pages) == what) ++last;
        char pages[64];
        if (last == n)
            std::snprintf(pages, sizeof pages, "page %d", n);
        else
            std::snprintf(pages, sizeof pages, "pages %d-%d", n, last);
        std::printf("  %-12s 0x%06X-0x%06X  %s\n", pages, data_page_address(n), data_page_address(last + 1) - 1,
                    what.c_str());
        n = last + 1;
    }
}

// The unit's own data, as the snapshot read it, that the reflash would not
// keep: the pages it would erase and those the file would write over.
void print_own_pages_lost() {
    if (!snapshot_taken) return;
    uint32_t erased = 0;
    uint32_t overwritten = 0;
    own_pages_not_kept(erased, overwritten);
    if (erased)
        std::printf("The ECU's own data the run will erase: %s (not kept, not in the file; the backup holds\n"
                    "them, and --restore --pages puts them back)\n",
                    kept_text(erased, false).c_str());
    else
        std::printf("The ECU's own data the run will erase: none\n");
    if (overwritten)
        std::printf("The ECU's own data the file will write over: %s (the backup holds them)\n",
                    kept_text(overwritten, false).c_str());
}

// The quick reflash stopped before its first sector erase: the marked
// sectors are those whose sums differ.
double print_quick_plan() {
    const int n = count_marked_sectors();
    std::printf("Road: super-quick reflash (sectors whose CRC differs from the file)\n");
    std::printf("Erase and write: %d sector(s) of 1 KB: %s\n", n, sector_ranges(pf_1k.data(), SECTORS).c_str());
    std::printf("Data pages: all kept as the ECU holds them (the quick reflash does not touch them)\n");
    std::printf("If the monitor lacks the sector erase, the loader falls back to a full reflash.\n");
    const int limit = write_block_limit();
    const int step = limit > 0 ? limit : QUICK_BLOCK;
    Writes w;
    for (int k = 0; k < n; ++k)
        for (int off = 0; off < static_cast<int>(QUICK_SECTOR_SIZE); off += step)
            w.add(std::min(step, static_cast<int>(QUICK_SECTOR_SIZE) - off));
    std::printf("Writes: %ld block(s), %ld bytes\n", w.blocks, w.bytes);
    // The settings snapshot comes before the first sector erase.
    return w.seconds() + n * SECTOR_ERASE_S + (n > 0 ? read_seconds(DFLASH_SIZE) : 0.0);
}

// Why a run asked for -q took the full road instead: no block-CRC comparison
// was made, so the plan is the full reflash's, as -j would do it.
std::string quick_declined() {
    if (!quick_asked || preserve == PRESERVE_QUICK) return "";
    return quick_ruled_out();
}

double print_full_plan() {
    std::array<uint8_t, EXTRA_FLASH_SECTORS> extra{};
    int extra_count = 0;
    for (int j = 0; j < EXTRA_FLASH_SECTORS; ++j)
        if (pf_1k[static_cast<size_t>(j)]) extra[static_cast<size_t>(j)] = 1, ++extra_count;
    std::printf("Road: %s reflash\n", bootmode ? "jumperless" : "boot-monitor");
    if (const std::string why = quick_declined(); !why.empty())
        std::printf("Not the super-quick reflash -q asked for: %s.\n"
                    "No sector was compared by CRC: the whole flash is rewritten, as -j would.\n",
                    why.c_str());
    std::printf("Erase: all program flash outside the monitor and all data pages (C_ERASE_ALL)");
    if (extra_count > 0)
        std::printf(", then %d sector(s) of extra flash one by one: %s", extra_count,
                    sector_ranges(extra.data(), EXTRA_FLASH_SECTORS).c_str());
    std::printf("\n");
    const int used = static_cast<int>(std::count(file_1k.begin(), file_1k.end(), 1));
    std::printf("Write: %d sector(s) of program flash from %s: %s\n", used, s19file.c_str(),
                sector_ranges(file_1k.data(), SECTORS).c_str());

    std::array<uint8_t, PAGES> file_pages{};
    Writes w = file_writes(file_pages);
    print_pages(file_pages);
    print_own_pages_lost();
    long kept_bytes = 0;
    // The kept settings go back in blocks of their own size, within each page.
    const auto add_kept = [&w, &kept_bytes](long size) {
        const long block = kept_block_size();
        for (long offset = 0; offset < size; offset += block) w.add(std::min(block, size - offset));
        kept_bytes += size;
    };
    if (kept_ports) add_kept(PORTS_SIZE);
    for (int n = 0; n < PORTS_PAGE; ++n)
        if (page_selected(n)) add_kept(DATA_PAGE_SIZE);
    std::printf("Writes: %ld block(s), %ld bytes\n", w.blocks, w.bytes);
    // The snapshot before the erase, and the check: the read-back of the
    // data-page bytes written (the kept ones even with --no-verify), and the
    // program flash read back before the reset, or compared by block CRCs
    // after it where the unit restarts into new-serial firmware.
    double check = read_seconds(kept_bytes + (no_verify ? 0 : w.data_page_bytes));
    if (!no_verify) check += bootmode == 1 && ns == 1 ? CRC_CHECK_S : read_seconds(used * QUICK_SECTOR_SIZE);
    return w.seconds() + extra_count * SECTOR_ERASE_S + read_seconds(DFLASH_SIZE) + check;
}

// Where the settings backup would go must take a new file: a run that cannot
// write it stops before the erase.
bool backup_possible() {
    const std::string dir = backup_dir.empty() ? "." : backup_dir;
    if (folder_writable(dir) == 0) return true;
    if (backup_optional) {
        std::printf("The settings backup could not be written in %s (--backup-optional: the run would go on).\n",
                    dir.c_str());
        return true;
    }
    const std::string why = "the settings backup could not be written in " + dir;
    std::fprintf(stderr, "Dry run: the reflash could not go ahead: %s.\n", why.c_str());
    note_failure(why);
    return false;
}

[[noreturn]] void end_dry_run() {
    std::printf("\nDry run: stopped before the first erase command; nothing was erased or written.\n");
    const bool quick = preserve == PRESERVE_QUICK;
    const double seconds = quick ? print_quick_plan() : print_full_plan();
    std::printf("Estimated time: about %.0f s at 115200 baud (the bytes on the line, the settings snapshot\n"
                "and the check included, and the pauses before sector erases; a USB adapter's latency timer adds\n"
                "to every block)\n",
                seconds + 0.5);
    const bool backup = backup_possible();
    // The unit goes back as it was found: out of the monitor the loader took it into.
    UnitAccess unit;
    unit.entered = bootmode == 1;
    const bool back = give_back(unit);
    end_process(backup && back ? 0 : 1);
}

}  // namespace

std::string sector_ranges(const uint8_t* marks, int count) {
    std::string text;
    int s = 0;
    while (s < count) {
        if (!marks[s]) {
            ++s;
            continue;
        }
        const int from = s;
        while (s < count && marks[s]) ++s;
        char run[40];
        std::snprintf(run, sizeof run, "%s0x%06X-0x%06X", text.empty() ? "" : ", ",
                      PFLASH_BASE + from * QUICK_SECTOR_SIZE, PFLASH_BASE + s * QUICK_SECTOR_SIZE - 1);
        text += run;
    }
    return text.empty() ? "none" : text;
}

void arm_dry_run() {
    quick_asked = preserve == PRESERVE_QUICK;
    before_first_erase = end_dry_run;
}

}  // namespace kv3
