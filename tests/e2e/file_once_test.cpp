// The unit gets the file as it was checked, end to end: the file on disk is
// read once, a quick reflash follows a data-format change as the full
// reflash does, and a quick reflash that finds nothing to do says what it
// compared.
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "e2e/e2e_support.h"
#include "support/child_process.h"

using namespace kv3test;

namespace {

const std::vector<std::string> kSmall = {"--extra-sectors", "4", "--main-kb", "24"};

int bytes_written_for(const std::string& path) {
    int n = 0;
    for (const auto& rec : written_records(path)) n += static_cast<int>(rec.data.size());
    return n;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The eraser road used to read the file from disk again after the eraser had
// run: a file rewritten in the meantime was written unchecked. Here it is
// replaced while the eraser runs, by other firmware and then by a cut copy;
// the unit gets the bytes that were checked.
TEST(FileReadOnce, FileRewrittenWhileTheEraserRunsIsNotWhatTheUnitGets) {
    SimProcess sim;
    std::vector<std::string> old_args = kSmall;
    old_args.insert(old_args.end(), {"--seed", "7"});
    const std::string old_fw = make_firmware(sim.dir(), "old.s19", old_args);
    const std::string fw = make_firmware(sim.dir(), "fw.s19", kSmall);
    std::vector<std::string> other_args = kSmall;
    other_args.insert(other_args.end(), {"--seed", "9"});
    const std::string other = make_firmware(sim.dir(), "other.s19", other_args);
    ASSERT_FALSE(old_fw.empty() || fw.empty() || other.empty());
    const std::string checked = slurp(fw);
    ASSERT_TRUE(sim.start({"--load", old_fw, "--start", "monitor", "--erase-1k", "absent", "--erase-all-keeps-extra"}))
        << sim.error();

    ChildProcess loader;
    ASSERT_TRUE(loader.start(KV3LOADER_PATH, {"-f", fw, "-c", sim.device(), "-n"}, sim.dir()));
    // "Please wait." is flushed right before the pause in which the eraser runs.
    ASSERT_TRUE(loader.wait_for_output("Please wait.\n", 120)) << loader.out();
    const std::string replacement = slurp(other);
    std::ofstream(fw, std::ios::binary | std::ios::trunc) << replacement.substr(0, replacement.size() * 4 / 10);
    const ProcessResult r = loader.finish(120);

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Now loading main firmware s19\n")) << r.out;
    EXPECT_EQ(sim.stop(), 0);
    // What was checked, written whole: the file as it stood at the start.
    const std::string checked_path = sim.file("checked.s19");
    std::ofstream(checked_path, std::ios::binary) << checked;
    EXPECT_TRUE(contains(r.out, "Wrote " + std::to_string(bytes_written_for(checked_path)) + " bytes\n")) << r.out;
    EXPECT_EQ(wrong_bytes(sim.state(), checked_path), 0);
    EXPECT_GT(wrong_bytes(sim.state(), other), 0) << "the replacement reached the unit";
}

// A FIFO given as the firmware file used to hang the run with nothing said.
TEST(FileReadOnce, FifoIsRefusedAtOnce) {
    TempDir work;
    const std::string fifo = work.file("kv3.s19");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto r = run_loader({"-f", fifo, "-c", "/nonexistent/tty"}, "", 30);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, fifo + " is not a regular file: it is a FIFO\n" + fifo +
                         " cannot be flashed: nothing was erased or written. Exiting.\n"
                         "Result: FAILED - " + fifo + " cannot be flashed (status 1)\n");
}

namespace {

// A unit running firmware of the same family as the file, with its own
// settings: pages 2-3 are marked 'P' in the file, 4-5 'M'.
struct QuickUnit {
    SimProcess sim;
    std::string fw;
    bool start(const std::vector<std::string>& fw_args, std::vector<std::string> sim_args,
               const std::vector<std::string>& unit_fw_args) {
        fw = make_firmware(sim.dir(), "fw.s19", fw_args);
        const std::string unit_fw = make_firmware(sim.dir(), "unit.s19", unit_fw_args);
        if (fw.empty() || unit_fw.empty()) return false;
        std::vector<std::string> args = {"--load", unit_fw, "--transcript", sim.file("t.log"),
                                         "--fill-page", "2=a2", "--fill-page", "3=a3",
                                         "--fill-page", "4=a4", "--fill-page", "5=a5"};
        args.insert(args.end(), sim_args.begin(), sim_args.end());
        return sim.start(args);
    }
};

void expect_page(const SimState& s, int page, uint8_t fill) {
    const auto bytes = s.range(0x100000 + static_cast<uint32_t>(page) * 0x400, 0x400);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), fill), 0x400) << "page " << page;
}

}  // namespace

// -q with a file of another data format used to rewrite the changed program
// sectors only, leaving tuning pages laid out for the old format. It now does
// what -j does: a full reflash that keeps the sensor pages ('P') and writes
// the tuning pages ('M') from the file.
TEST(FileReadOnce, QuickReflashFollowsADataFormatChange) {
    QuickUnit u;
    std::vector<std::string> fw_args = kSmall;
    fw_args.insert(fw_args.end(), {"--tweak", "2"});
    ASSERT_TRUE(u.start(fw_args, {"--format", "KV3-format-2.00"}, kSmall)) << u.sim.error();
    const auto r = run_loader({"-q", "-f", u.fw, "-c", u.sim.device()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "The data format of " + u.fw +
                                    " differs from the ECU's: doing a full reflash, as -j would\n"))
        << r.out;
    // Said in the summary already, with what the full road keeps: never
    // "every data page".
    EXPECT_TRUE(contains(r.out, "No super-quick reflash: the data format of " + u.fw +
                                    " differs from the ECU's. A full reflash instead, as -j would do it:\n"
                                    "Preserving sensors calibrations, I/O pin states\n"
                                    "Not preserving KVQ / tuning settings: the data formats of the file and the ECU "
                                    "differ\n"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "Keeping every data page")) << r.out;
    EXPECT_FALSE(contains(r.out, "pages to write")) << r.out;
    EXPECT_EQ(u.sim.stop(), 0);
    const TranscriptLog t = read_transcript(u.sim.file("t.log"));
    // No 'k' request before the erase: the only ones are the check after the
    // final reset.
    const auto erase_all = std::find_if(t.rx.begin(), t.rx.end(),
                                        [](const std::vector<uint8_t>& u) { return !u.empty() && u[0] == 0xB6; });
    ASSERT_NE(erase_all, t.rx.end());
    EXPECT_EQ(std::count_if(t.rx.begin(), erase_all,
                            [](const std::vector<uint8_t>& u) {
                                return u.size() >= 3 && u[0] == 0x00 && u[1] == 0x07 && u[2] == 0x6B;
                            }),
              0)
        << "no CRC comparison before the erase";
    EXPECT_EQ(t.starting({0xB6}).size(), 1u) << "one erase-all";
    const SimState s = u.sim.state();
    EXPECT_EQ(wrong_bytes(s, u.fw), 0);
    for (int page : {2, 3}) expect_page(s, page, static_cast<uint8_t>(0xA0 + page));
    const auto file = file_bytes(u.fw);
    for (int page : {4, 5}) {
        const uint32_t base = 0x100000 + static_cast<uint32_t>(page) * 0x400;
        ASSERT_TRUE(file.count(base));
        EXPECT_EQ(s.at(base), file.at(base)) << "page " << page << " not from the file";
    }
}

// The nothing-to-do line says what was compared: the program flash. Data-page
// records a full reflash would write are mentioned on the line after it.
TEST(FileReadOnce, NothingToDoSaysWhatWasCompared) {
    struct Row {
        const char* name;
        std::vector<std::string> extra;
        std::string tail;
    };
    const std::string done = "Result: nothing to do - the ECU's program flash already holds this firmware\n";
    const std::vector<Row> rows = {
        // Pages 0-7 carry defaults; 0, 1, 6 and 7 are neither 'P' nor 'M'.
        {"data pages", {}, done + "data pages were not compared: a full reflash writes them\n"},
        // Defaults only on pages a full reflash keeps.
        {"kept pages only", {"--data-pages", "4", "--keep-pages", "0,1,2,3"}, done},
        {"no data pages", {"--data-pages", "0"}, done},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QuickUnit u;
        std::vector<std::string> args = kSmall;
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        ASSERT_TRUE(u.start(args, {}, args)) << u.sim.error();
        const auto r = run_loader({"-q", "-f", u.fw, "-c", u.sim.device()});
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_GE(r.out.size(), row.tail.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - row.tail.size()), row.tail) << r.out;
        EXPECT_EQ(u.sim.stop(), 0);
        EXPECT_TRUE(read_transcript(u.sim.file("t.log")).starting({0xB6}).empty()) << "erased";
    }
}

// Records repeated with the same data are written as they stand, with one
// warning line that counts them; the unit holds the file.
TEST(FileReadOnce, IdenticalRepeatsAreWrittenWithOneWarning) {
    SimProcess sim;
    const std::string fw = make_firmware(sim.dir(), "fw.s19", kSmall);
    ASSERT_FALSE(fw.empty());
    std::vector<std::string> lines;
    {
        std::ifstream in(fw);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    std::vector<std::string> repeats;
    for (const std::string& l : lines)
        if (l.rfind("S2147", 0) == 0 && repeats.size() < 3) repeats.push_back(l);
    ASSERT_EQ(repeats.size(), 3u);
    const std::string repeated = sim.file("repeated.s19");
    {
        std::ofstream out(repeated);
        for (size_t i = 0; i + 1 < lines.size(); ++i) out << lines[i] << "\n";
        for (const std::string& l : repeats) out << l << "\n";
        out << lines.back() << "\n";
    }
    ASSERT_TRUE(sim.start({"--start", "monitor"})) << sim.error();
    const auto r = run_loader({"-n", "-f", repeated, "-c", sim.device()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Warning: " + repeated +
                         ": 3 records repeat earlier records' bytes with the same data; written as they stand\n");
    EXPECT_TRUE(contains(r.out, "Wrote " + std::to_string(bytes_written_for(repeated)) + " bytes\n")) << r.out;
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(wrong_bytes(sim.state(), fw), 0);
}
