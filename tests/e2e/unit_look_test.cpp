// Looking at a unit without changing it, end to end: --info and --read
// against running firmware of both serial kinds and a unit in its monitor.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include "e2e/e2e_support.h"
#include "support/child_process.h"

using namespace kv3test;

namespace {

// These sizes feed the "17 sector(s)" expected in the round trip: 3 extra + 12 main + 1 for the
// vectors makes 16, and the byte pair that Unit::start pokes adds one more. Changing them here
// means changing that text too.
const std::vector<std::string> kFirmware = {"--extra-sectors", "3", "--main-kb", "12"};

// A file that cannot be opened gives an empty string, not an error. The Ctrl-C test leans on this
// when it polls a log that may not be there yet.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Any stat failure counts as absent, an unreachable folder included.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A unit with firmware, its own settings and ports, and a byte in an extra
// sector the firmware does not use; kind: the sim's options for what runs.
struct Unit {
    SimProcess sim;
    std::string fw;
    // False means either that no firmware file could be made or that the simulator did not start.
    // The firmware name is tested first, so the simulator is never started on an empty path.
    bool start(const std::vector<std::string>& kind) {
        fw = make_firmware(sim.dir(), "fw.s19", kFirmware);
        // Distinct values go into pages 2 and 17, the ports and program flash, so a read that
        // skips one of these areas shows up in the comparison. The poke at 0x7A1234 falls in the 1
        // KB sector 0x7A1000-0x7A13FF.
        std::vector<std::string> args = {"--load",      fw,         "--transcript", sim.file("t.log"),
                                          "--fill-page", "2=a2",     "--fill-page",  "17=c4",
                                          "--ports",     "5a",       "--poke",       "0x7A1234=0102"};
        args.insert(args.end(), kind.begin(), kind.end());
        return !fw.empty() && sim.start(args);
    }
    // The log is read again on each call and covers everything since the simulator started, so
    // counts add up over several loader runs on one unit.
    TranscriptLog transcript() const { return read_transcript(sim.file("t.log")); }
};

const std::vector<std::string> kNewSerial = {};
const std::vector<std::string> kOldSerial = {"--serial", "old"};
const std::vector<std::string> kMonitor = {"--jumper"};

// Every C_READX the unit took, and whether all asked for 256 bytes.
bool reads_are_whole_blocks(const TranscriptLog& t, size_t& count) {
    // The last of a request's five bytes holds the length less one, so 0xFF asks for 256 bytes.
    // With no requests at all the result is still true, so a caller must check count as well;
    // count is set before the loop and stays complete even when the result is false.
    const auto reads = t.starting({0xC0});
    count = reads.size();
    for (const auto& r : reads)
        if (r.size() != 5 || r[4] != 0xFF) return false;
    return true;
}

// The match is on the first byte of what the unit took in, so the same values inside an address or
// data do not count. 0xC1 is the write command, C_WRITEX.
bool nothing_changing_sent(const TranscriptLog& t) {
    for (uint8_t c : {0xB6, 0xC1, 0xC4})
        if (!t.starting({c}).empty()) return false;
    return true;
}

}  // namespace

// kind goes to the simulator and loader to the program under test. resets tells whether exactly
// one 0xB4 or none must reach the unit: one that was running firmware has to be put back, one
// found in its monitor is left there.
struct ReadCase {
    const char* name;
    std::vector<std::string> kind;
    std::vector<std::string> loader;
    bool resets;
};

// GoogleTest finds this by argument lookup and prints the name; otherwise a failure would show the
// parameter as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

// One test per kind of unit, so that the whole reads run side by side.
class ReadRoundTrip : public ::testing::TestWithParam<ReadCase> {};

// The names become part of the test names, so they must be unique and hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Units, ReadRoundTrip,
                         ::testing::Values(ReadCase{"NewSerial", kNewSerial, {"-j"}, true},
                                           ReadCase{"OldSerial", kOldSerial, {"-j"}, true},
                                           ReadCase{"Monitor", kMonitor, {}, false}),
                         [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

TEST_P(ReadRoundTrip, FlashingTheFileBackGivesTheUnitByteForByte) {
    const ReadCase& c = GetParam();
    {
        Unit u;
        ASSERT_TRUE(u.start(c.kind)) << u.sim.error();
        const SimState before = u.sim.state();
        ASSERT_TRUE(before.ok());
        const std::string file = u.sim.file("unit.s19");
        std::vector<std::string> args = {"--read", file, "-c", u.sim.device()};
        args.insert(args.end(), c.loader.begin(), c.loader.end());
        const auto r = run_loader(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // 3 extra sectors, 12 of main flash, the vector sector and the poked one.
        EXPECT_TRUE(contains(r.out, "Read 32 data pages and 17 sector(s) of program flash into " + file + "\n"))
            << r.out;
        EXPECT_TRUE(contains(r.out, "] 100.0%\n")) << "no progress bar";
        EXPECT_EQ(slurp(file).rfind("S0", 0), 0u);
        // Running firmware told its data format; the monitor cannot.
        EXPECT_EQ(contains(slurp(file), "\nQKV3-format-1.00\n"), c.kind != kMonitor);

        const TranscriptLog t = u.transcript();
        size_t reads = 0;
        EXPECT_TRUE(reads_are_whole_blocks(t, reads));
        EXPECT_GE(reads, 128u);  // the 32 data pages at least
        EXPECT_TRUE(nothing_changing_sent(t));
        EXPECT_EQ(t.starting({0xB4}).size(), c.resets ? 1u : 0u);
        u.sim.stop();
        EXPECT_TRUE(u.sim.state().bytes == before.bytes) << "the read changed the unit";

        // Into a blank unit with a plain reflash: the same memories.
        SimProcess blank;
        ASSERT_TRUE(blank.start({"--jumper"})) << blank.error();
        const auto w = run_loader({"-f", file, "-c", blank.device()});
        EXPECT_EQ(w.status, 0) << w.out << w.err;
        // The file keeps no page (it has no 'P' or 'M' lines): its settings are
        // its own, and the end says where they came from after the usual lines.
        EXPECT_TRUE(contains(w.out, "*** Settings not preserved. Please re-load your KVQ / tuning settings ***\n"
                                    "The settings came from the file: it was made by --read and holds every data "
                                    "page as it was read\n(calibrations, port states and tuning), and they were "
                                    "written as it holds them. Read from this\nECU, it gives it back as it was: "
                                    "nothing needs to be re-set or re-loaded.\n"))
            << w.out;
        blank.stop();
        const SimState copy = blank.state();
        ASSERT_EQ(copy.bytes.size(), before.bytes.size());
        size_t differ = 0;
        for (size_t i = 0; i < copy.bytes.size(); ++i)
            if (copy.bytes[i] != before.bytes[i]) ++differ;
        EXPECT_EQ(differ, 0u) << "bytes that differ from the unit read";
    }
}

// Three refused runs share one unit. The first lacks -j; the other two have it, but name a target
// that cannot be written.
TEST(ReadUnit, RunningFirmwareWithoutJumperlessIsRefusedAndNoFileAppears) {
    Unit u;
    ASSERT_TRUE(u.start(kNewSerial)) << u.sim.error();
    const std::string file = u.sim.file("unit.s19");
    const auto r = run_loader({"--read", file, "-c", u.sim.device()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "ECU is running its firmware; to read it the loader restarts it into its boot "
                                "monitor: add -j.\nExiting.\n"))
        << r.err;
    EXPECT_FALSE(exists(file));
    EXPECT_TRUE(u.transcript().starting({0xC0}).empty());

    // A folder that does not exist: refused before the unit is asked anything.
    const auto n = run_loader({"--read", u.sim.file("no/such/dir/unit.s19"), "-j", "-c", u.sim.device()});
    EXPECT_EQ(n.status, 1);
    EXPECT_TRUE(contains(n.err, "cannot write " + u.sim.file("no/such/dir/unit.s19") + ": No such file or directory"))
        << n.err;
    const auto d = run_loader({"--read", u.sim.dir(), "-j", "-c", u.sim.device()});
    EXPECT_EQ(d.status, 1);
    EXPECT_TRUE(contains(d.err, "cannot write " + u.sim.dir() + ": Is a directory")) << d.err;
    // Checked again because the two runs with -j could have entered the monitor and begun reading
    // before noticing the bad path.
    EXPECT_TRUE(u.transcript().starting({0xC0}).empty());
}

TEST(ReadUnit, CtrlCEndsAtOnceLeavesNoFileAndResetsTheUnit) {
    Unit u;
    // Paced like the real line, the read takes long enough to be interrupted.
    ASSERT_TRUE(u.start({"--baud", "115200"})) << u.sim.error();
    const SimState before = u.sim.state();
    const std::string file = u.sim.file("unit.s19");
    ChildProcess loader;
    // The loader runs as a child here so that the test keeps control and can signal it halfway
    // through.
    ASSERT_TRUE(loader.start(KV3LOADER_PATH, {"--read", file, "-j", "-c", u.sim.device()}, u.sim.dir()));
    bool reading = false;
    // Polls for up to 400 x 25 ms = 10 s until the log shows a first read request. A signal sent
    // earlier would test an interrupted start, not an interrupted read.
    for (int i = 0; i < 400 && !reading; ++i) {
        reading = contains(slurp(u.sim.file("t.log")), " RX c0 ");
        if (!reading) usleep(25000);
    }
    ASSERT_TRUE(reading);
    kill(loader.pid(), SIGINT);
    const ProcessResult r = loader.finish(30);
    // 130 is the shell convention for SIGINT: 128 + 2.
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_TRUE(contains(r.err, "Interrupted by SIGINT")) << r.err;
    EXPECT_FALSE(exists(file));
    // Nor the hidden file the read was being kept in.
    const ProcessResult ls = run_process("/bin/ls", {"-a", u.sim.dir()});
    EXPECT_FALSE(contains(ls.out, ".unit.s19.")) << ls.out;
    // The simulator is a separate process, so it gets 200 ms to log the last bytes the loader sent
    // before the transcript is read.
    usleep(200000);
    const TranscriptLog t = u.transcript();
    EXPECT_EQ(t.starting({0xB4}).size(), 1u) << "the unit was not reset into its firmware";
    EXPECT_TRUE(nothing_changing_sent(t));
    u.sim.stop();
    EXPECT_TRUE(u.sim.state().bytes == before.bytes);
}

TEST(InfoUnit, TellsWhatTheUnitIsAndChangesNothing) {
    // New-serial firmware: signature, formats, monitor version and one CRC per block.
    {
        Unit u;
        ASSERT_TRUE(u.start({"--monver", "0385"})) << u.sim.error();
        const SimState s = u.sim.state();
        const auto r = run_loader({"--info", "-c", u.sim.device()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "ECU on " + u.sim.device() + ": running its firmware\n"
                                    "Signature:       KV3-format-1.00\n"
                                    "Data format:     KV3-format-1\n"
                                    "Serial format:   new (framed packets)\n"
                                    "Monitor version: 0x0385 (KV3-Max)\n"
                                    "Program flash CRC-32 by 64 KB block:\n"))
            << r.out;
        for (int b = 0; b < 16; ++b) {
            const uint32_t from = 0x700000 + static_cast<uint32_t>(b) * 0x10000;
            // Block 15 is cut short: it starts at 0x7F0000 and is 0xF000 long, so its line must
            // read 0x7F0000-0x7FEFFF, leaving out the last 4 KB. The other blocks are full, such
            // as 0x700000-0x70FFFF.
            const uint32_t len = b == 15 ? 0xF000 : 0x10000;
            const auto bytes = s.range(from, len);
            char line[64];
            // The expected CRC is worked out with zlib from the simulator's own memory,
            // independently of the loader. The inner call with Z_NULL yields the start value.
            std::snprintf(line, sizeof line, "  0x%06X-0x%06X  %08lX\n", from, from + len - 1,
                          crc32(crc32(0, Z_NULL, 0), bytes.data(), len));
            EXPECT_TRUE(contains(r.out, line)) << line << r.out;
        }
        const TranscriptLog t = u.transcript();
        EXPECT_TRUE(t.starting({0x00, 0x0E}).empty()) << "no boot entry without -j";
        // 0x0D is the wake-up byte for the monitor; a unit whose firmware answered must not be
        // sent one.
        EXPECT_TRUE(t.starting({0x0D}).empty());
        u.sim.stop();
        EXPECT_TRUE(u.sim.state().bytes == s.bytes);
    }
    // Old-serial firmware: no framed requests at all.
    {
        Unit u;
        ASSERT_TRUE(u.start(kOldSerial)) << u.sim.error();
        const auto r = run_loader({"--info", "-c", u.sim.device()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "Serial format:   old (single letters)\n")) << r.out;
        // The block CRCs need framed requests, which this firmware does not take, so the whole
        // listing must be absent.
        EXPECT_FALSE(contains(r.out, "CRC-32")) << r.out;
    }
    // A unit in its monitor: its version and board.
    {
        Unit u;
        ASSERT_TRUE(u.start({"--jumper", "--monver", "03A2"})) << u.sim.error();
        const auto r = run_loader({"--info", "-c", u.sim.device()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "ECU on " + u.sim.device() +
                                        ": in its boot monitor\nAttempting Wakeup...\nFetching chip version.\n"
                                        "Monitor version: 0x03A2 (KV3-Max Neo)\n"))
            << r.out;
        EXPECT_TRUE(u.transcript().starting({0xB4}).empty()) << "a unit found in its monitor stays there";
    }
    // Nothing on the line.
    {
        SimProcess silent;
        // Silence must end in an error, not in an empty report with status 0.
        ASSERT_TRUE(silent.start({"--silent"})) << silent.error();
        const auto r = run_loader({"--info", "-c", silent.device()});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "no ECU answered on " + silent.device() + ".\n")) << r.err;
    }
}

TEST(InfoUnit, WithJumperlessItAsksTheMonitorAndResetsTheUnitBack) {
    for (const auto& kind : {kNewSerial, kOldSerial}) {
        Unit u;
        ASSERT_TRUE(u.start(kind)) << u.sim.error();
        const SimState s = u.sim.state();
        // Unlike the runs without -j, this one does restart the unit, so the checks below also
        // cover the way back: one reset, firmware answering, memory unchanged.
        const auto r = run_loader({"--info", "-j", "-c", u.sim.device()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Boot monitor (entered with -j):\nFetching chip version.\n"
                                    "Monitor version: 0x0300 (Kavrel-3)\n"
                                    "Resetting the ECU into its firmware.\n"
                                    "The ECU runs its firmware again.\n"))
            << r.out;
        const TranscriptLog t = u.transcript();
        EXPECT_EQ(t.starting({0xB7}).size(), 1u);
        EXPECT_EQ(t.starting({0xB4}).size(), 1u);
        // After the reset the firmware answered 'Q' again.
        ASSERT_FALSE(t.rx.empty());
        EXPECT_EQ(t.rx.back(), std::vector<uint8_t>{'Q'});
        u.sim.stop();
        EXPECT_TRUE(u.sim.state().bytes == s.bytes);
    }
}
