/*
 * Draws random S-record firmware files and works out whether a loader must take each one, must
 * refuse it, or may do either. A FileShape holds a file as a list of lines: type 0 is plain text,
 * a digit character is a record, spelled out by record_text when its text is needed. draw_file and
 * read_file_shape both fill the lines first and end in judge_file, which sets the verdict and its
 * reason; write_file puts the shape on disk. A sample is the exception: it has a path in place of
 * lines and is copied as it stands. The random choices come from the caller's generator, so adding
 * or moving a draw changes what a given seed produces.
 */
#include "campaign/campaign_files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "protocol/memory_map.h"
#include "sim/srec.h"

namespace kv3test {

using namespace kv3;

namespace {

// Both ends are included, so an index into n items is drawn with hi = n - 1, and lo must not be
// above hi.
int pick(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
bool chance(std::mt19937& rng, int one_in) { return pick(rng, 1, one_in) == 1; }

// The counter is 64 bits wide so that a last near the top of 32 bits cannot make it wrap and loop
// forever. last itself is listed only when a whole number of steps reaches it.
std::vector<uint32_t> every(uint32_t first, uint32_t last, uint32_t step) {
    std::vector<uint32_t> at;
    for (uint64_t a = first; a <= last; a += step) at.push_back(static_cast<uint32_t>(a));
    return at;
}

// S3 and S7 carry four address bytes, S2 and S8 three, and the rest, such as S0 and S1, two.
int address_bytes(char type) { return type == '3' || type == '7' ? 4 : type == '2' || type == '8' ? 3 : 2; }

// Spells a record as its line without the line end. Type '2', address 0xC000 and the single byte
// 0x12 give a count of 3 + 1 + 1 = 5; the sum 05 + 00 + C0 + 00 + 12 is D7, its complement 28, and
// the line S20500C0001228.
std::string record_text(const FileLine& l) {
    const int width = address_bytes(l.type);
    const int count = width + static_cast<int>(l.data.size()) + 1;
    char buf[16];
    std::string s = "S";
    s += l.type;
    // The count has one byte in the line: 256 data bytes in an S2 record make 260, written as 04.
    // Such a line is still refused, as judge_file goes by its length.
    std::snprintf(buf, sizeof buf, "%02X", count & 0xFF);
    s += buf;
    unsigned sum = static_cast<unsigned>(count & 0xFF);
    for (int i = width - 1; i >= 0; --i) {
        const unsigned b = (l.address >> (8 * i)) & 0xFF;
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
        sum += b;
    }
    for (uint8_t b : l.data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
        sum += b;
    }
    unsigned check = ~sum & 0xFF;
    // One more than the right checksum, modulo 256, is wrong for any record.
    if (l.bad_sum) check = (check + 1) & 0xFF;
    std::snprintf(buf, sizeof buf, "%02X", check);
    return s + buf;
}

// The type is the number 0, not the character '0', which is an S0 header record.
FileLine text_line(const std::string& text) {
    FileLine l;
    l.type = 0;
    l.text = text;
    return l;
}

FileLine data_record(char type, uint32_t address, std::vector<uint8_t> data) {
    FileLine l;
    l.type = type;
    l.address = address;
    l.data = std::move(data);
    return l;
}

// Header and end records do not count, nor does a data record without data, so judge_file may take
// the address of a record's last byte.
bool is_data(const FileLine& l) { return (l.type == '1' || l.type == '2' || l.type == '3') && !l.data.empty(); }

// A page's keep class as the file check takes it: page 31 (the port states'
// page) is never kept as a page.
int keep_class(const FileShape& shape, int page) {
    uint32_t keep = 0, match = 0;
    file_marks(shape, keep, match);
    // This must come before the shifts, and it makes a page beyond the kept ones count as
    // unmarked. The classes are 0 for no mark, 1 for P and 2 for M; callers only compare them.
    if (page >= KEPT_PAGE_COUNT) return 0;
    return keep >> page & 1 ? 1 : match >> page & 1 ? 2 : 0;
}

// The stand-in firmware's marker and vectors: kept as kv3genfw made them, so
// that a unit reset into the drawn file plays its firmware.
constexpr uint32_t VITAL_BASE = WRITABLE_FLASH_END - 0x100;

}  // namespace

// draw_file picks a set by its index, with a table of weights in the same order: a set added,
// removed or moved here needs the same change there.
const std::vector<EdgeSet>& memory_map_edges() {
    static const std::vector<EdgeSet> edges = {
        {"sector", every(PFLASH_BASE, WRITABLE_FLASH_END, FLASH_SECTOR_SIZE)},
        {"block", every(PFLASH_BASE, PFLASH_END, FLASH_BLOCK_SIZE)},
        {"end of the extra flash", {EXTRA_FLASH_END}},
        {"the monitor's 4 KB", {MONITOR_AREA_BASE}},
        {"ends of the program flash", {PFLASH_BASE, PFLASH_END}},
        {"data page", every(DFLASH_BASE, DFLASH_END, DATA_PAGE_SIZE)},
        {"ends of the data pages", {DFLASH_BASE, DFLASH_END, DFLASH_BASE + 0x10000}},
        {"port states", {PORTS_BASE, PORTS_FORCED_ADDRESS, PORTS_FORCED_ADDRESS + 1, PORTS_END}},
    };
    return edges;
}

// Reads the page marks, a letter and two hex digits, into two masks with one bit per page. A later
// mark for a page replaces the earlier one: after P02 and then M02, bit 2 is set in keep_if_match
// only. No page is therefore in both masks.
void file_marks(const FileShape& shape, uint32_t& keep, uint32_t& keep_if_match) {
    keep = keep_if_match = 0;
    for (const FileLine& l : shape.lines) {
        if (l.type != 0 || l.text.size() < 3 || (l.text[0] != 'P' && l.text[0] != 'M')) continue;
        const int page = std::stoi(l.text.substr(1, 2), nullptr, 16);
        // draw_file also marks pages beyond the kept ones; such a mark has no effect.
        if (page >= KEPT_PAGE_COUNT) continue;
        keep &= ~(1u << page);
        keep_if_match &= ~(1u << page);
        (l.text[0] == 'P' ? keep : keep_if_match) |= 1u << page;
    }
}

// The last Q line counts, and what follows its first dot is dropped: QKV3-format-1.00 gives
// KV3-format-1. Without a Q line the result is empty.
std::string file_format(const FileShape& shape) {
    std::string format;
    for (const FileLine& l : shape.lines)
        if (l.type == 0 && !l.text.empty() && l.text[0] == 'Q') {
            format = l.text.substr(1, 19);
            format = format.substr(0, format.find('.'));
        }
    return format;
}

// Works from the lines alone, never from the description in what, so a drawn file and one read
// back are judged by the same rules. The lines must be complete before the call: keep_class looks
// through all of them, so marks at the end of a file also count for the records before them.
void judge_file(FileShape& shape) {
    shape.verdict = FileVerdict::Take;
    shape.why.clear();
    if (!shape.sample.empty()) {
        // tests/image/samples_test.cpp: every sample is refused, for its vectors
        // in the monitor's 4 KB or for placing nothing in the program flash.
        shape.verdict = FileVerdict::Refuse;
        shape.why = "a real-world sample";
        return;
    }
    // The first reason for a refusal stays, but a refusal replaces Either along with its reason.
    auto refuse = [&](const std::string& why) {
        if (shape.verdict != FileVerdict::Refuse) shape.why = why;
        shape.verdict = FileVerdict::Refuse;
    };
    bool flash = false;
    std::map<uint32_t, uint8_t> placed;
    for (const FileLine& l : shape.lines) {
        if (l.type == 0) {
            if (!l.text.empty() && l.text[0] == 'S') refuse("a damaged record");
            continue;
        }
        if (l.bad_sum) refuse("a wrong checksum");
        // A line of 253 characters still passes. An S3 record of n data bytes has 14 + 2n
        // characters, so 119 bytes make 252 and pass, while 120 make 254 and are refused.
        if (record_text(l).size() > 253) refuse("a line longer than the reader takes");
        if (!is_data(l)) continue;
        // From here on the address is the one the bytes are loaded at, which may differ from the
        // one in the record. end is one past the last byte, so a record that ends exactly where an
        // area begins does not overlap it.
        const uint32_t a = kv3sim::load_address(l.address);
        const uint64_t end = static_cast<uint64_t>(a) + l.data.size();
        auto overlaps = [&](uint32_t lo, uint32_t hi) { return a < hi && end > lo; };
        auto inside = [&](uint32_t lo, uint32_t hi) { return a >= lo && end <= hi; };
        // A record starting in this range is passed over entirely: it neither counts as flash data
        // nor takes part in the overlap check. One at address 0 goes on to the checks below.
        if (a >= 1 && a <= REGISTER_SPACE_END) continue;
        if (overlaps(MONITOR_AREA_BASE, MONITOR_AREA_END)) refuse("a record in the monitor's 4 KB");
        else if (overlaps(PFLASH_BASE, WRITABLE_FLASH_END) && !inside(PFLASH_BASE, WRITABLE_FLASH_END))
            refuse("a record running into the program flash");
        else if (overlaps(DFLASH_BASE, DFLASH_END) && !inside(DFLASH_BASE, DFLASH_END))
            refuse("a record running out of the data pages");
        else if (inside(DFLASH_BASE, DFLASH_END) &&
                 keep_class(shape, data_page_of(a)) != keep_class(shape, data_page_of(static_cast<uint32_t>(end - 1))))
            refuse("a record across pages marked unlike");
        if (inside(PFLASH_BASE, WRITABLE_FLASH_END)) {
            flash = true;
            // The zero fill of a short record reaching the monitor's 4 KB: a
            // loader may refuse the file or leave the fill out.
            if (l.data.size() < 16 && a + 16 > MONITOR_AREA_BASE && shape.verdict == FileVerdict::Take) {
                // For example, 10 bytes ending right at MONITOR_AREA_BASE are outside the
                // monitor's area, but filled up to 16 they would reach 6 bytes into it.
                shape.verdict = FileVerdict::Either;
                shape.why = "a short record whose zero fill reaches the monitor's 4 KB";
            }
        }
        for (size_t i = 0; i < l.data.size(); ++i) {
            // emplace leaves a byte already there unchanged, so the first value stays for
            // comparison. Overlapping records with equal bytes are accepted.
            const auto [it, fresh] = placed.emplace(a + static_cast<uint32_t>(i), l.data[i]);
            if (!fresh && it->second != l.data[i]) refuse("records overlapping with different data");
        }
    }
    if (!flash) refuse("no data for the program flash");
}

// The file is opened as binary so that a carriage return is seen. One line with it sets crlf for
// the whole shape, so a file with mixed line ends would be written back with CRLF throughout. A
// file that cannot be opened gives no lines and is judged as having no flash data.
FileShape read_file_shape(const std::string& path) {
    FileShape shape;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            shape.crlf = true;
        }
        kv3sim::SRecord rec;
        std::string error;
        // A line that starts with S but does not parse is kept as text, which judge_file then
        // takes for a damaged record.
        if (!line.empty() && line[0] == 'S' && kv3sim::parse_srecord(line, rec, error))
            shape.lines.push_back(data_record(rec.type, rec.address, rec.data));
        else
            shape.lines.push_back(text_line(line));
    }
    shape.what = path;
    judge_file(shape);
    return shape;
}

bool write_file(const FileShape& shape, const std::string& path) {
    if (!shape.sample.empty()) {
        std::error_code ec;
        std::filesystem::copy_file(shape.sample, path, std::filesystem::copy_options::overwrite_existing, ec);
        return !ec;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const char* end = shape.crlf ? "\r\n" : "\n";
    for (const FileLine& l : shape.lines) out << (l.type == 0 ? l.text : record_text(l)) << end;
    // The flush comes before the state is read, so that a failed write of buffered text shows in
    // the result.
    return static_cast<bool>(out.flush());
}

// Takes the bytes of base as a map by load address, lets the edge records claim theirs from it,
// and cuts what remains into ordinary records. Folded, damaged or conflicting records are added
// after that, and the verdict is worked out last from the finished lines.
FileShape draw_file(std::mt19937& rng, const std::string& base, const std::string& samples_dir) {
    FileShape shape;
    // A real-world file now and then, as it stands.
    if (chance(rng, 25)) {
        std::vector<std::string> samples;
        std::error_code ec;
        if (!samples_dir.empty() && std::filesystem::is_directory(samples_dir, ec)) {
            for (const auto& e : std::filesystem::directory_iterator(samples_dir, ec))
                if (e.path().extension() != ".md") samples.push_back(e.path().string());
            // The order of a directory listing is not fixed; sorted, the same draw picks the same
            // sample from the same folder.
            std::sort(samples.begin(), samples.end());
        }
        if (!samples.empty()) {
            shape.sample = samples[static_cast<size_t>(pick(rng, 0, static_cast<int>(samples.size()) - 1))];
            shape.what = "the sample " + std::filesystem::path(shape.sample).filename().string();
            judge_file(shape);
            return shape;
        }
        static bool said = false;
        if (!said) std::printf("no real-world samples at %s: drawn files only\n", samples_dir.c_str());
        said = true;
    }

    std::vector<kv3sim::SRecord> recs;
    std::string error;
    kv3sim::read_srecord_file(base, recs, error);
    std::map<uint32_t, uint8_t> bytes;  // by load address
    for (const auto& r : recs)
        if (r.type >= '1' && r.type <= '3')
            for (size_t i = 0; i < r.data.size(); ++i) bytes[kv3sim::load_address(r.address) + i] = r.data[i];
    // Copied before bytes are erased below, because an edge record over this range still has to
    // carry the original values.
    const std::map<uint32_t, uint8_t> vital(bytes.lower_bound(VITAL_BASE), bytes.lower_bound(WRITABLE_FLASH_END));
    std::vector<std::string> what;

    // The record type of the file: S2, S3, or both.
    const int types = pick(rng, 0, 5);
    auto type_for = [&](uint32_t address) -> char {
        if (types <= 3) return '2';
        if (types == 4) return '3';
        (void)address;
        return chance(rng, 2) ? '2' : '3';
    };
    what.push_back(types <= 3 ? "S2" : types == 4 ? "S3" : "S2+S3");

    // Directives: the data format, and page marks on any page.
    const int fmt = pick(rng, 0, 5);
    std::vector<FileLine> directives;
    if (fmt <= 3) directives.push_back(text_line("QKV3-format-1.00"));
    else if (fmt == 4) directives.push_back(text_line("QKV3-format-2.00"));
    if (fmt == 4) what.push_back("another format");
    if (fmt == 5) what.push_back("no format line");
    std::string marks;
    if (chance(rng, 2)) {
        for (const auto& [c, page] : {std::pair<char, int>{'P', 2}, {'P', 3}, {'M', 4}, {'M', 5}}) {
            char t[8];
            std::snprintf(t, sizeof t, "%c%02X", c, page);
            directives.push_back(text_line(t));
        }
        marks = "P2,3 M4,5";
    } else {
        for (int page = 0; page < DATA_PAGES; ++page) {
            // Three values in ten mark the page: 0 with P, 1 with M, 2 with M and lower-case hex
            // digits, so that page 26 is written M1A or M1a.
            const int m = pick(rng, 0, 9);
            if (m > 2) continue;
            const char c = m == 0 ? 'P' : 'M';
            char t[8];
            std::snprintf(t, sizeof t, m == 2 ? "%c%02x" : "%c%02X", c, page);
            directives.push_back(text_line(t));
            marks += (marks.empty() ? "" : " ") + std::string(1, c) + std::to_string(page);
        }
    }
    what.push_back("marks " + (marks.empty() ? std::string("none") : marks));

    // Without data pages now and then.
    if (chance(rng, 6)) {
        bytes.erase(bytes.lower_bound(DFLASH_BASE), bytes.lower_bound(DFLASH_BASE + 0x10000));
        what.push_back("no data pages");
    }

    // Records at and near the edges of the memory map.
    std::vector<FileLine> edges;
    const int n_edges = pick(rng, 0, 3) == 0 ? 0 : pick(rng, 1, 4);
    const auto& sets = memory_map_edges();
    // One weight for each set of memory_map_edges, 15 in all. The loop below takes weights off w
    // until it fits: 6 becomes 3, 1 and then 0 at index 3, so 6 to 8 pick the monitor's 4 KB.
    const int weights[] = {3, 2, 1, 3, 1, 3, 1, 1};
    int weight_sum = 0;
    for (int w : weights) weight_sum += w;
    for (int e = 0; e < n_edges; ++e) {
        int w = pick(rng, 0, weight_sum - 1);
        size_t s = 0;
        while (w >= weights[s]) w -= weights[s++];
        const EdgeSet& set = sets[s];
        const uint32_t point = set.at[static_cast<size_t>(pick(rng, 0, static_cast<int>(set.at.size()) - 1))];
        const int kind = pick(rng, 0, 9);
        // Four in ten records sit exactly on the point, three in ten within 2 bytes of it, and the
        // rest within 17, one more than a 16-byte line.
        int offset = kind < 4 ? 0 : kind < 7 ? pick(rng, -2, 2) : pick(rng, -17, 17);
        // Mostly lengths a line takes (119 data bytes in an S3 record); now
        // and then one of up to 256, too long for a line.
        const int lengths[] = {1, 2, 3, 15, 16, 17, 31, 32, 33, 64, 119};
        const int length = chance(rng, 16) ? pick(rng, 1, 256) : lengths[pick(rng, 0, 10)];
        // Whether the record begins at the point plus offset or ends there.
        bool starts = chance(rng, 2);
        // At the end of what a firmware may write, two in three records end
        // there or just below, inside it.
        const bool end_of_writable = point == MONITOR_AREA_BASE || point == PFLASH_END || point == DFLASH_END;
        if (end_of_writable && !chance(rng, 3)) {
            starts = false;
            offset = -std::abs(offset);
        }
        // Ending 2 below 0x8000, a 16-byte record starts at 0x8000 - 2 - 16 = 0x7FEE. The sum is
        // signed and 64 bits wide so that a start below zero can be seen and skipped.
        const int64_t first = static_cast<int64_t>(point) + offset - (starts ? 0 : length);
        // The limit keeps the address within the three bytes an S2 record has for it.
        if (first < 0 || first + length > 0xFFFFFF) continue;
        const uint32_t a = static_cast<uint32_t>(first);
        std::vector<uint8_t> data(static_cast<size_t>(length));
        for (size_t i = 0; i < data.size(); ++i) {
            const uint32_t at = a + static_cast<uint32_t>(i);
            const auto v = vital.find(at);
            data[i] = v != vital.end() ? v->second : static_cast<uint8_t>(pick(rng, 0, 255));
            // Taken out of the map, the byte is not written again by the ordinary records. Two
            // edge records may still overlap with different bytes, which judge_file refuses.
            bytes.erase(at);
        }
        FileLine l = data_record(type_for(a), a, std::move(data));
        l.edge = true;
        char t[96];
        std::snprintf(t, sizeof t, "%d bytes at 0x%06x (%s 0x%06x%+d)", length, a, set.name, point, offset);
        what.push_back(t);
        edges.push_back(std::move(l));
    }
    // An edge record for the data pages carries folded or low addresses
    // nowhere; edge records keep their own type but for S1, which cannot
    // address them.
    for (FileLine& l : edges)
        if (l.type == '1' && l.address > 0xFFFF) l.type = '2';

    // The rest cut into records: a fixed length, aligned or not, or lengths at random.
    std::vector<FileLine> body;
    const int cut = pick(rng, 0, 4);  // 4: lengths at random, up to what an S3 line takes
    const int sizes[] = {16, 32, 64, 100};
    const int fixed = sizes[pick(rng, 0, 3)];
    const bool aligned = chance(rng, 2);
    const bool across_unlike = chance(rng, 30);
    what.push_back(cut == 4 ? "records of 1-119 bytes" : "records of " + std::to_string(fixed) + (aligned ? " aligned" : ""));
    // A shape with nothing but the directives, so that the pages' classes are known before the
    // file's lines are put together.
    FileShape marked;
    marked.lines = directives;
    int cls[DATA_PAGES];
    for (int page = 0; page < DATA_PAGES; ++page) cls[page] = keep_class(marked, page);
    // The inner loop moves it forward. Both of its breaks require data to be non-empty, so each
    // round takes at least one byte and the loop ends. A gap in the addresses also ends a record.
    for (auto it = bytes.begin(); it != bytes.end();) {
        const uint32_t a = it->first;
        int len = cut == 4 ? pick(rng, 1, 119) : fixed;
        // The first record is shortened to reach the next multiple of fixed: at 0x105 with 16, the
        // remainder is 5 and the length 11.
        if (cut != 4 && aligned && a % static_cast<uint32_t>(fixed)) len = fixed - static_cast<int>(a % fixed);
        std::vector<uint8_t> data;
        uint32_t next = a;
        while (it != bytes.end() && it->first == next && static_cast<int>(data.size()) < len) {
            // A record stops at the edge of two data pages the file marks
            // unlike, as a firmware's build would cut it, unless the draw
            // asks for one across it.
            if (!data.empty() && next >= DFLASH_BASE && next < DFLASH_END && next % DATA_PAGE_SIZE == 0 &&
                cls[data_page_of(next)] != cls[data_page_of(next - 1)] &&
                !across_unlike)
                break;
            // A record running on past this address would be refused, so the bytes from here on
            // start a record of their own.
            if (!data.empty() && next == WRITABLE_FLASH_END) break;
            data.push_back(it->second);
            ++it;
            ++next;
        }
        body.push_back(data_record(type_for(a), a, std::move(data)));
    }

    // The edge records among the others at random places.
    for (FileLine& l : edges) {
        // An index equal to the size is allowed and puts the record last.
        const size_t at = static_cast<size_t>(pick(rng, 0, static_cast<int>(body.size())));
        body.insert(body.begin() + static_cast<long>(at), std::move(l));
    }

    // Folded addresses now and then: a record for 0x8000-0xBFFF, which the
    // monitor takes at 0x4000-0x7FFF, outside the flash.
    if (chance(rng, 12)) {
        // The highest start is 0xBFF0, so all 16 bytes stay below 0xC000. The address fits in two
        // bytes, which lets S1 carry it too.
        const uint32_t a = 0x8000 + static_cast<uint32_t>(pick(rng, 0, 0x3FF0));
        std::vector<uint8_t> data(16);
        for (auto& b : data) b = static_cast<uint8_t>(pick(rng, 0, 255));
        body.insert(body.begin() + static_cast<long>(pick(rng, 0, static_cast<int>(body.size()))),
                    data_record(chance(rng, 2) ? '1' : '2', a, std::move(data)));
        what.push_back("a folded record");
    }

    // Files the loader must refuse, now and then.
    if (!body.empty() && chance(rng, 8)) {
        FileLine& victim = body[static_cast<size_t>(pick(rng, 0, static_cast<int>(body.size()) - 1))];
        switch (pick(rng, 0, 3)) {
        case 0:
            victim.bad_sum = true;
            what.push_back("a wrong checksum");
            break;
        case 1: {
            victim.type = 0;
            FileLine copy = victim;
            copy.type = '2';
            std::string text = record_text(copy);
            // G is not a hex digit, so the line no longer reads as a record, yet it still starts
            // with S and is judged as damaged.
            text[text.size() / 2] = 'G';
            victim.text = text;
            what.push_back("a damaged record");
            break;
        }
        case 2: {
            // A copy, since push_back may move the elements of body and leave victim dangling. The
            // XOR changes every byte, so each one conflicts with its counterpart.
            FileLine other = victim;
            other.edge = false;
            for (auto& b : other.data) b = static_cast<uint8_t>(b ^ 0x5A);
            body.push_back(other);
            what.push_back("a record overlapping another with different data");
            break;
        }
        default:
            body.erase(std::remove_if(body.begin(), body.end(),
                                      [](const FileLine& l) {
                                          // The load address decides here, as it does in
                                          // judge_file.
                                          const uint32_t a = kv3sim::load_address(l.address);
                                          return a >= PFLASH_BASE && a < PFLASH_END;
                                      }),
                       body.end());
            what.push_back("no program flash data");
            break;
        }
    }

    // The file: a header, the directives first or after the records, the end record.
    FileLine header = data_record('0', 0, {'f', 'w'});
    shape.lines.push_back(header);
    const bool marks_last = chance(rng, 5);
    if (!marks_last) shape.lines.insert(shape.lines.end(), directives.begin(), directives.end());
    for (FileLine& l : body) shape.lines.push_back(std::move(l));
    if (marks_last) shape.lines.insert(shape.lines.end(), directives.begin(), directives.end());
    // S7 closes a file of S3 records; S8 closes the others, including those that mix S2 and S3.
    shape.lines.push_back(data_record(types == 4 ? '7' : '8', 0xC000, {}));
    shape.crlf = chance(rng, 5);
    if (shape.crlf) what.push_back("CRLF");
    for (size_t i = 0; i < what.size(); ++i) shape.what += (i ? ", " : "") + what[i];
    judge_file(shape);
    return shape;
}

}  // namespace kv3test
