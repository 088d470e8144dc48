#include "image/judge.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

class Judge {
public:
    explicit Judge(const char* path) : path_(path) {}

    // One stored line (as the reader will store it), its number, and whether
    // the reader would skip it for its length.
    void take_line(int number, const std::string& line, bool too_long) {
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
        if (line[0] == 'S') take_record(number, line);
    }

    void report(S19Verdict& v) const {
        auto refuse = [&v](std::string s) {
            v.flashable = false;
            v.problems.push_back(std::move(s));
        };
        if (records_ == 0) {
            refuse(format("%s holds no S-records%s", path_,
                          first_is_colon_ ? " (it looks like Intel HEX)" : ""));
            return;
        }
        for (const std::string& s : damaged_) refuse(s);
        if (damaged_total_ > LINES_SHOWN)
            refuse(format("%s: %d damaged lines in all", path_, damaged_total_));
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
    }

private:
    void damaged(int number, const std::string& why) {
        if (++damaged_total_ <= LINES_SHOWN)
            damaged_.push_back(format("%s, line %d: %s", path_, number, why.c_str()));
    }

    void take_record(int number, const std::string& line) {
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
        const uint32_t first = rec.load_address;
        const uint32_t last = rec.load_address + static_cast<uint32_t>(rec.length) - 1;
        low_ = any_data_ ? std::min(low_, first) : first;
        high_ = any_data_ ? std::max(high_, last) : last;
        any_data_ = true;
        const uint32_t hi_ad = rec.load_address >> 16;
        if (hi_ad >= (PFLASH_BASE >> 16) && hi_ad < ((PFLASH_BASE + PFLASH_SIZE) >> 16))
            any_flash_ = true;
    }

    const char* path_;
    int records_ = 0;  // lines that begin with 'S'
    bool seen_text_ = false, first_is_colon_ = false;
    std::vector<std::string> damaged_;
    int damaged_total_ = 0;
    std::vector<int> bad_sums_;
    int bad_sums_total_ = 0;
    bool any_data_ = false, any_flash_ = false;
    uint32_t low_ = 0, high_ = 0;  // data records' load addresses, first to last byte
};

}  // namespace

S19Verdict judge_s19(const char* path) {
    S19Verdict v;
    auto refuse = [&v](std::string s) {
        v.flashable = false;
        v.problems.push_back(std::move(s));
    };
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        refuse(format("%s cannot be opened", path));
        return v;
    }
    char magic[4] = {};
    const size_t head = std::fread(magic, 1, sizeof magic, f);
    std::rewind(f);

    Judge judge(path);
    std::string line;
    int number = 0;
    int c = EOF;
    int bad_byte = -1;
    while (bad_byte < 0) {
        // One physical line, kept up to one character past the longest line
        // the reader takes (room for the CR of a CR LF end); the rest of a
        // longer one is read for its bytes only.
        line.clear();
        bool too_long = false, any = false;
        while ((c = std::getc(f)) != EOF) {
            any = true;
            if (!is_text_byte(c)) {
                bad_byte = c;
                break;
            }
            if (c == '\n') break;
            if (line.size() < S19_MAX_LINE + 1)
                line.push_back(static_cast<char>(c));
            else
                too_long = true;
        }
        if (!any) break;
        ++number;
        if (bad_byte >= 0) break;
        const size_t body = line.size() - (!line.empty() && line.back() == '\r' ? 1 : 0);
        too_long = too_long || body > S19_MAX_LINE;
        // The reader cuts every line at its last CR: judge what it stores.
        const size_t cr = line.rfind('\r');
        if (cr != std::string::npos) line.resize(cr);
        judge.take_line(number, line, too_long);
    }
    const bool read_failed = std::ferror(f) != 0;
    std::fclose(f);

    if (read_failed) {
        refuse(format("%s could not be read", path));
    } else if (head == sizeof magic && std::memcmp(magic, "\x7f" "ELF", 4) == 0) {
        refuse(format("%s is not a text file: it looks like an ELF executable", path));
    } else if (bad_byte >= 0) {
        refuse(format("%s is not a text file: byte 0x%02x on line %d", path, bad_byte, number));
    } else if (head == 0) {
        refuse(format("%s is empty", path));
    } else {
        judge.report(v);
    }
    return v;
}

}  // namespace kv3
