// Makes sample firmware files for the demo and the tests: an S-record file
// with a data-format line, page marks, data-page records, used sectors of the
// extra flash, a stretch of main flash and the pseudo-vector table. The same
// options and seed always give the same file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// The default values make a complete file on their own; only the output path has no default, and
// main refuses to run without it.
struct Options {
    uint32_t seed = 1;
    int extra_sectors = 32;       // used 1 KB sectors of 0x700000-0x7BFFFF
    int main_kb = 200;            // KB of main flash from 0x7C0000 on
    std::string format = "KV3-format-1.00";
    std::vector<int> keep_pages{2, 3};   // 'P' lines
    std::vector<int> match_pages{4, 5};  // 'M' lines
    int data_pages = 8;           // pages 0..n-1 carry default data in the file
    int tweak = 0;                // sectors of main flash whose bytes differ from the untweaked file
    uint32_t tweak_seed = 0;
    int record_bytes = 32;
    std::string out;
};

// Shared by every draw in the program, so the order and number of draws decide which bytes land
// where. It must not be zero: shifts and XORs of zero give zero for ever.
uint32_t rng_state;
uint32_t next_random() {
    // xorshift32: small, fast and the same everywhere
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 17;
    rng_state ^= rng_state << 5;
    return rng_state;
}

// Writes one S-record line. The count byte covers address, data and checksum, so an S2 record with
// 32 data bytes has 3 + 32 + 1 = 36, written as 24 in hex. The checksum is the complement of the
// low byte of the sum over count, address and data. With n at 0 the data pointer is not read, so
// it may be null.
void emit_record(FILE* f, char type, uint32_t address, const uint8_t* data, int n) {
    const int addr_bytes = type == '1' || type == '9' || type == '0' ? 2 : (type == '3' || type == '7') ? 4 : 3;
    const int cnt = addr_bytes + n + 1;
    unsigned sum = static_cast<unsigned>(cnt);
    std::fprintf(f, "S%c%02X", type, cnt);
    for (int i = addr_bytes - 1; i >= 0; --i) {
        const unsigned b = (address >> (8 * i)) & 0xFF;
        sum += b;
        std::fprintf(f, "%02X", b);
    }
    for (int i = 0; i < n; ++i) {
        sum += data[i];
        std::fprintf(f, "%02X", data[i]);
    }
    std::fprintf(f, "%02X\n", (~sum) & 0xFF);
}

// Splits the bytes into S2 records; the last one takes what is left. 1024 bytes at 48 per record
// give 21 full records and one of 16. per_record must be above zero or the loop would not advance;
// an empty vector writes nothing.
void emit_range(FILE* f, uint32_t start, const std::vector<uint8_t>& bytes, int per_record) {
    for (size_t off = 0; off < bytes.size(); off += static_cast<size_t>(per_record)) {
        const size_t n = std::min(bytes.size() - off, static_cast<size_t>(per_record));
        emit_record(f, '2', start + static_cast<uint32_t>(off), bytes.data() + off, static_cast<int>(n));
    }
}

std::vector<int> parse_list(const char* s) {
    std::vector<int> v;
    if (!*s) return v;
    const char* p = s;
    while (*p) {
        char* end;
        // Base 0 accepts 0x10 as well as 16, and reads a leading 0 as octal.
        v.push_back(static_cast<int>(std::strtol(p, &end, 0)));
        p = *end == ',' ? end + 1 : end;
        // After a comma p is already past end, so this stops only at some other character, keeping
        // the values read so far: "2,3x" gives 2 and 3.
        if (end == p && *p) break;
    }
    return v;
}

void usage(const char* prog) {
    std::fprintf(stderr,
                 "Usage: %s -o FILE [options]\n"
                 "  --seed N            random seed of the image bytes (default 1)\n"
                 "  --extra-sectors N   used 1 KB sectors of the extra flash 0x700000-0x7BFFFF (default 32)\n"
                 "  --main-kb N         KB of main flash from 0x7C0000 on, at most 252 (default 200)\n"
                 "  --format TEXT       data-format string of the 'Q' line (default \"KV3-format-1.00\")\n"
                 "  --keep-pages LIST   pages marked with 'P' lines, e.g. 2,3 (default 2,3; \"\" for none)\n"
                 "  --match-pages LIST  pages marked with 'M' lines (default 4,5)\n"
                 "  --data-pages N      data pages 0..N-1 carry default settings in the file (default 8)\n"
                 "  --record-bytes N    data bytes per record, 1 to 64 (default 32)\n"
                 "  --tweak N           change the bytes of N main-flash sectors (chosen by --tweak-seed)\n"
                 "  --tweak-seed N      which sectors --tweak changes (default 0)\n",
                 prog);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                usage(argv[0]);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "-o") o.out = value();
        else if (a == "--seed") o.seed = static_cast<uint32_t>(std::strtoul(value(), nullptr, 0));
        else if (a == "--extra-sectors") o.extra_sectors = std::atoi(value());
        else if (a == "--main-kb") o.main_kb = std::atoi(value());
        else if (a == "--format") o.format = value();
        else if (a == "--keep-pages") o.keep_pages = parse_list(value());
        else if (a == "--match-pages") o.match_pages = parse_list(value());
        else if (a == "--data-pages") o.data_pages = std::atoi(value());
        else if (a == "--record-bytes") o.record_bytes = std::atoi(value());
        else if (a == "--tweak") o.tweak = std::atoi(value());
        else if (a == "--tweak-seed") o.tweak_seed = static_cast<uint32_t>(std::strtoul(value(), nullptr, 0));
        else if (a == "-h" || a == "--help") {
            usage(argv[0]);
            return 0;
        } else {
            usage(argv[0]);
            return 2;
        }
    }
    if (o.out.empty() || o.extra_sectors < 0 || o.extra_sectors > 768 || o.main_kb < 0 || o.main_kb > 252 ||
        o.data_pages < 0 || o.data_pages > 31 || o.record_bytes < 1 || o.record_bytes > 64) {
        usage(argv[0]);
        return 2;
    }
    FILE* f = std::fopen(o.out.c_str(), "w");
    if (!f) {
        std::perror(o.out.c_str());
        return 1;
    }
    rng_state = o.seed ? o.seed : 1;

    std::fprintf(f, "Q%s\n", o.format.c_str());
    for (int p : o.keep_pages) std::fprintf(f, "P%02X\n", p & 0xFF);
    for (int p : o.match_pages) std::fprintf(f, "M%02X\n", p & 0xFF);
    const char header[] = "kv3 sample firmware";
    emit_record(f, '0', 0, reinterpret_cast<const uint8_t*>(header), static_cast<int>(sizeof header - 1));

    // Default settings for the data pages: a recognisable pattern per page.
    for (int page = 0; page < o.data_pages; ++page) {
        std::vector<uint8_t> bytes(0x400);
        for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(page * 16 + (k & 0x0F));
        emit_range(f, 0x100000 + static_cast<uint32_t>(page) * 0x400, bytes, 16);
    }

    // The image bytes are drawn in address order so that --tweak changes only its sectors.
    std::vector<uint8_t> extra(0x400);
    for (int i = 0; i < o.extra_sectors; ++i) {
        const uint32_t sector = static_cast<uint32_t>(i) * 768 / static_cast<uint32_t>(o.extra_sectors ? o.extra_sectors : 1);
        for (auto& b : extra) b = static_cast<uint8_t>(next_random());
        emit_range(f, 0x700000 + sector * 0x400, extra, o.record_bytes);
    }
    std::vector<uint8_t> main_flash(static_cast<size_t>(o.main_kb) * 1024);
    for (auto& b : main_flash) b = static_cast<uint8_t>(next_random());
    if (o.tweak > 0 && o.main_kb > 0) {
        std::set<int> sectors;
        uint32_t saved = rng_state;
        rng_state = o.tweak_seed * 2654435761u + 12345u;
        while (static_cast<int>(sectors.size()) < std::min(o.tweak, o.main_kb)) sectors.insert(static_cast<int>(next_random() % static_cast<uint32_t>(o.main_kb)));
        for (int s : sectors) main_flash[static_cast<size_t>(s) * 1024 + 100] ^= 0x5A;
        rng_state = saved;
    }
    emit_range(f, 0x7C0000, main_flash, o.record_bytes);

    // The file holds no code. Where its code would start, right below the
    // pseudo-vector table, it says so in 16 bytes that the virtual ECU knows:
    // a unit reset into this image runs it as its firmware instead of
    // running its bytes on the processor model.
    const char marker[] = "KV3GENFW NO CODE";
    emit_record(f, '2', 0x7FEF00, reinterpret_cast<const uint8_t*>(marker), static_cast<int>(sizeof marker - 1));
    // Pseudo-vector table: every vector to the marker, reset included.
    std::vector<uint8_t> vectors(240);
    for (size_t k = 0; k < vectors.size(); k += 2) {
        vectors[k] = 0xEF;
        vectors[k + 1] = 0x00;
    }
    emit_range(f, 0x7FEF10, vectors, 16);
    emit_record(f, '8', 0x00EF00, nullptr, 0);
    std::fclose(f);
    return 0;
}
