// The write size the line chooses: behind an adapter that holds the unit's
// replies for its latency timer (kv3sim --latency) the records go out joined
// into long blocks, on a quick line as they stand; --write-size decides
// whenever it is given. Checked on the blocks the unit took (its
// transcript), what the run says, and what the unit holds afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "e2e/e2e_support.h"
#include "e2e/window_support.h"

using namespace kv3test;

namespace {

const std::vector<std::string> kFirmware = {"--extra-sectors", "1", "--main-kb", "3"};
const std::string kJoined = " ms to come back (an adapter's latency timer): writing blocks of up to 256 bytes, "
                            "as --write-size 256 does\n";

struct PaceRow {
    const char* name;
    std::vector<std::string> unit;    // kv3sim options beyond the monitor start
    std::vector<std::string> loader;  // loader options beyond -f, -c, -n, --no-verify
    bool joined;                      // blocks of up to 256 bytes, else the records as they stand
    bool says;                        // the run says the line chose them
};

void PrintTo(const PaceRow& row, std::ostream* os) {
    *os << row.name;
}

class WritePace : public testing::TestWithParam<PaceRow> {};

TEST_P(WritePace, TheLineOrTheOptionChoosesTheBlocks) {
    const PaceRow& row = GetParam();
    SimProcess sim;
    const std::string fw = make_firmware(sim.dir(), "fw.s19", kFirmware);
    std::vector<std::string> unit = {"--start", "monitor", "--transcript", sim.file("t.log")};
    unit.insert(unit.end(), row.unit.begin(), row.unit.end());
    ASSERT_TRUE(sim.start(unit)) << sim.error();
    std::vector<std::string> args = {"-f", fw, "-c", sim.device(), "-n", "--no-verify"};
    args.insert(args.end(), row.loader.begin(), row.loader.end());
    const auto r = run_loader(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sim.stop(), 0);
    expect_image(sim.state(), fw);

    // The blocks against the file's records (32 bytes each, in order).
    std::vector<size_t> records;
    for (const auto& rec : written_records(fw)) records.push_back(rec.data.size());
    std::vector<size_t> blocks;
    size_t longest = 0;
    for (const auto& u : read_transcript(sim.file("t.log")).starting({0xC1})) {
        ASSERT_GE(u.size(), 6u);
        blocks.push_back(u.size() - 5);
        longest = std::max(longest, u.size() - 5);
    }
    // The programming's blocks come first; the kept settings go back after them.
    ASSERT_GE(blocks.size(), 1u);
    if (row.joined) {
        EXPECT_EQ(longest, 256u);
        EXPECT_LT(blocks.size(), records.size() / 4);
    } else {
        ASSERT_GE(blocks.size(), records.size());
        blocks.resize(records.size());
        EXPECT_EQ(blocks, records);
    }
    if (row.says) {
        const size_t at = r.out.find(kJoined);
        ASSERT_NE(at, std::string::npos) << r.out;
        // "Replies take T ms": T is the turnaround measured, at least the timer.
        const size_t line = r.out.rfind('\n', at) + 1;
        EXPECT_EQ(r.out.compare(line, 13, "Replies take "), 0) << r.out.substr(line, at - line);
        EXPECT_GE(std::stod(r.out.substr(line + 13, at - line - 13)), 16.0) << r.out;
    } else {
        EXPECT_FALSE(contains(r.out, "Replies take")) << r.out;
    }
}

const PaceRow kPaceRows[] = {
    {"QuickLineRecordsAsTheyStand", {}, {}, false, false},
    {"LatencyTimerJoinsTheRecords", {"--latency", "16"}, {}, true, true},
    {"LatencyTimerButRecordsAsked", {"--latency", "16"}, {"--write-size", "records"}, false, false},
    {"QuickLineButLongBlocksAsked", {}, {"--write-size", "256"}, true, false},
};

INSTANTIATE_TEST_SUITE_P(Lines, WritePace, testing::ValuesIn(kPaceRows),
                         [](const testing::TestParamInfo<PaceRow>& info) { return std::string(info.param.name); });

// -j behind the adapter: the kept settings go back in long blocks too (a
// kept page in four, the port states in one), and are kept.
TEST(WritePace, KeptSettingsGoBackInLongBlocksBehindTheTimer) {
    SimProcess sim;
    std::string fw, old_fw;
    ASSERT_TRUE(make_window_firmware(sim.dir(), fw, old_fw));
    std::vector<std::string> unit = own_unit_args(old_fw);
    unit.insert(unit.end(), {"--transcript", sim.file("t.log"), "--latency", "16"});
    ASSERT_TRUE(sim.start(unit)) << sim.error();
    const SimState before = sim.state();
    const auto r = run_loader({"-j", "-f", fw, "-c", sim.device(), "--no-verify"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, kJoined)) << r.out;
    EXPECT_EQ(sim.stop(), 0);
    expect_image(sim.state(), fw);
    expect_data_pages(sim.state(), before, fw, 0x3C, true);
    // The blocks at the kept pages 2-5 and the port states (0x107C00-0x107CFF).
    std::map<uint32_t, size_t> kept;
    for (const auto& u : read_transcript(sim.file("t.log")).starting({0xC1})) {
        ASSERT_GE(u.size(), 6u);
        const uint32_t address = uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | u[3];
        const bool page = address >= 0x100800 && address < 0x101800;
        if (page || (address >= 0x107C00 && address < 0x107D00)) kept[address] = u.size() - 5;
    }
    std::map<uint32_t, size_t> want = {{0x107C00, 256}};
    for (uint32_t a = 0x100800; a < 0x101800; a += 256) want[a] = 256;
    EXPECT_EQ(kept, want);
}

// A run behind the adapter cut by a power cut mid-programming: the recovery
// it advises carries no write size of its own (it measures the line again),
// and run as printed on the unit powered again it joins the records again and
// brings back the firmware. A size the person gave is carried as given.
TEST(WritePace, TheAdviceLeavesAChosenSizeToTheNextRun) {
    for (const bool records : {false, true}) {
        SCOPED_TRACE(records ? "--write-size records" : "chosen by the line");
        SimProcess sim;
        const std::string fw = make_firmware(sim.dir(), "fw.s19", kFirmware);
        ASSERT_TRUE(sim.start({"--start", "monitor", "--latency", "16", "--fault-on", "C1:6=die=300"})) << sim.error();
        std::vector<std::string> args = {"-f", fw, "-c", sim.device(), "--reply-timeout", "1", "--no-verify"};
        if (records) args.insert(args.end(), {"--write-size", "records"});
        const auto r = run_loader(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::string line = advised_line(r.err, "--recover");
        ASSERT_FALSE(line.empty()) << r.err;
        EXPECT_EQ(contains(line, " --write-size records"), records) << line;
        if (!records) {
            EXPECT_FALSE(contains(line, "--write-size")) << line;
        }
        usleep(400000);
        sim.stop();

        SimProcess again;
        ASSERT_TRUE(again.start({"--state", sim.state_path(), "--start", "monitor", "--latency", "16"}))
            << again.error();
        const auto fix = run_process(KV3LOADER_PATH, advised(r.err, "--recover", again.device()), "", 90, again.dir());
        EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
        EXPECT_EQ(contains(fix.out, kJoined), !records) << fix.out;
        EXPECT_EQ(again.stop(), 0);
        expect_image(again.state(), fw);
    }
}

}  // namespace
