// Firmware files that cannot be flashed, end to end: the kv3loader binary
// against a kv3sim unit holding old firmware. The run ends with status 1 and
// says why; the unit is sent nothing and its memories stay as they were.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/e2e_support.h"
#include "support/srec_build.h"

using namespace kv3test;

namespace {

const std::vector<std::string> kFirmware = {"--extra-sectors", "4", "--main-kb", "24"};
const std::string kNoFlash = " holds no data for the ECU's program flash (0x700000-0x7fffff): ";

std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// A sound firmware file with one line changed; number counts from 1.
std::string with_line(std::vector<std::string> lines, size_t number, const std::string& line) {
    lines.at(number - 1) = line;
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

struct BadFile {
    const char* name;
    std::string content;
    std::string message;  // after the file's path
};

// Each bad file, made from a sound one where that is how it goes wrong.
std::vector<BadFile> bad_files(const std::string& good_path) {
    const std::vector<std::string> good = read_lines(good_path);
    // The tenth record for the program flash: well inside the file.
    size_t n = 0, seen = 0;
    while (n < good.size() && !(good[n].rfind("S2147", 0) == 0 && ++seen == 10)) ++n;
    const size_t number = n + 1;
    std::string flipped = good.at(n);
    flipped.back() = flipped.back() == '0' ? '1' : '0';

    std::string binary;
    for (int i = 0; i < 512; ++i) binary.push_back(static_cast<char>((i * 151 + 7) & 0xFF));
    std::string banked, high;
    for (uint32_t k = 0; k < 4; ++k) {
        banked += srec('2', 0xE08000 + 16 * k, ramp(16)) + "\n";
        high += srec('3', 0x08000000 + 16 * k, ramp(16)) + "\n";
    }
    banked += "S9030000FC\n";
    high += srec('7', 0x08000000, {}) + "\n";

    // A one-byte record at the tenth flash record's third byte, with other
    // data, just before the end record: the two overlap.
    const std::string& tenth = good.at(n);
    const uint32_t tenth_address = static_cast<uint32_t>(std::stoul(tenth.substr(4, 6), nullptr, 16));
    const uint8_t third = static_cast<uint8_t>(std::stoul(tenth.substr(14, 2), nullptr, 16));
    std::vector<std::string> overlapping = good;
    overlapping.insert(overlapping.end() - 1, srec('2', tenth_address + 2, {static_cast<uint8_t>(third ^ 0xFF)}));
    char at[16];
    std::snprintf(at, sizeof at, "0x%06x", tenth_address + 2);
    // The sound file's records over and over: more data than the unit holds.
    std::string repeated;
    uint64_t data = 0;
    for (int copy = 0; data <= 0x108000; ++copy)
        for (const std::string& l : good)
            if (l.rfind("S2", 0) == 0) {
                repeated += l + "\n";
                data += std::stoul(l.substr(2, 2), nullptr, 16) - 4;
            }

    // One record more, just before the end record: into the boot monitor's
    // 4 KB, across the edge of page 1 (unmarked) and page 2 (kept), past
    // the end of the data pages.
    auto plus = [&good](const std::string& record) {
        std::vector<std::string> lines = good;
        lines.insert(lines.end() - 1, record);
        std::string s;
        for (const auto& l : lines) s += l + "\n";
        return s;
    };
    const std::string last_line = std::to_string(good.size());

    return {
        {"monitor_area", plus(srec('2', 0x7FFFF0, ramp(16))),
         ", line " + last_line +
             ": record at 0x7ffff0-0x7fffff writes into the boot monitor's protected area 0x7ff000-0x7fffff, which "
             "the monitor never lets a firmware write"},
        {"page_edge", plus(srec('2', 0x1007F8, ramp(16))),
         ", line " + last_line +
             ": record at 0x1007f8-0x100807 crosses the edge of data pages 1 and 2 at 0x100800, which a run may not "
             "keep alike (page 1: written from the file; page 2: kept ('P'))"},
        {"past_data_pages", plus(srec('2', 0x107FF8, ramp(16))),
         ", line " + last_line +
             ": record at 0x107ff8-0x108007 runs past the end of the data pages at 0x108000, where nothing can be "
             "written"},
        {"overlap", with_line(overlapping, 1, overlapping[0]),
         ", lines " + std::to_string(number) + " and " + std::to_string(overlapping.size() - 1) +
             ": records overlap with different data at " + at},
        {"too_much_data", repeated,
         " holds " + std::to_string(data) +
             " bytes of record data: more than the ECU's program flash and data pages take together (1081344 bytes)"},
        {"empty", "", " is empty"},
        {"binary", binary, " is not a text file: byte 0x07 on line 1"},
        {"elf", std::string("\x7f" "ELF\x02\x01\x01\0", 8) + std::string(56, '\0'),
         " is not a text file: it looks like an ELF executable"},
        {"intel_hex", ":10010000214601360121470136007EFE09D2190140\n:00000001FF\n",
         " holds no S-records (it looks like Intel HEX)"},
        {"banked", banked, kNoFlash + "its data lies at 0xe08000-0xe0803f"},
        {"s3_high", high, kNoFlash + "its data lies at 0x8000000-0x800003f"},
        {"flipped_checksum", with_line(good, number, flipped),
         ": 1 record with a wrong checksum, at line " + std::to_string(number)},
        {"truncated_line", with_line(good, number, good.at(n).substr(0, good.at(n).size() / 2)),
         ", line " + std::to_string(number) + ": record cut short: shorter than its count says"},
    };
}

struct Road {
    const char* name;
    std::vector<std::string> sim_args;
    std::vector<std::string> loader_args;
};

// The road's name, for test names and failure messages.
void PrintTo(const Road& c, std::ostream* os) { *os << c.name; }

class BadFirmwareFile : public ::testing::TestWithParam<Road> {};

TEST_P(BadFirmwareFile, IsRefusedBeforeTheUnitIsSentAnything) {
    const Road& road = GetParam();
    TempDir files;
    const std::string good = make_firmware(files.path(), "good.s19", kFirmware);
    std::vector<std::string> old_args = kFirmware;
    old_args.insert(old_args.end(), {"--seed", "2"});
    const std::string old_fw = make_firmware(files.path(), "old.s19", old_args);
    ASSERT_FALSE(good.empty());
    ASSERT_FALSE(old_fw.empty());

    for (const BadFile& bad : bad_files(good)) {
        SCOPED_TRACE(bad.name);
        const std::string path = files.file(std::string(bad.name) + ".s19");
        std::ofstream(path, std::ios::binary) << bad.content;

        SimProcess sim;
        std::vector<std::string> sim_args = {"--load", old_fw, "--transcript", sim.file("t.log")};
        sim_args.insert(sim_args.end(), road.sim_args.begin(), road.sim_args.end());
        ASSERT_TRUE(sim.start(sim_args)) << sim.error();
        const SimState before = sim.state();
        ASSERT_TRUE(before.ok());

        std::vector<std::string> args = {"-f", path, "-c", sim.device()};
        args.insert(args.end(), road.loader_args.begin(), road.loader_args.end());
        const auto r = run_loader(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, path + bad.message + "\n")) << r.err;
        EXPECT_TRUE(contains(r.err, path + " cannot be flashed: nothing was erased or written. Exiting.\n")) << r.err;
        EXPECT_FALSE(contains(r.out, "Trying")) << r.out;
        EXPECT_EQ(sim.stop(), 0);

        EXPECT_TRUE(read_transcript(sim.file("t.log")).rx.empty()) << "the unit was sent something";
        const SimState after = sim.state();
        ASSERT_TRUE(after.ok());
        EXPECT_TRUE(after.bytes == before.bytes) << "the unit's memories changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, BadFirmwareFile,
                         ::testing::Values(Road{"monitor", {"--start", "monitor"}, {}},
                                           Road{"jumperless", {"--start", "firmware"}, {"-j"}},
                                           Road{"quick", {"--start", "firmware"}, {"-q"}},
                                           Road{"dry_run", {"--start", "firmware"}, {"-j", "--dry-run"}}),
                         [](const ::testing::TestParamInfo<Road>& i) { return std::string(i.param.name); });

// On the interactive road the unit has been probed and identified when the
// file is chosen; the file is judged before the data-format query.
TEST(BadFirmwareFile, InteractiveRoadStopsBeforeTheFormatQuery) {
    TempDir work;
    SimProcess sim;
    const std::string good = make_firmware(work.path(), "good.s19", kFirmware);
    ASSERT_FALSE(good.empty());
    ASSERT_TRUE(sim.start({"--load", good, "--start", "firmware", "--transcript", sim.file("t.log")})) << sim.error();
    const SimState before = sim.state();
    ASSERT_TRUE(before.ok());
    const std::vector<std::string> lines = read_lines(good);
    const std::string truncated = with_line(lines, lines.size() - 1, lines[lines.size() - 2].substr(0, 20));
    std::ofstream(work.file("kv3.s19")) << truncated;

    // Safety pauses, debug level, no scan, the device, use it, the automatic
    // choice of kv3.s19, then the Enter after the refusal.
    const auto r = run_process(KV3LOADER_PATH, {}, "\n\n\n\nn\n" + sim.device() + "\n\n\n\n", 240, work.path());
    EXPECT_EQ(r.status, 1) << r.err;
    // The set-up opened the device before the file was chosen: the run has a log.
    EXPECT_EQ(without_log_line(r.err), "kv3.s19, line " + std::to_string(lines.size() - 1) +
                         ": record cut short: shorter than its count says\n"
                         "kv3.s19 cannot be flashed: nothing was erased or written. Exiting.\n"
                         "Result: FAILED - kv3.s19 cannot be flashed (status 1)\n");
    EXPECT_TRUE(contains(r.out, "\nAuto-selected firmware file: kv3.s19 - ok? (y/n default = y)\nPress enter to continue..."))
        << r.out;
    EXPECT_FALSE(contains(r.out, "Fetching format")) << r.out;
    EXPECT_EQ(sim.stop(), 0);

    // The probe's 'Q' went out; nothing of the format query ('F') did.
    const TranscriptLog t = read_transcript(sim.file("t.log"));
    EXPECT_FALSE(t.starting({'Q'}).empty());
    EXPECT_TRUE(t.starting({'F'}).empty());
    EXPECT_TRUE(sim.state().bytes == before.bytes) << "the unit's memories changed";
}

}  // namespace
