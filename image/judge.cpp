#include "image/judge.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/sha256.h"
#include "image/flash_image.h"
#include "image/srecord.h"

namespace kv3 {

namespace {

// Offending lines named one by one before a count stands for the rest: a
// file with one flipped bit in every record should not print thousands.
constexpr int LINES_SHOWN = 5;

__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(&s[0], s.size() + 1, fmt, again);
    va_end(again);
    return s;
}

// Text as firmware files are written: printable characters, the white space
// of line ends and padding, the DOS end-of-file mark, and bytes above 0x7F
// (a comment in some national character set is no reason to refuse a file).
bool is_text_byte(int c) {
    return (c >= 0x20 && c != 0x7F) || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
           c == '\f' || c == 0x1A;
}

std::string shown_char(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return std::isprint(u) ? format("'%c'", c) : format("byte 0x%02x", u);
}

// A data record as the monitor is sent it: its load address, its length,
// its line number, and where its line is kept.
struct Span {
    uint32_t address;
    uint32_t length;
    int number;
    uint32_t index;
    uint32_t end() const { return address + length; }
};

class Judge {
public:
    // lines: where the lines taken are kept (the line store, or a store of
    // the judge's own), so that overlapping records can be compared.
    Judge(const char* path, const LineStore& lines) : path_(path), lines_(lines) {}

    // Room for every record a file of this size can hold (a record line has
    // at least 10 characters and its line end), taken once: the pages are
    // only touched as records come, and the list never moves while it grows.
    void expect_size(uint64_t bytes) { spans_.reserve(static_cast<size_t>(bytes / 11 + 1)); }

    // One stored line (as the reader will store it), its number, and whether
    // the reader would skip it for its length. index: the line's place in the
    // store given to the constructor.
    void take_line(int number, const std::string& line, bool too_long, size_t index) {
        const size_t first = line.find_first_not_of(" \t\v\f\x1a");
        if (first == std::string::npos) return;
        if (!seen_text_) {
            seen_text_ = true;
            first_is_colon_ = line[first] == ':';
        }
        if (!line.empty() && line[0] == 'S') ++records_;
        if (too_long) {
            damaged(number, format("longer than %zu characters", S19_MAX_LINE));
            return;
        }
        if (line[0] == 'S') take_record(number, line, index);
        if (line[0] == 'P' || line[0] == 'M') take_mark(line);
    }

    // More record data than any image can place: the lines are not worth keeping.
    bool over_limit() const { return data_bytes_ > RECORD_DATA_LIMIT; }

    void report(S19Verdict& v) {
        auto refuse = [&v](std::string s) {
            v.flashable = false;
            v.problems.push_back(std::move(s));
        };
        if (records_ == 0) {
            refuse(format("%s holds no S-records%s", path_,
                          first_is_colon_ ? " (it looks like Intel HEX)" : ""));
            return;
        }
        if (over_limit())
            refuse(format("%s holds %llu bytes of record data: more than the ECU's program flash and data "
                          "pages take together (%llu bytes)",
                          path_, static_cast<unsigned long long>(data_bytes_),
                          static_cast<unsigned long long>(RECORD_DATA_LIMIT)));
        for (const std::string& s : damaged_) refuse(s);
        if (damaged_total_ > LINES_SHOWN)
            refuse(format("%s: %d damaged lines in all", path_, damaged_total_));
        check_page_edges();
        for (const std::string& s : misplaced_) refuse(s);
        if (misplaced_total_ > LINES_SHOWN)
            refuse(format("%s: %d records in all lie where they cannot be written as they stand", path_,
                          misplaced_total_));
        if (bad_sums_total_ > 0) {
            std::string lines;
            for (size_t i = 0; i < bad_sums_.size(); ++i)
                lines += (i ? ", " : "") + std::to_string(bad_sums_[i]);
            if (bad_sums_total_ > LINES_SHOWN)
                lines += format(" and %d more", bad_sums_total_ - LINES_SHOWN);
            refuse(bad_sums_total_ == 1
                       ? format("%s: 1 record with a wrong checksum, at line %s", path_, lines.c_str())
                       : format("%s: %d records with a wrong checksum, at lines %s", path_,
                                bad_sums_total_, lines.c_str()));
        }
        // With damaged lines and no sound data record at all, the damage is
        // the whole story.
        if (!any_flash_ && (damaged_total_ == 0 || any_data_))
            refuse(format("%s holds no data for the ECU's program flash (0x%06x-0x%06x): %s", path_,
                          PFLASH_BASE, PFLASH_BASE + PFLASH_SIZE - 1,
                          any_data_ ? format("its data lies at 0x%06x-0x%06x", low_, high_).c_str()
                                    : "it holds no data records"));
        if (v.flashable) check_overlaps(v);
    }

private:
    void damaged(int number, const std::string& why) {
        if (++damaged_total_ <= LINES_SHOWN)
            damaged_.push_back(format("%s, line %d: %s", path_, number, why.c_str()));
    }

    // A page mark as the reader takes it: two hex digits naming one of the
    // 32 pages; anything else marks nothing.
    void take_mark(const std::string& line) {
        if (line.size() < 3) return;
        const uint8_t page = hex2num(line.c_str() + 1);
        if (page < DATA_PAGES) marks_[page] = line[0] == 'P' ? EPAGE_KEEP : EPAGE_KEEP_IF_MATCH;
    }

    void misplaced(int number, const std::string& why) {
        if (++misplaced_total_ <= LINES_SHOWN)
            misplaced_.push_back(format("%s, line %d: %s", path_, number, why.c_str()));
    }

    // Where a data record's bytes go, against the memory map. The monitor
    // refuses every write into its own 4 KB; a record that runs out of the
    // program flash or the data pages, or into them from addresses below,
    // would be refused part-way, with the unit already erased. A record that
    // crosses a data-page edge is kept for the report, when every page mark
    // of the file is known.
    void check_place(int number, uint32_t first, uint32_t length) {
        const uint64_t end = static_cast<uint64_t>(first) + length;
        const uint32_t last = static_cast<uint32_t>(end - 1);
        auto overlaps = [&](uint32_t lo, uint32_t hi) { return first < hi && end > lo; };
        auto inside = [&](uint32_t lo, uint32_t hi) { return first >= lo && end <= hi; };
        if (overlaps(MONITOR_AREA_BASE, MONITOR_AREA_END)) {
            misplaced(number, format("record at 0x%06x-0x%06x writes into the boot monitor's protected area "
                                     "0x%06x-0x%06x, which the monitor never lets a firmware write",
                                     first, last, MONITOR_AREA_BASE, MONITOR_AREA_END - 1));
        } else if (overlaps(PFLASH_BASE, WRITABLE_FLASH_END) && !inside(PFLASH_BASE, WRITABLE_FLASH_END)) {
            misplaced(number, format("record at 0x%06x-0x%06x runs into the program flash at 0x%06x from "
                                     "addresses below it, where nothing can be written",
                                     first, last, PFLASH_BASE));
        } else if (overlaps(DFLASH_BASE, DFLASH_END) && !inside(DFLASH_BASE, DFLASH_END)) {
            misplaced(number, first < DFLASH_BASE
                                  ? format("record at 0x%06x-0x%06x runs into the data pages at 0x%06x from "
                                           "addresses below them, where nothing can be written",
                                           first, last, DFLASH_BASE)
                                  : format("record at 0x%06x-0x%06x runs past the end of the data pages at "
                                           "0x%06x, where nothing can be written",
                                           first, last, DFLASH_END));
        } else if (inside(DFLASH_BASE, DFLASH_END) && data_page_of(first) != data_page_of(last)) {
            crossings_.push_back({first, length, number, 0});
        }
    }

    // What a page's mark lets the run do with it: 0 never kept (page 31,
    // whose port states are kept apart, included), 1 kept with the sensor
    // calibrations, 2 kept with the tuning when the formats match.
    int keep_class(int page) const { return page < KEPT_PAGE_COUNT ? marks_[static_cast<size_t>(page)] : 0; }

    static const char* mark_text(int cls) {
        return cls == EPAGE_KEEP ? "kept ('P')" : cls == EPAGE_KEEP_IF_MATCH ? "kept when the data formats match ('M')"
                                                                             : "written from the file";
    }

    // A record is held back or written whole: one that crosses from a page
    // the run may keep into one it may not would either lose the kept
    // page's bytes or have the write-back refused over the file's. Which
    // pages a run keeps is known only once the unit has been asked (its data
    // format, blank pages), so pages marked alike are the only safe edge.
    void check_page_edges() {
        for (const Span& c : crossings_) {
            const int from = data_page_of(c.address), to = data_page_of(c.end() - 1);
            if (keep_class(from) == keep_class(to)) continue;
            misplaced(c.number, format("record at 0x%06x-0x%06x crosses the edge of data pages %d and %d at "
                                       "0x%06x, which a run may not keep alike (page %d: %s; page %d: %s)",
                                       c.address, c.end() - 1, from, to, data_page_address(to), from,
                                       mark_text(keep_class(from)), to, mark_text(keep_class(to))));
        }
    }

    void take_record(int number, const std::string& line, size_t index) {
        if (line.size() >= 2 && address_width(line[1]) < 0) {
            damaged(number, "unknown record type " + line.substr(0, 2));
            return;
        }
        // Padding after the checksum is harmless; anything else is not.
        const size_t end = line.find_last_not_of(" \t") + 1;
        for (size_t i = 2; i < end; ++i)
            if (!std::isxdigit(static_cast<unsigned char>(line[i]))) {
                damaged(number, shown_char(line[i]) + " is not a hex digit");
                return;
            }
        const std::string body = line.substr(0, end);
        Record rec;
        switch (parse_record(body, rec)) {
        case RecordFault::none:
        case RecordFault::count_record:
            break;
        case RecordFault::unknown_type:  // taken above
        case RecordFault::too_short:
            damaged(number, "record cut short before the end of its address");
            return;
        case RecordFault::count_too_small:
            damaged(number, "record count too small for its address");
            return;
        case RecordFault::short_for_count:
            damaged(number, "record cut short: shorter than its count says");
            return;
        }
        if (body.size() > 4u + address_width(rec.type) + 2u * rec.length + 2u) {
            damaged(number, "record longer than its count says");
            return;
        }
        if (!rec.checksum_ok && ++bad_sums_total_ <= LINES_SHOWN) bad_sums_.push_back(number);
        if (rec.length == 0 || (rec.type != '1' && rec.type != '2' && rec.type != '3')) return;
        data_bytes_ += static_cast<uint64_t>(rec.length);
        if (sent(rec.load_address)) check_place(number, rec.load_address, static_cast<uint32_t>(rec.length));
        if (over_limit()) {
            std::vector<Span>().swap(spans_);
        } else if (sent(rec.load_address)) {
            spans_.push_back({rec.load_address, static_cast<uint32_t>(rec.length), number,
                              static_cast<uint32_t>(index)});
        }
        const uint32_t first = rec.load_address;
        const uint32_t last = rec.load_address + static_cast<uint32_t>(rec.length) - 1;
        low_ = any_data_ ? std::min(low_, first) : first;
        high_ = any_data_ ? std::max(high_, last) : last;
        any_data_ = true;
        const uint32_t hi_ad = rec.load_address >> 16;
        if (hi_ad >= (PFLASH_BASE >> 16) && hi_ad < ((PFLASH_BASE + PFLASH_SIZE) >> 16))
            any_flash_ = true;
    }

    // What the programming pass sends: not the register space at 1-0x3FF,
    // nothing beyond the 24 address bits of the wire.
    static bool sent(uint32_t address) { return (address == 0 || address > REGISTER_SPACE_END) && address <= MAX_GLOBAL_ADDRESS; }

    struct Conflict {
        int first, second;  // line numbers
        uint32_t address;   // the first byte that differs
    };
    // The first conflicts by line number, and how many there are: a file of
    // conflicting records is named in a few lines, in little memory.
    struct Conflicts {
        std::vector<Conflict> first;
        int total = 0;
    };
    static void keep_conflict(Conflicts& list, const Conflict& c) {
        ++list.total;
        auto earlier = [](const Conflict& x, const Conflict& y) {
            return x.second != y.second ? x.second < y.second : x.first < y.first;
        };
        list.first.insert(std::upper_bound(list.first.begin(), list.first.end(), c, earlier), c);
        if (list.first.size() > static_cast<size_t>(LINES_SHOWN)) list.first.pop_back();
    }

    // Records in address order; each is compared with the earlier one that
    // reaches furthest, which covers every byte of it that any earlier one
    // covers. Data that agrees is a repeat, written as it stands; data that
    // does not would leave the unit holding whichever came last, or a flash
    // byte written twice: the file is refused.
    void check_overlaps(S19Verdict& v) {
        std::sort(spans_.begin(), spans_.end(), [](const Span& a, const Span& b) {
            return a.address != b.address ? a.address < b.address : a.number < b.number;
        });
        Conflicts conflicts;
        int repeats = 0;
        const Span* reach = nullptr;
        Record a, b;
        for (const Span& s : spans_) {
            if (reach && reach->end() > s.address) {
                decode_record(lines_[reach->index], a);
                decode_record(lines_[s.index], b);
                const uint32_t last = std::min(reach->end(), s.end());
                uint32_t at = s.address;
                while (at < last && a.data[at - reach->address] == b.data[at - s.address]) ++at;
                if (at < last)
                    keep_conflict(conflicts, {std::min(reach->number, s.number), std::max(reach->number, s.number), at});
                else
                    ++repeats;
            }
            if (!reach || s.end() > reach->end()) reach = &s;
        }
        for (const Conflict& c : conflicts.first) {
            v.flashable = false;
            v.problems.push_back(format("%s, lines %d and %d: records overlap with different data at 0x%06x", path_,
                                        c.first, c.second, c.address));
        }
        if (conflicts.total > LINES_SHOWN)
            v.problems.push_back(format("%s: %d overlaps with different data in all", path_, conflicts.total));
        if (conflicts.total == 0 && repeats > 0)
            v.warnings.push_back(format("Warning: %s: %d record%s repeat%s earlier records' bytes with the same "
                                        "data; written as they stand",
                                        path_, repeats, repeats == 1 ? "" : "s", repeats == 1 ? "s" : ""));
    }

    const char* path_;
    const LineStore& lines_;
    uint64_t data_bytes_ = 0;  // of the data records, all addresses
    std::vector<Span> spans_;
    int records_ = 0;  // lines that begin with 'S'
    bool seen_text_ = false, first_is_colon_ = false;
    std::vector<std::string> damaged_;
    int damaged_total_ = 0;
    std::vector<std::string> misplaced_;  // records where they cannot be written
    int misplaced_total_ = 0;
    std::vector<Span> crossings_;         // records across a data-page edge
    std::array<uint8_t, DATA_PAGES> marks_{};
    std::vector<int> bad_sums_;
    int bad_sums_total_ = 0;
    bool any_data_ = false, any_flash_ = false;
    uint32_t low_ = 0, high_ = 0;  // data records' load addresses, first to last byte
};

// Opens path for reading without blocking on a FIFO, and only when it is a
// regular file no larger than a firmware file can be. Null with the refusal
// in v otherwise. size: the file's size.
std::FILE* open_firmware(const char* path, S19Verdict& v, off_t& size) {
    const int fd = open_for_reading(path);
    auto refuse = [&v](std::string s) {
        v.flashable = false;
        v.problems.push_back(std::move(s));
    };
    if (fd < 0) {
        v.open_error = errno;
        refuse(format("%s cannot be opened: %s", path, std::strerror(v.open_error)));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        refuse(format("%s cannot be opened: %s", path, std::strerror(errno)));
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        refuse(format("%s is not a regular file: it is %s", path, file_kind_name(st.st_mode)));
        close(fd);
        return nullptr;
    }
    if (static_cast<uint64_t>(st.st_size) > FIRMWARE_FILE_LIMIT) {
        refuse(format("%s is %lld bytes: larger than any firmware file (%llu MB)", path,
                      static_cast<long long>(st.st_size), static_cast<unsigned long long>(FIRMWARE_FILE_LIMIT >> 20)));
        close(fd);
        return nullptr;
    }
    reads_wait(fd);
    std::FILE* f = fdopen(fd, "rb");
    if (!f) {
        refuse(format("%s cannot be opened: %s", path, std::strerror(errno)));
        close(fd);
        return nullptr;
    }
    size = st.st_size;
    return f;
}

// One pass over the file: every physical line is judged and, when store is
// set, stored by the reader as it goes. The judge keeps its own copy of the
// lines only when nothing is stored.
S19Verdict judge_file(const char* path, bool store) {
    S19Verdict v;
    off_t size = 0;
    std::FILE* f = open_firmware(path, v, size);
    if (!f) return v;
    auto refuse = [&v](std::string s) {
        v.flashable = false;
        v.problems.push_back(std::move(s));
    };

    LineStore own;
    if (store) begin_line_store(static_cast<size_t>(size) + 1);
    const LineStore& kept = store ? fileBuf : own;
    Judge judge(path, kept);
    judge.expect_size(static_cast<uint64_t>(size));
    unsigned char magic[4] = {};
    size_t head = 0;
    uint64_t bytes = 0;
    Sha256 digest;
    auto text_byte = [&](int c) {
        if (head < sizeof magic) magic[head++] = static_cast<unsigned char>(c);
        ++bytes;
        const uint8_t byte = static_cast<uint8_t>(c);
        if (store) digest.add(&byte, 1);
        return is_text_byte(c);
    };
    PhysicalLine physical;
    int number = 0;
    int bad_byte = -1;
    bool storing = store;
    while (true) {
        const bool got = next_physical_line(f, physical, text_byte, &bad_byte);
        if (bad_byte >= 0) {
            ++number;
            break;
        }
        if (!got) break;
        ++number;
        if (bytes > FIRMWARE_FILE_LIMIT) break;  // grew while read
        // The judge sees what the reader stores: the line up to one
        // character past the longest line taken, cut at its last CR.
        const bool cr_end = physical.length > 0 && physical.length <= physical.text.size() &&
                            physical.text.back() == '\r';
        const bool too_long = physical.length - (cr_end ? 1 : 0) > S19_MAX_LINE;
        std::string line = physical.text.substr(0, S19_MAX_LINE + 1);
        const size_t cr = line.rfind('\r');
        if (cr != std::string::npos) line.resize(cr);
        if (storing) {
            store_line(path, number, physical, true);
        } else if (!store) {
            own.push_back(line);
        }
        judge.take_line(number, line, too_long, kept.empty() ? 0 : kept.size() - 1);
        if (storing && judge.over_limit()) {
            storing = false;
            free_s19();
        }
    }
    // A file cut short by a byte that is no text may still be an executable:
    // its first four bytes say so.
    for (int c; bad_byte >= 0 && head < sizeof magic && (c = std::getc(f)) != EOF;)
        magic[head++] = static_cast<unsigned char>(c);
    const bool read_failed = std::ferror(f) != 0;
    std::fclose(f);

    if (read_failed) {
        refuse(format("%s could not be read", path));
    } else if (bytes > FIRMWARE_FILE_LIMIT) {
        refuse(format("%s is larger than any firmware file (%llu MB)", path,
                      static_cast<unsigned long long>(FIRMWARE_FILE_LIMIT >> 20)));
    } else if (head == sizeof magic && std::memcmp(magic, "\x7f" "ELF", 4) == 0) {
        refuse(format("%s is not a text file: it looks like an ELF executable", path));
    } else if (bad_byte >= 0) {
        refuse(format("%s is not a text file: byte 0x%02x on line %d", path, bad_byte, number));
    } else if (head == 0) {
        refuse(format("%s is empty", path));
    } else {
        judge.report(v);
    }
    if (store && !v.flashable) free_s19();
    if (store && v.flashable) s19sha256 = digest.finish();
    return v;
}

}  // namespace

S19Verdict judge_s19(const char* path) {
    return judge_file(path, false);
}

S19Verdict load_s19(const char* path) {
    return judge_file(path, true);
}

}  // namespace kv3
