// Unattended reflashes of a unit that is in its boot monitor, end to end:
// the kv3loader binary against a kv3sim process.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "support/srec_build.h"
#include "e2e/e2e_support.h"
#include "sim/srec.h"

using namespace kv3test;

namespace {

// Four used sectors in the extra flash and 24 KB of main flash: small enough for quick runs, yet
// both areas need erasing and writing.
const std::vector<std::string> kSmallFirmware = {"--extra-sectors", "4", "--main-kb", "24"};

// Bytes the monitor takes from the file: every data record but those at 1-0x3FF.
int bytes_written_for(const std::string& path) {
    int n = 0;
    for (const auto& rec : written_records(path)) n += static_cast<int>(rec.data.size());
    return n;
}

// Checks the file's bytes that fall in program flash, 0x700000-0x7FFFFF, or in the data pages,
// 0x100000-0x107FFF; other addresses are passed over. It suits runs where no settings were kept,
// because kept pages would differ from the file.
void expect_unit_holds(const SimState& state, const std::string& firmware) {
    ASSERT_TRUE(state.ok());
    int wrong = 0;
    for (const auto& [address, byte] : file_bytes(firmware)) {
        const bool in_memory = (address >= 0x700000 && address <= 0x7FFFFF) || (address >= 0x100000 && address <= 0x107FFF);
        if (!in_memory) continue;
        // The counter rises for each mismatch but only the first five are printed. With 12 wrong
        // bytes the log shows five addresses and then the total of 12.
        if (state.at(address) != byte && ++wrong <= 5)
            ADD_FAILURE() << std::hex << "at 0x" << address << ": unit 0x" << int(state.at(address)) << ", file 0x"
                          << int(byte);
    }
    EXPECT_EQ(wrong, 0);
}

}  // namespace

TEST(MonitorReflash, WritesTheImageAndReports) {
    SimProcess sim;
    const std::string fw = make_firmware(sim.dir(), "fw.s19", kSmallFirmware);
    ASSERT_FALSE(fw.empty());
    ASSERT_TRUE(sim.start({"--start", "monitor"})) << sim.error();
    const auto r = run_loader({"-f", fw, "-c", sim.device()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Jumperless reflash disabled\n")) << r.out;
    const std::string written = std::to_string(bytes_written_for(fw));
    EXPECT_TRUE(contains(r.out, "Wrote " + written + " bytes\n")) << r.out;
    // The closing line, last of all: the bytes and the time taken.
    const std::string success = "\nResult: success - wrote " + written + " bytes in ";
    ASSERT_TRUE(contains(r.out, success)) << r.out;
    EXPECT_EQ(r.out.find('\n', r.out.rfind(success) + 1), r.out.size() - 1) << r.out;
    // From the monitor too the flash is read back before the reset, and the line says so.
    EXPECT_EQ(r.out.substr(r.out.size() - 13), " s, verified\n") << r.out;
    // A fresh unit has blank pages: nothing is preserved, and the advice says so.
    EXPECT_TRUE(contains(r.out, "*** Be sure re-set your sensor calibrations ***\n"
                                "*** Settings not preserved. Please re-load your KVQ / tuning settings ***\n"))
        << r.out;
    EXPECT_EQ(sim.stop(), 0);
    expect_unit_holds(sim.state(), fw);
}

TEST(MonitorReflash, SectorEraseTakesEachUsedExtraSectorOnceInOrder) {
    SimProcess sim;
    const std::string fw = make_firmware(sim.dir(), "fw.s19", kSmallFirmware);
    ASSERT_TRUE(sim.start({"--start", "monitor", "--transcript", sim.file("t.log")})) << sim.error();
    const auto r = run_loader({"-f", fw, "-c", sim.device(), "-n"});
    EXPECT_EQ(r.status, 0) << r.err;
    sim.stop();
    std::vector<uint32_t> erased;
    // Bytes 1 to 3 of a 0xC4 unit are the address, high byte first: C4 73 00 00 gives 0x730000. A
    // vector rather than a set, so a repeated or misplaced erase is noticed.
    for (const auto& unit : read_transcript(sim.file("t.log")).starting({0xC4}))
        if (unit.size() >= 4) erased.push_back(uint32_t(unit[1]) << 16 | uint32_t(unit[2]) << 8 | unit[3]);
    // kv3genfw spreads 4 used sectors over the extra flash at s * 768 / 4.
    const std::vector<uint32_t> expected = {0x700000, 0x730000, 0x760000, 0x790000};
    EXPECT_EQ(erased, expected);
    expect_unit_holds(sim.state(), fw);
}

TEST(MonitorReflash, SectorEraseRefusedMidwaySwitchesToReadBack) {
    SimProcess sim;
    const std::string fw = make_firmware(sim.dir(), "fw.s19", kSmallFirmware);
    ASSERT_TRUE(sim.start({"--start", "monitor", "--erase-1k", "e1-after=2", "--transcript", sim.file("t.log")}))
        << sim.error();
    const auto r = run_loader({"-f", fw, "-c", sim.device(), "-n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Checking if extra flash is erased.\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "..done.\n")) << r.err;
    sim.stop();
    // The erase's reads: those before the first block is written (the check
    // after the programming reads every used sector back).
    std::set<uint32_t> read_back;
    for (const auto& unit : read_transcript(sim.file("t.log")).rx) {
        if (!unit.empty() && unit[0] == 0xC1) break;
        if (unit.size() == 5 && unit[0] == 0xC0)
            read_back.insert(uint32_t(unit[1]) << 16 | uint32_t(unit[2]) << 8 | unit[3]);
    }
    EXPECT_TRUE(read_back.count(0x760000) && read_back.count(0x790000));
    EXPECT_FALSE(read_back.count(0x700000) || read_back.count(0x730000));
    expect_unit_holds(sim.state(), fw);
}

TEST(MonitorReflash, EraserCleansWhatTheMonitorCannot) {
    SimProcess sim;
    const std::string old_fw = make_firmware(sim.dir(), "old.s19", {"--extra-sectors", "4", "--main-kb", "24", "--seed", "7"});
    const std::string fw = make_firmware(sim.dir(), "fw.s19", kSmallFirmware);
    ASSERT_TRUE(sim.start({"--load", old_fw, "--start", "monitor", "--erase-1k", "absent", "--erase-all-keeps-extra",
                           "--transcript", sim.file("t.log")}))
        << sim.error();
    const auto r = run_loader({"-f", fw, "-c", sim.device(), "-n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Your KV3 needs fully erasing. Proceeding to load eraser.s19\n")) << r.err;
    EXPECT_TRUE(contains(r.out, "\nRemove boot-jumper if fitted.\nLoading eraser.\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Please wait.\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Now loading main firmware s19\n")) << r.out;
    // Only the firmware's bytes count, not the eraser's.
    EXPECT_TRUE(contains(r.out, "Wrote " + std::to_string(bytes_written_for(fw)) + " bytes\n")) << r.out;
    // The closing line too counts only the firmware, and comes last.
    const std::string success = "\nResult: success - wrote " + std::to_string(bytes_written_for(fw)) + " bytes in ";
    ASSERT_TRUE(contains(r.out, success)) << r.out;
    EXPECT_EQ(r.out.find('\n', r.out.rfind(success) + 1), r.out.size() - 1) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 13), " s, verified\n") << r.out;
    sim.stop();
    expect_unit_holds(sim.state(), fw);
    // The eraser ran on the processor model, once, and ended in a reset
    // without a command aimed at the monitor's area.
    std::vector<std::string> runs;
    for (const auto& e : read_transcript(sim.file("t.log")).events)
        if (contains(e, "cpu: ")) runs.push_back(e);
    // The eraser, then the new (stand-in) firmware after the final reset,
    // which the unit plays without running it.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(contains(runs[1], "cpu: not run: ")) << runs[1];
    EXPECT_TRUE(contains(runs[0], "ended in a reset (COP reset: 0x00 written to ARMCOP)")) << runs[0];
    EXPECT_FALSE(contains(runs[0], "PROTECTED")) << runs[0];
}

TEST(MonitorReflash, EraserRoadWritesThePortStatesBeforeTheEraserRuns) {
    // With settings kept, the port states go into the unit right after the
    // eraser, before the reset that starts it, and again after the firmware.
    SimProcess sim;
    const std::string old_fw = make_firmware(sim.dir(), "old.s19", {"--extra-sectors", "4", "--main-kb", "24", "--seed", "7"});
    const std::string fw = make_firmware(sim.dir(), "fw.s19", kSmallFirmware);
    ASSERT_TRUE(sim.start({"--load", old_fw, "--start", "monitor", "--erase-1k", "absent", "--erase-all-keeps-extra",
                           "--fill-page", "2=a2", "--ports", "5a", "--transcript", sim.file("t.log")}))
        << sim.error();
    // No -n this time: page 2 and the port states hold something, so the loader has settings to
    // carry across the eraser's run.
    const auto r = run_loader({"-f", fw, "-c", sim.device()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Loading eraser.\n")) << r.out;
    sim.stop();

    int port_writes_before_reset = 0, port_writes_after_reset = 0;
    bool reset_seen = false;
    for (const auto& unit : read_transcript(sim.file("t.log")).rx) {
        // A lone 0xB4 is the reset command. The first one divides the transcript: port-state
        // writes before it guard the eraser's run, later ones belong to the firmware.
        if (unit.size() == 1 && unit[0] == 0xB4) reset_seen = true;
        const bool port_write = unit.size() >= 4 && unit[0] == 0xC1 && unit[1] == 0x10 && unit[2] == 0x7C;
        if (port_write) ++(reset_seen ? port_writes_after_reset : port_writes_before_reset);
    }
    // 0x100 bytes in blocks of 16 make 16 writes, once on each side of the reset.
    EXPECT_EQ(port_writes_before_reset, 16);
    EXPECT_EQ(port_writes_after_reset, 16);
    // Same rule as after a jumperless reflash: offset 0x22 ends blank, the rest as the unit had
    // it.
    std::vector<uint8_t> ports(0x100, 0x5A);
    ports[0x22] = 0xFF;
    EXPECT_EQ(sim.state().range(0x107C00, 0x100), ports);
}

TEST(MonitorReflash, StopsWhenEvenTheEraserLeavesTheFlashDirty) {
    SimProcess sim;
    const std::string old_fw = make_firmware(sim.dir(), "old.s19", {"--extra-sectors", "4", "--main-kb", "24", "--seed", "7"});
    const std::string fw = make_firmware(sim.dir(), "fw.s19", kSmallFirmware);
    // A worn sector of the old firmware that no erase blanks: the eraser runs
    // on the processor model, tries it three times, erases the rest and gives
    // up on it.
    ASSERT_TRUE(sim.start({"--load", old_fw, "--start", "monitor", "--erase-1k", "absent", "--erase-all-keeps-extra",
                           "--stuck-sector", "730000", "--transcript", sim.file("t.log")}))
        << sim.error();
    const auto r = run_loader({"-f", fw, "-c", sim.device(), "-n"});
    // The loader must notice the sector that stayed dirty and stop, without starting to load the
    // main firmware.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Even with eraser.s19 loaded, the flash wasn't erased enough?? Aborting.\n")) << r.err;
    EXPECT_FALSE(contains(r.out, "Now loading main firmware s19")) << r.out;
    sim.stop();
    bool ran = false;
    for (const auto& e : read_transcript(sim.file("t.log")).events)
        ran = ran || (contains(e, "cpu: the program ran ") && contains(e, "ended in a reset"));
    // Shows that the eraser really ran to its reset, so the failure is not just an eraser that
    // never started.
    EXPECT_TRUE(ran);
    const auto state = sim.state();
    // The first sector blank and the worn one not: the eraser went on past the sector it could not
    // clean.
    EXPECT_EQ(state.range(0x700000, 16), std::vector<uint8_t>(16, 0xFF));  // erased by the eraser
    EXPECT_NE(state.range(0x730000, 16), std::vector<uint8_t>(16, 0xFF));  // the worn sector
}

TEST(MonitorReflash, BadReplyToAWriteStopsAtThatBlock) {
    SimProcess sim;
    const std::string fw = make_firmware(sim.dir(), "fw.s19", kSmallFirmware);
    // C1:5=E5 makes the fifth write command answer with code 0xE5. Exactly five writes in the
    // transcript then mean that the block was neither repeated nor followed by another.
    ASSERT_TRUE(sim.start({"--start", "monitor", "--error-on", "C1:5=E5", "--transcript", sim.file("t.log")}))
        << sim.error();
    const auto r = run_loader({"-f", fw, "-c", sim.device(), "-n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Error code 0xe5\nAborting - send_block()\n")) << r.err;
    // The unit was erased: the advice to recover it comes before the closing line.
    EXPECT_TRUE(contains(r.err, "\nThe ECU has no complete firmware")) << r.err;
    const std::string closing = "Result: FAILED - stopped during the programming of the firmware (status 1)\n";
    // Takes the tail of the error output as long as the closing line. The min() keeps the start
    // position from wrapping when the output is shorter; the comparison then simply fails.
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), closing.size())), closing) << r.err;
    // A failed run puts its result on the error stream, and standard output must not carry one
    // too.
    EXPECT_FALSE(contains(r.out, "Result:")) << r.out;
    sim.stop();
    EXPECT_EQ(read_transcript(sim.file("t.log")).starting({0xC1}).size(), 5u);
}

TEST(MonitorReflash, LinkCutWhileProgrammingIsReportedAsIncompleteFirmware) {
    SimProcess sim;
    const std::string fw = make_firmware(sim.dir(), "fw.s19", kSmallFirmware);
    ASSERT_TRUE(sim.start({"--start", "monitor", "--cut-after", "4000"})) << sim.error();
    const auto r = run_loader({"-f", fw, "-c", sim.device(), "-n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Programming stopped: the link to the ECU is lost. ")) << r.err;
    EXPECT_TRUE(contains(r.err, "The ECU has no complete firmware")) << r.err;
    // The device closed under the loader (its pty's other side): not only a silent unit.
    EXPECT_TRUE(contains(r.err, "The serial device " + sim.device() +
                                    " itself went away during the run (an adapter unplugged, or its power or\n"
                                    "cable lost). Plug it in again, then run the command below. If it comes back "
                                    "under another\nname, list the serial devices with\n  " +
                                    std::string(KV3LOADER_PATH) + " --list\nand put that name after -c instead of " +
                                    sim.device() + ".\nRecover it with this command"))
        << r.err;
    EXPECT_TRUE(contains(r.err, " block(s) could not be written (status 1)\n")) << r.err;
    EXPECT_FALSE(contains(r.out, "Result:")) << r.out;
}

TEST(UnattendedChecks, RefusesWhatDoesNotFitTheRequest) {
    struct Case {
        const char* name;
        std::vector<std::string> sim_args;
        std::vector<std::string> loader_args;
        std::string stdin_text;
        std::string err_part;
        std::string out_part;
    };
    const std::vector<Case> cases = {
        {"silence, no -j", {"--silent"}, {}, "",
         "ECU is in normal mode, cannot reflash. Try jumperless, or interactive mode.\nExiting.\n", ""},
        {"running firmware, no -j", {"--start", "firmware"}, {}, "",
         "ECU is in normal mode, cannot reflash. Try jumperless, or interactive mode.\nExiting.\n", ""},
        {"monitor with -j", {"--start", "monitor"}, {"-j"}, "",
         "Jumperless reflash requested, but ECU is already in monitor mode.\nExiting.\n", ""},
        {"silence with -j", {"--silent"}, {"-j"}, "", "No ECU found, cannot load firmware.\nExiting.\n", ""},
        // An unattended run asks nothing: a unit of another type is refused,
        // whatever the input holds.
        {"legacy firmware", {"--start", "firmware", "--firmware", "kvii"}, {}, "n\n",
         "\nWARNING! Wrong ECU type! The ECU on " + std::string("DEVICE") + " answers as legacy firmware, not as a "
         "Kavrel-3\nunit: an unattended run does not flash it, and nothing was done. To flash it all the same,\n"
         "start the loader without arguments: the set-up asks.\nExiting.\n", ""},
        {"legacy firmware, input ended", {"--start", "firmware", "--firmware", "iobx"}, {}, "",
         "answers as legacy firmware", ""},
        {"second generation", {"--start", "firmware", "--firmware", "kv2"}, {"-j"}, "N\n",
         "answers as second-generation firmware, not as a Kavrel-3\n", ""},
        {"second generation (Trans)", {"--start", "firmware", "--firmware", "trans"}, {}, "\n",
         "answers as second-generation firmware", ""},
        {"boot monitor with -q", {"--start", "monitor"}, {"-q"}, "",
         "Super-quick reflash requested, but the ECU is already in its boot monitor: -q compares the flash\n"
         "through the running firmware. If the boot jumper is fitted, remove it, power the ECU off and on and\n"
         "run the same command again; if it still waits in its boot monitor, its firmware does not start and\n"
         "only a full reflash through the monitor (without -q) helps.\nExiting.\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim;
        const std::string fw = make_firmware(sim.dir(), "fw.s19", kSmallFirmware);
        ASSERT_TRUE(sim.start(c.sim_args)) << sim.error();
        std::vector<std::string> args = {"-f", fw, "-c", sim.device()};
        args.insert(args.end(), c.loader_args.begin(), c.loader_args.end());
        const auto r = run_loader(args, c.stdin_text);
        EXPECT_EQ(r.status, 1);
        std::string err_part = c.err_part;
        if (const size_t at = err_part.find("DEVICE"); at != std::string::npos) err_part.replace(at, 6, sim.device());
        EXPECT_TRUE(contains(r.err, err_part)) << r.err;
        EXPECT_TRUE(contains(r.out, c.out_part)) << r.out;
        EXPECT_FALSE(contains(r.out, "Settings selected:")) << r.out;
        EXPECT_FALSE(contains(r.out + r.err, "Do you want to exit")) << r.out;
        if (c.loader_args == std::vector<std::string>{"-q"})
            EXPECT_FALSE(contains(r.err, "Jumperless reflash requested")) << r.err;
    }
}

// Told to go on ("n"), an unattended run still sends the unit nothing past
// the probe: no boot-entry phrase, no monitor request, no wait for a
// wake-up that cannot come.
TEST(UnattendedChecks, AUnitOfAnotherTypeIsRefusedWithoutAQuestion) {
    SimProcess sim;
    const std::string fw = make_firmware(sim.dir(), "fw.s19", kSmallFirmware);
    ASSERT_TRUE(sim.start({"--start", "firmware", "--firmware", "kvii", "--transcript", sim.file("t.log")}))
        << sim.error();
    const auto r = run_loader({"-j", "-f", fw, "-c", sim.device()}, "n\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(contains(r.out, "Do you want to exit")) << r.out;
    EXPECT_FALSE(contains(r.out, "Settings selected:\n")) << r.out;
    EXPECT_EQ(last_line(r.err),
              "Result: FAILED - the ECU is not of the type this loader flashes; nothing was done (status 1)");
    sim.stop();
    for (const auto& got : read_transcript(sim.file("t.log")).rx)
        EXPECT_TRUE(got == std::vector<uint8_t>{'Q'} || got == std::vector<uint8_t>{0x0D}) << "more than the probe";
}

TEST(UnattendedChecks, MissingFirmwareFileEndsWithTheReportAndStatusOne) {
    // Neither path exists, and the error names the firmware file: it is opened before the device
    // is tried.
    const auto r = run_loader({"-f", "/nonexistent/kv3.s19", "-c", "/nonexistent/tty"});
    EXPECT_EQ(r.status, 1);
    // The whole error output is compared, so one extra message would fail. The usual report still
    // appears on standard output, with 0 bytes.
    EXPECT_EQ(r.err, "Unable to open /nonexistent/kv3.s19: No such file or directory. Exiting\n"
                     "Result: FAILED - stopped during the checks of the firmware file and the ECU (status 1)\n");
    EXPECT_TRUE(contains(r.out, "-\nWrote 0 bytes\n")) << r.out;
}

TEST(UnattendedChecks, DefaultsAreKv3S19AndTtyUSB0) {
    TempDir dir;
    // Any option makes the run unattended.
    auto r = run_process(KV3LOADER_PATH, {"-n"}, "", 60, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unable to open kv3.s19: No such file or directory. Exiting\n"
                     "Result: FAILED - stopped during the checks of the firmware file and the ECU (status 1)\n");

    // With a file under the default name in place, the second run gets past the file check and
    // shows which device it tries by default.
    ASSERT_FALSE(make_firmware(dir.path(), "kv3.s19", kSmallFirmware).empty());
    r = run_process(KV3LOADER_PATH, {"-d", "1"}, "", 60, dir.path());
    EXPECT_TRUE(contains(r.out, "\rTrying: /dev/ttyUSB0 ..")) << r.out;
    EXPECT_EQ(r.status, 1);
}

TEST(MonitorReflash, LongWritesGiveTheSameFlashInFewerBlocks) {
    SimProcess sim;
    const std::string fw = make_firmware(sim.dir(), "fw.s19", kSmallFirmware);
    ASSERT_TRUE(sim.start({"--start", "monitor", "--transcript", sim.file("t.log")})) << sim.error();
    const auto r = run_loader({"-f", fw, "-c", sim.device(), "-n", "--write-size", "256"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Wrote " + std::to_string(bytes_written_for(fw)) + " bytes\n")) << r.out;
    EXPECT_EQ(sim.stop(), 0);
    expect_unit_holds(sim.state(), fw);
    // 32-byte records joined 8 at a time; no block crosses a 1 KB sector.
    int blocks = 0, full = 0;
    for (const auto& unit : read_transcript(sim.file("t.log")).starting({0xC1})) {
        // Five bytes of header and at least one of data; the indexing below relies on it.
        ASSERT_GE(unit.size(), 6u);
        const uint32_t address = uint32_t(unit[1]) << 16 | uint32_t(unit[2]) << 8 | unit[3];
        // The length byte holds the count less one, so 0xFF stands for 256 and a block can't be
        // empty.
        const uint32_t length = unit[4] + 1u;
        EXPECT_EQ(unit.size(), 5 + length);
        // First and last byte must share a sector: 256 bytes at 0x700300 end at 0x7003FF and pass,
        // while the same block at 0x700380 would fail.
        EXPECT_EQ(address / 0x400, (address + length - 1) / 0x400) << std::hex << address;
        ++blocks;
        if (length == 256) ++full;
    }
    EXPECT_GT(full, 0);
    // Fewer than a quarter of the 32-byte records. For 24 KB that is 24576 / 32 / 4 = 192 blocks;
    // the margin leaves room for short blocks at gaps and sector ends.
    EXPECT_LT(blocks, bytes_written_for(fw) / 32 / 4);
}

// A file that carries bytes for the port states too (as a read of a unit
// does): the unit's own port states are kept, the file's left out, and the
// rest of page 31 comes from the file.
TEST(MonitorReflash, KeptPortStatesWinOverTheFilesOwn) {
    SimProcess sim;
    const std::string base = make_firmware(sim.dir(), "base.s19", kSmallFirmware);
    ASSERT_FALSE(base.empty());
    // Page 31 whole, in records of 48 bytes (the one at 0x107CF0 straddles
    // the end of the port states, 0x107D00), then the file's own lines.
    const std::string fw = sim.file("fw.s19");
    {
        std::ofstream out(fw);
        // 1024 is not a multiple of 48, so the 22nd record, at 0x107FF0, is cut to 16 bytes by the
        // min() below and the page ends exactly at 0x108000.
        for (uint32_t a = 0x107C00; a < 0x108000; a += 48) {
            const size_t n = std::min<uint32_t>(48, 0x108000 - a);
            // Type '2' is the S-record with a 24-bit address, which 0x107C00 needs. Each record
            // gets its own start value from its address, 0xC3 for the one at 0x107C30, so
            // misplaced data shows.
            out << kv3test::srec('2', a, kv3test::ramp(n, static_cast<uint8_t>(a >> 4))) << "\n";
        }
        std::ifstream in(base);
        // The base file is copied in after the added records, all within this scope, so the stream
        // is closed and flushed before the loader reads the file.
        out << in.rdbuf();
    }
    ASSERT_TRUE(sim.start({"--start", "monitor", "--ports", "5a", "--fill-page", "2=a2"})) << sim.error();
    const auto r = run_loader({"-f", fw, "-c", sim.device()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim.stop(), 0);
    const SimState s = sim.state();
    const auto file = file_bytes(fw);
    int wrong = 0;
    for (const auto& [a, b] : file)
        if (a >= 0x700000 && s.at(a) != b) ++wrong;
    EXPECT_EQ(wrong, 0) << "program flash bytes differ from the file";
    // Makes sure the file really brings bytes on both sides of 0x107D00. Without them there would
    // be no conflict to settle and the checks below would prove little.
    ASSERT_TRUE(file.count(0x107C00) && file.count(0x107D00)) << "the file has no bytes for page 31";
    // Below 0x107D00 the unit's 0x5A must win, with 0x107C22 blank as elsewhere; from there to the
    // end of the page the file's bytes must. The record at 0x107CF0 therefore has its first 16
    // bytes dropped and its last 32 written.
    for (uint32_t a = 0x107C00; a < 0x107D00; ++a) ASSERT_EQ(s.at(a), a == 0x107C22 ? 0xFF : 0x5A) << std::hex << a;
    for (uint32_t a = 0x107D00; a < 0x108000; ++a) ASSERT_EQ(s.at(a), file.at(a)) << std::hex << a;
}
