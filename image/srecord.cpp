#include "image/srecord.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/run_end.h"
#include "base/settings.h"

namespace kv3 {

LineStore fileBuf;
int32_t count = 0;
int32_t filesize = 0;
char s19format[20] = "";
std::array<uint8_t, EPAGE_COUNT> epage{};
std::string s19sha256;

namespace {

// Lines are read through a 256-byte buffer: 255 characters with the line end.
// The longest line taken is 253 characters before its line end, so that a
// line is kept or refused alike whether it ends in LF or CR LF.
constexpr int LINE_BUF = 256;
constexpr size_t MAX_LINE = S19_MAX_LINE;

constexpr size_t S19FORMAT_MAX = sizeof(s19format) - 1;

std::FILE* open_s19(const char* path) {
    std::FILE* f = std::fopen(path, "r");
    if (!f) {
        std::fprintf(stderr, "Could not open s19 file: %s, exiting...\n", path);
        stop_run();
    }
    return f;
}

// A read error (a directory given as the file, a failing disk) loses lines as
// surely as a missing file, so it ends the run the same way.
void close_s19(std::FILE* f, const char* path) {
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        std::fprintf(stderr, "Could not open s19 file: %s, exiting...\n", path);
        stop_run();
    }
}

bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

int hex_value(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return std::isdigit(u) ? u - '0' : std::toupper(u) - 'A' + 10;
}

void take_format(const char* line) {
    size_t n = 0;
    const char* p = line + 1;
    while (n < S19FORMAT_MAX && p[n] != '\0' && p[n] != '.') ++n;
    std::memcpy(s19format, p, n);
    s19format[n] = '\0';
    if (debug >= 4) std::printf("Data format string found in s19 = '%s'\n", s19format);
}

// A page mark names one of the 32 data pages; a line too short to hold the
// two digits, or naming a page beyond 0x1F, marks nothing.
void take_page_mark(const char* line, uint8_t mark) {
    if (line[1] == '\0' || line[2] == '\0') {
        std::fprintf(stderr, "Ignoring page mark '%s': no page number\n", line);
        return;
    }
    const uint8_t page = hex2num(line + 1);
    if (page >= EPAGE_COUNT) {
        std::fprintf(stderr, "Ignoring page mark '%s': page 0x%02x is not a data page\n", line,
                     page);
        return;
    }
    epage[page] = mark;
    if (debug >= 4) {
        if (mark == EPAGE_KEEP)
            std::printf("Preserving EPAGE 0x%02x\n", page);
        else
            std::printf("Conditional preserve EPAGE 0x%02x\n", page);
    }
}

void skip_message(const char* why, std::string_view line) {
    std::fprintf(stderr, "Skipping record, %s: %.*s\n", why, static_cast<int>(line.size()), line.data());
}

}  // namespace

int address_width(char type) {
    switch (type) {
    case '0':
    case '1':
    case '5':
    case '9':
        return 4;
    case '2':
    case '6':
    case '8':
        return 6;
    case '3':
    case '7':
        return 8;
    default:
        return -1;
    }
}

std::string format_record(char type, uint32_t address, const uint8_t* data, size_t n) {
    const int address_bytes = address_width(type) / 2;
    const size_t count = static_cast<size_t>(address_bytes) + n + 1;
    unsigned sum = static_cast<unsigned>(count);
    std::string text = std::string("S") + type;
    char two[3];
    std::snprintf(two, sizeof two, "%02X", static_cast<unsigned>(count));
    text += two;
    for (int i = address_bytes - 1; i >= 0; --i) {
        const unsigned b = (address >> (8 * i)) & 0xFF;
        sum += b;
        std::snprintf(two, sizeof two, "%02X", b);
        text += two;
    }
    for (size_t i = 0; i < n; ++i) {
        sum += data[i];
        std::snprintf(two, sizeof two, "%02X", data[i]);
        text += two;
    }
    std::snprintf(two, sizeof two, "%02X", ~sum & 0xFF);
    return text + two + "\n";
}

// The line as text: a NUL byte ends it, as it ends every C string the
// line passes through (the debug echo, the length added to filesize).
void remove_line_end(char* s) {
    char* p = std::strrchr(s, '\n');
    if (p) *p = '\0';
    p = std::strrchr(s, '\r');
    if (p) *p = '\0';
}

LineStore& LineStore::operator=(const std::vector<std::string>& lines) {
    clear();
    for (const std::string& l : lines) push_back(l);
    return *this;
}

void LineStore::push_back(std::string_view line) {
    starts_.push_back(static_cast<uint32_t>(text_.size()));
    text_.append(line);
    text_.push_back('\0');
}

void LineStore::clear() {
    std::string().swap(text_);
    std::vector<uint32_t>().swap(starts_);
}

bool operator==(const LineStore& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

bool operator==(const LineStore& a, const LineStore& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

bool next_physical_line(std::FILE* f, PhysicalLine& line, const std::function<bool(int)>& watch, int* bad) {
    line.text.clear();
    line.length = 0;
    line.ended = false;
    int c;
    bool any = false;
    while ((c = std::getc(f)) != EOF) {
        any = true;
        if (watch && !watch(c)) {
            *bad = c;
            return false;
        }
        if (c == '\n') {
            line.ended = true;
            break;
        }
        if (line.length++ < PhysicalLine::LINE_KEEP) line.text.push_back(static_cast<char>(c));
    }
    return any;
}

void begin_line_store(size_t text_bytes) {
    count = 0;
    s19sha256.clear();
    filesize = 0;
    fileBuf.clear();
    fileBuf.reserve_text(text_bytes);
}

// The line as the reader has always stored it: read as a C string (a NUL
// byte ends it), cut at its last CR; a line of more than MAX_LINE characters
// before its line end (one CR not counted) is skipped whole: a record cut
// short or split in two would put wrong bytes into the flash.
void store_line(const char* path, int number, const PhysicalLine& physical, bool quiet) {
    const bool cr_end = physical.length > 0 && physical.length <= physical.text.size() &&
                        physical.text.back() == '\r';
    if (physical.length - (cr_end ? 1 : 0) > MAX_LINE) {
        if (!quiet)
            std::fprintf(stderr, "Skipping line %d of %s: longer than %zu characters\n", number, path, MAX_LINE);
        return;
    }
    char line[LINE_BUF];
    std::memcpy(line, physical.text.data(), physical.length);
    size_t len = physical.length;
    if (physical.ended) line[len++] = '\n';
    line[len] = '\0';
    if (debug >= 4) std::printf("%s", line);
    remove_line_end(line);
    fileBuf.push_back(line);
    if (line[0] == 'Q')
        take_format(line);
    else if (line[0] == 'P')
        take_page_mark(line, EPAGE_KEEP);
    else if (line[0] == 'M')
        take_page_mark(line, EPAGE_KEEP_IF_MATCH);
    else
        filesize += static_cast<int32_t>(std::strlen(line));
    ++count;
}

void read_s19(const char* path) {
    begin_line_store(0);
    std::FILE* f = open_s19(path);
    PhysicalLine line;
    for (int number = 1; next_physical_line(f, line, nullptr, nullptr); ++number) store_line(path, number, line, false);
    close_s19(f, path);
}

void free_s19() {
    fileBuf.clear();
    s19sha256.clear();
    count = 0;
}

uint8_t hex2num(const char* p) {
    auto digit = [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return u <= ':' ? u - '0' : std::toupper(u) - 55;
    };
    return static_cast<uint8_t>(digit(p[0]) * 16 + digit(p[1]));
}

int32_t extract_number(const char* p, int n) {
    uint32_t value = 0;
    for (int i = 0; i < n && is_hex(p[i]); ++i) value = value * 16 + hex_value(p[i]);
    return static_cast<int32_t>(value);
}

uint32_t cs(uint32_t address) {
    return (address & 0xFF) + ((address >> 8) & 0xFF) + ((address >> 16) & 0xFF) +
           ((address >> 24) & 0xFF);
}

uint8_t extract_data(const char* p, int n, uint32_t sum, uint8_t* out) {
    for (int k = 0; k < n; ++k) {
        out[k] = static_cast<uint8_t>(extract_number(p + 2 * k, 2));
        sum += out[k];
    }
    return static_cast<uint8_t>(sum & 0xFF);
}

RecordFault parse_record(std::string_view line, Record& rec) {
    if (line.size() < 2) return RecordFault::too_short;
    const char type = line[1];
    const int width = address_width(type);
    if (width < 0) return RecordFault::unknown_type;
    if (line.size() < 4u + width) return RecordFault::too_short;
    const char* p = line.data();
    const int rec_count = extract_number(p + 2, 2);
    const int length = rec_count - width / 2 - 1;
    if (length < 0) return RecordFault::count_too_small;
    if (line.size() < 4u + width + 2u * length + 2u) return RecordFault::short_for_count;

    rec.type = type;
    rec.address = static_cast<uint32_t>(extract_number(p + 4, width));
    rec.length = length;
    uint32_t sum = (static_cast<uint32_t>(rec_count) + cs(rec.address)) & 0xFF;
    sum = extract_data(p + 4 + width, length, sum, rec.data.data());
    rec.checksum = static_cast<uint8_t>(extract_number(p + 4 + width + 2 * length, 2));
    rec.expected_checksum = static_cast<uint8_t>(~sum & 0xFF);
    rec.checksum_ok = ((sum + rec.checksum) & 0xFF) == 0xFF;
    rec.load_address =
        rec.address >= 0x8000 && rec.address <= 0xBFFF ? rec.address - 0x4000 : rec.address;
    return type == '5' || type == '6' ? RecordFault::count_record : RecordFault::none;
}

// Lines the decoder cannot use are skipped with a message on standard error,
// so that nothing is read beyond the line or written beyond rec.data: an
// unknown type (S4 or anything else after the 'S'), a count smaller than the
// address bytes plus one, a line that ends before its checksum. The record
// counts S5 and S6, which common tools write, carry no data and are skipped
// without a word. Characters after the checksum are not looked at.
bool decode_record(std::string_view line, Record& rec) {
    if (line.empty() || line[0] != 'S') return false;
    if (line.size() >= 2 && (line[1] == '5' || line[1] == '6')) return false;
    switch (parse_record(line, rec)) {
    case RecordFault::none:
        break;
    case RecordFault::count_record:
        return false;
    case RecordFault::unknown_type:
        skip_message("unknown type", line);
        return false;
    case RecordFault::too_short:
        skip_message("line too short", line);
        return false;
    case RecordFault::count_too_small:
        skip_message("count too small for its address", line);
        return false;
    case RecordFault::short_for_count:
        skip_message("line too short for its count", line);
        return false;
    }
    if (!rec.checksum_ok)
        std::fprintf(stderr, "Invalid checksum, found 0x%02x, expected %#04x\n",
                     static_cast<unsigned>(rec.checksum), static_cast<unsigned>(rec.expected_checksum));
    return true;
}

}  // namespace kv3
