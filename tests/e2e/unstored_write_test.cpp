// A unit that acknowledges a write it never stores, on every road: the check
// after the reflash is on by default and finds it, in the program flash and
// in the data pages; only --no-verify leaves it out, and the closing line then
// says so. A failed check leaves the unit in its boot monitor, and the
// advised commands, run as printed, bring it back.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/window_support.h"

using namespace kv3test;

namespace {

enum class Road { Monitor, Jumperless, Quick };

const char kSectorDiffers[] = "Verify failed: 1 of ";
const char kDataPagesDiffer[] = "Verify failed: the data pages differ from ";
const char kNotStarted[] =
    "Verify failed: the ECU did not start the new firmware: its boot monitor answers after the reset.\n";

// Which write of the run is not stored: the fifth (in a data page the file
// writes, or in the quick reflash's first sector), or a program-flash one.
enum class Lost { Fifth, Middle, Last };

struct Row {
    const char* name;
    Road road;
    Lost lost;
    std::vector<std::string> flags;  // the loader's, besides the road's
    const char* finding;             // what the check says, or nullptr: no check runs
};

// Which C_WRITEX of a programming pass writes a program-flash record: the
// middle one, or the last (the reset vectors). The pass sends the records in
// file order, leaving out those of the held-back pages.
int program_flash_write(const std::string& fw, const std::vector<int>& held_pages, Lost which) {
    std::vector<int> flash;
    int n = 0;
    for (const auto& rec : written_records(fw)) {
        const int page = static_cast<int>((rec.address & 0xFFFF) >> 10);
        const bool held = (rec.address >> 16) == 0x10 &&
                          std::find(held_pages.begin(), held_pages.end(), page) != held_pages.end();
        if (held) continue;
        ++n;
        if (rec.address >= 0x700000) flash.push_back(n);
    }
    if (flash.empty()) return 0;
    return which == Lost::Last ? flash.back() : flash[flash.size() / 2];
}

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class UnstoredWrite : public ::testing::TestWithParam<Row> {};

TEST_P(UnstoredWrite, IsFoundByTheCheckUnlessItIsLeftOut) {
    const Row& row = GetParam();
    SimProcess sim;
    std::string fw, old_fw;
    ASSERT_TRUE(make_window_firmware(sim.dir(), fw, old_fw));
    // The quick reflash starts from a unit that holds the file but for a few sectors.
    std::vector<std::string> args = own_unit_args(row.road == Road::Quick ? fw : old_fw);
    if (row.road == Road::Quick) {
        std::vector<std::string> tweak = kWindowFirmware;
        tweak.insert(tweak.end(), {"--tweak", "2"});
        fw = make_firmware(sim.dir(), "tweaked.s19", tweak);
        ASSERT_FALSE(fw.empty());
    }
    if (row.road == Road::Monitor) args.insert(args.end(), {"--start", "monitor"});
    // A program-flash write is acknowledged and not stored (tuning pages are
    // held back only where -j compared the data formats).
    const int k = row.lost == Lost::Fifth
                      ? 5
                      : program_flash_write(fw, row.road == Road::Monitor ? std::vector<int>{2, 3}
                                                                           : std::vector<int>{2, 3, 4, 5},
                                            row.lost);
    ASSERT_GT(k, 0);
    args.insert(args.end(), {"--transcript", sim.file("t.log"), "--fault-on", "C1:" + std::to_string(k) + "=unstored"});
    ASSERT_TRUE(sim.start(args)) << sim.error();

    std::vector<std::string> la = {"-f", fw, "-c", sim.device(), "--backup-dir", sim.dir()};
    if (row.road == Road::Jumperless) la.insert(la.begin(), "-j");
    if (row.road == Road::Quick) la.insert(la.begin(), "-q");
    la.insert(la.end(), row.flags.begin(), row.flags.end());
    const auto r = run_loader(la, "", 60);

    if (!row.finding) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(contains(r.out, "Verif")) << r.out;
        const std::string closing = last_line(r.out);
        EXPECT_EQ(closing.rfind("Result: success - wrote ", 0), 0u) << r.out;
        const std::string said = " s, not verified (--no-verify)";
        EXPECT_TRUE(closing.size() > said.size() && closing.substr(closing.size() - said.size()) == said) << closing;
        return;
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, row.finding)) << r.err;
    EXPECT_TRUE(contains(r.err, "The ECU has no complete firmware")) << r.err;
    EXPECT_TRUE(contains(r.err, "Its boot monitor still answers, so no boot jumper is needed")) << r.err;
    EXPECT_EQ(last_line(r.err).rfind("Result: FAILED - ", 0), 0u) << r.err;
    const auto t = read_transcript(sim.file("t.log"));
    // Read back before the reset: a unit that failed is not reset.
    if (row.road == Road::Monitor || row.finding == kDataPagesDiffer) {
        EXPECT_TRUE(t.starting({0xB4}).empty()) << "a unit that failed is not reset";
    }

    // The advised commands as printed, against the unit as the run left it.
    // Its settings were written back: a reflash is all it needs. A restore
    // may follow it only for pages this run did not keep (the tuning pages
    // the monitor road writes from the file), never in its place.
    const std::string reflash = advised_line(r.err, "-f");
    ASSERT_FALSE(reflash.empty()) << r.err;
    EXPECT_FALSE(contains(reflash, "--restore")) << r.err;
    const size_t restore = r.err.find("--restore");
    if (restore != std::string::npos) {
        EXPECT_LT(r.err.find(reflash), restore) << r.err;
        EXPECT_TRUE(contains(r.err, "Not kept by this run")) << r.err;
    }
    const auto cmd = advised(r.err, "-f", sim.device());
    ASSERT_FALSE(cmd.empty()) << r.err;
    const auto next = run_loader(cmd, "", 60);
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    sim.stop();
    expect_image(sim.state(), fw);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, UnstoredWrite,
    ::testing::Values(Row{"JumperlessByDefault", Road::Jumperless, Lost::Middle, {}, kSectorDiffers},
                      Row{"JumperlessVectorsLost", Road::Jumperless, Lost::Last, {}, kNotStarted},
                      Row{"QuickByDefault", Road::Quick, Lost::Fifth, {}, kSectorDiffers},
                      Row{"JumperlessNoVerify", Road::Jumperless, Lost::Middle, {"--no-verify"}, nullptr},
                      Row{"JumperlessDataPage", Road::Jumperless, Lost::Fifth, {}, kDataPagesDiffer},
                      Row{"MonitorByDefault", Road::Monitor, Lost::Middle, {}, kSectorDiffers},
                      Row{"MonitorDataPage", Road::Monitor, Lost::Fifth, {}, kDataPagesDiffer},
                      Row{"MonitorNoVerify", Road::Monitor, Lost::Middle, {"--no-verify"}, nullptr}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
