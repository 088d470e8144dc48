// The interactive set-up, end to end: kv3loader started without arguments,
// its answers fed on standard input, against a kv3sim process. The device is
// typed into the device menu, so no real serial device is probed.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>

#include "e2e/e2e_support.h"
#include "support/skip.h"

using namespace kv3test;

namespace {

// Options handed to make_firmware by the tests that carry out or prepare a real reflash. A test
// that needs a second, different image copies this list and adds a seed, so both images keep the
// same layout. Tests that stop before the file is read use a one-line S19 file instead.
const std::vector<std::string> kFirmware = {"--extra-sectors", "4", "--main-kb", "24"};
// The settings a unit starts with before a run that may keep them. Page n is filled with 0xA0 + n,
// so page 3 holds 0xA3, and the checks compute the expected fill the same way. A page that ended
// up in the wrong place would therefore show as a wrong fill value.
const std::vector<std::string> kOwnSettings = {"--fill-page", "2=a2", "--fill-page", "3=a3", "--fill-page",
                                               "4=a4", "--fill-page", "5=a5", "--ports", "5a"};

// The three safety pauses and the debug menu's default, then "no scan".
const std::string kToDeviceMenu = "\n\n\n\nn\n";

// The three pauses as one string, in the order they are shown. The answers come through standard
// input and are not echoed, so the next text follows a prompt directly, without the line break an
// Enter would show on a terminal.
const std::string kSafetyAndMenu =
    "\nRemove the fuse powering your ignition coils.\n"
    "(Spark outputs may be undefined until you re-load your settings.)\n"
    "Press enter to continue..."
    "\nEnsure that your Kavrel/Nimlet/ECU is\n-connected to your computer\n-has fused 12V power connected.\n"
    "Press enter to continue..."
    "\nEnsure that no tuning software is running.\nBe sure to Quit the software, not just minimise it..\n"
    "Press enter to continue...";
// The text lists levels 1 to 4, but DebugMenuLevels shows that 0 and 5 are taken as well. That
// test also counts this whole string to see how often the menu was shown.
const std::string kDebugMenu =
    "\nDebug message Level:\n1: Normal\n2: More detail\n3: + serial comms\n4: + the s19 file as parsed\n"
    "Selection (default: 1): ";
// What standard error holds when the answers run out at a prompt the set-up cannot pass. Tests
// compare it for equality, so an additional message on standard error fails them too.
const std::string kEndedInput =
    "\nStandard input has ended: the set-up cannot go on. Exiting.\n"
    "Result: FAILED - stopped during the interactive set-up (status 1)\n";
// An answer of 1 or 2 picks a listed device, and other text is taken as a path. The tests type the
// simulator's path here.
const std::string kDeviceMenu =
    "\nSerial device:\n1: /dev/ttyS0\n2: /dev/ttyUSB0\nOr type a device path (default: /dev/ttyUSB0): ";

// Counts without overlap, since the search resumes after the end of the last match. The part must
// not be empty: the position would then not advance and the loop would not end.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The empty argument list is what starts the interactive set-up. All answers are given in advance
// and standard input ends after the last, so a prompt beyond them meets end of input. The working
// directory matters because the loader looks for firmware files there first.
ProcessResult run_dialogue(const std::string& answers, const std::string& workdir) {
    return run_process(KV3LOADER_PATH, {}, answers, 240, workdir);
}

// The stream is a temporary, destroyed at the end of the statement, so the text is flushed and the
// file closed before a loader or shell is started on it.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Compares the unit's flash with the image from 0x700000 up. Lower addresses are left out because
// settings live there, and a run may rightly keep the unit's own instead of the file's. Those have
// their own checks. Mismatches are counted, so a bad flash gives one failure with a number rather
// than one per byte.
void expect_program_flash(const SimState& s, const std::string& firmware) {
    ASSERT_TRUE(s.ok());
    int wrong = 0;
    // Goes through the addresses the file defines, so flash the image says nothing about is not
    // judged.
    for (const auto& [a, b] : file_bytes(firmware))
        if (a >= 0x700000 && s.at(a) != b) ++wrong;
    EXPECT_EQ(wrong, 0);
}

// Pages are 0x400 bytes long and start at 0x100000: page 2 covers 0x100800 to 0x100BFF, page 5
// starts at 0x101400. The count must equal the page size, so a single changed byte fails the
// check.
void expect_page(const SimState& s, int page, uint8_t fill) {
    const auto bytes = s.range(0x100000 + static_cast<uint32_t>(page) * 0x400, 0x400);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), fill), 0x400) << "page " << page;
}

}  // namespace

TEST(Dialogue, EveryDefaultGivesAJumperlessReflashKeepingEverything) {
    TempDir work;
    SimProcess sim;
    const std::string fw = make_firmware(work.path(), "kv3.s19", kFirmware);
    std::vector<std::string> old_args = kFirmware;
    old_args.insert(old_args.end(), {"--seed", "2"});
    const std::string old_fw = make_firmware(sim.dir(), "old.s19", old_args);
    ASSERT_FALSE(fw.empty());
    ASSERT_FALSE(old_fw.empty());
    std::vector<std::string> args = {"--load", old_fw};
    args.insert(args.end(), kOwnSettings.begin(), kOwnSettings.end());
    ASSERT_TRUE(sim.start(args)) << sim.error();
    const std::string& dev = sim.device();

    // Use the device, accept kv3.s19, keep sensors and tuning, then the two Enters
    // of the summary and the end report.
    const auto r = run_dialogue(kToDeviceMenu + dev + "\n" + "\n\n\n\n\n\n", work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "-\n" + kSafetyAndMenu + kDebugMenu +
                                    "\nDo you want to scan your serial ports automatically? (y/n default y)\n" +
                                    kDeviceMenu + "\rTrying: " + dev + " .." +
                                    "\nDo you want to use " + dev + " (y/n default = y)" +
                                    "\nKavrel-3 hardware found.\n"
                                    "Found firmware files on disk : kv3.s19\n"
                                    "\nAuto-selected firmware file: kv3.s19 - ok? (y/n default = y)\n"
                                    "Fetching format\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "New serial format >= 001 detected\n"
                                "\nPreserve sensor calibrations,\nand I/O pin states (y/n, default: y)? "
                                "\nPreserve KVQ / tuning settings (y/n, default: y)? "
                                "========================================================\n"
                                "Settings selected:\nSerial port: " + dev + "\nS19 File: kv3.s19\nDebug level: 1\n"
                                "Jumperless reflash enabled\n"
                                "Preserving sensors calibrations, I/O pin states\n"
                                "Preserving KVQ / tuning settings\n"))
        << r.out;
    // The set-up says that it checks, and checks: by block CRCs after the reset.
    EXPECT_TRUE(contains(r.out, "The ECU is checked against the file after writing\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nVerified: the ECU holds kv3.s19 (")) << r.out;
    EXPECT_TRUE(contains(r.out, " s, verified\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "KVQ / tuning settings preserved ok, but please double check.\nPress enter to continue..."))
        << r.out;
    EXPECT_FALSE(contains(r.out, "Final steps")) << r.out;
    EXPECT_FALSE(contains(r.out, "*** Be sure re-set")) << r.out;
    sim.stop();

    const SimState s = sim.state();
    expect_program_flash(s, fw);
    for (int page : {2, 3, 4, 5}) expect_page(s, page, static_cast<uint8_t>(0xA0 + page));
    for (uint32_t k = 0; k < 0x100; ++k) EXPECT_EQ(s.at(0x107C00 + k), k == 0x22 ? 0xFF : 0x5A) << k;
}

// The person went on with a second-generation unit (chosen from the menu, so
// no warning): its own sensor question, default no, and still a jumperless run.
TEST(Dialogue, SecondGenerationFirmwareAsksItsOwnSensorQuestion) {
    TempDir work;
    SimProcess sim;
    const std::string fw = make_firmware(work.path(), "kv3.s19", kFirmware);
    ASSERT_FALSE(fw.empty());
    // The two options work on different answers of the unit: --firmware sets what the running
    // firmware says it is, --monver the monitor version from which the board is named.
    ASSERT_TRUE(sim.start({"--start", "firmware", "--firmware", "kv2", "--monver", "0225"})) << sim.error();
    // Five Enters after the device: use it, take the menu's default file, the sensor question, the
    // summary and the end report. That is one fewer than for third-generation firmware, because
    // the tuning question is not asked.
    const auto r = run_dialogue(kToDeviceMenu + sim.device() + "\n" + "\n\n\n\n\n", work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // The only file present is for another board, so there is no automatic choice. The note and
    // the menu take its place, with kv3.s19 as the default.
    EXPECT_TRUE(contains(r.out, "Kavrel-2 hardware found.\nFound firmware files on disk : kv3.s19\n"
                                "\n\nECU hardware type was detected, but did not find matching firmware files\n"
                                "in current directory. You will have to choose it.\n"
                                "\n\n1: Kavrel 3.\n\n\nFile to upload (1, 2..., filename, default= kv3.s19): "))
        << r.out;
    // Enter means no at this question, unlike at the third-generation one. Tuning cannot be
    // carried over between different serial formats, so the loader tells the person instead of
    // asking.
    EXPECT_TRUE(contains(r.out, "\nPreserve sensor calibrations (only for KV2/Plus) (y/n, default: n)? \n"
                                "\nSerial format different, you will need to reload your KVQ / tuning settings\n"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "and I/O pin states")) << r.out;
    EXPECT_TRUE(contains(r.out, "Jumperless reflash enabled\n"
                                "Not preserving sensors calibrations, I/O pin states\n"
                                "Not preserving KVQ / tuning settings\n"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "Final steps")) << r.out;
    sim.stop();
    // Just the program area is compared, since this run keeps neither sensor calibrations nor
    // tuning.
    expect_program_flash(sim.state(), fw);
}

// Chosen from the menu: first a file that is not there (answer 3), which
// leads back to the menu, then the default. A unit a failed run left in its
// monitor keeps its calibrations and port states, as on the unattended road.
TEST(Dialogue, UnitInTheMonitorKeepsCalibrationsAndPortsAndEndsWithTheJumperSteps) {
    TempDir work;
    SimProcess sim;
    const std::string fw = make_firmware(work.path(), "kv3.s19", kFirmware);
    ASSERT_FALSE(fw.empty());
    std::vector<std::string> args = {"--start", "monitor"};
    args.insert(args.end(), kOwnSettings.begin(), kOwnSettings.end());
    ASSERT_TRUE(sim.start(args)) << sim.error();
    const std::string& dev = sim.device();

    const auto r = run_dialogue(kToDeviceMenu + dev + "\n\n" + "3\n\n\n" + "\n\n\n", work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string menu = "\n\n1: Kavrel 3.\n\n\nFile to upload (1, 2..., filename, default= kv3.s19): ";
    EXPECT_TRUE(contains(r.out, "Found firmware files on disk : kv3.s19\n" + menu +
                                    "Unable to open that file!\nPress enter to continue...\n" + menu))
        << r.out;
    EXPECT_EQ(occurrences(r.out, "File to upload"), 2u);
    // No data-format query of a monitor: the sensor question, and the note on tuning.
    EXPECT_FALSE(contains(r.out, "Fetching format")) << r.out;
    EXPECT_TRUE(contains(r.out, menu + "\nPreserve sensor calibrations,\nand I/O pin states (y/n, default: y)? "
                                       "\nECU is already in monitor mode, cannot preserve KVQ / tuning settings\n"
                                       "========================================================\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "S19 File: kv3.s19\nDebug level: 1\nJumperless reflash disabled\n"
                                "Preserving sensors calibrations, I/O pin states\n"
                                "Not preserving KVQ / tuning settings\n"
                                "Kept from the ECU: pages 2-3, port states (when they are not blank)\n"
                                "From the file: pages 4-5\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "The ECU is checked against the file after writing\n")) << r.out;
    // Read back through the monitor before the reset.
    EXPECT_TRUE(contains(r.out, "\nVerifying: reading back ")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nVerified: the ECU holds kv3.s19 (")) << r.out;
    EXPECT_TRUE(contains(r.out, " s, verified\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Settings backed up to ")) << r.out;
    EXPECT_TRUE(contains(r.out, "*** Settings not preserved. Please re-load your KVQ / tuning settings ***\n"
                                "\nFinal steps:\n1. Turn off Kavrel\n2. Remove the boot jumper\n3. Turn on Kavrel\n"
                                "Press enter to continue..."))
        << r.out;
    EXPECT_FALSE(contains(r.out, "*** Be sure re-set")) << r.out;
    sim.stop();
    const SimState s = sim.state();
    expect_program_flash(s, fw);
    for (int page : {2, 3}) expect_page(s, page, static_cast<uint8_t>(0xA0 + page));
    const auto file = file_bytes(fw);
    for (uint32_t a = 0x101000; a < 0x101800; ++a) ASSERT_EQ(s.at(a), file.at(a)) << std::hex << a;
    for (uint32_t k = 0; k < 0x100; ++k) EXPECT_EQ(s.at(0x107C00 + k), k == 0x22 ? 0xFF : 0x5A) << k;
}

// Each case ends where the run would read a file: a name that does not open,
// and standard input ends at the wait after it.
TEST(Dialogue, FirmwareFileFromTheBoardModelOrTheMenu) {
    struct Case {
        const char* monver;
        std::vector<std::string> files;
        std::string answers;   // after "use this device"
        std::string expected;  // from the discovery line on
    };
    const std::string kNoMatch =
        "\n\nECU hardware type was detected, but did not find matching firmware files\n"
        "in current directory. You will have to choose it.\n";
    const Case cases[] = {
        {"0300", {"kv3.s19", "kv3max.s19"}, "n\nmissing.s19\n",
         "Kavrel-3 hardware found.\nFound firmware files on disk : kv3max.s19 : kv3.s19\n"
         "\nAuto-selected firmware file: kv3.s19 - ok? (y/n default = y)\n"
         "Please manually select firmware:\n\n1: Kavrel 3.\n2: KV3-Max.\n\n\n"
         "File to upload (1, 2..., filename, default= kv3.s19): Unable to open that file!\n"},
        {"03A5", {"kv3max.s19", "kv3max-neo.s19"}, "n\nmissing.s19\n",
         "KV3-Max Neo hardware found.\nFound firmware files on disk : kv3max.s19 : kv3max-neo.s19\n"
         "\nAuto-selected firmware file: kv3max-neo.s19 - ok? (y/n default = y)\n"},
        // Both Max variants' files on disk: each board takes its own.
        {"03B5", {"kv3max.s19", "kv3max-neo.s19", "kv3max-sum.s19"}, "n\nmissing.s19\n",
         "KV3-Max Summit hardware found.\nFound firmware files on disk : kv3max.s19 : kv3max-neo.s19 : kv3max-sum.s19\n"
         "\nAuto-selected firmware file: kv3max-sum.s19 - ok? (y/n default = y)\n"},
        {"03A5", {"kv3max.s19", "kv3max-neo.s19", "kv3max-sum.s19"}, "n\nmissing.s19\n",
         "KV3-Max Neo hardware found.\nFound firmware files on disk : kv3max.s19 : kv3max-neo.s19 : kv3max-sum.s19\n"
         "\nAuto-selected firmware file: kv3max-neo.s19 - ok? (y/n default = y)\n"},
        {"03A5", {"kv3max.s19"}, "n\nmissing.s19\n",
         "KV3-Max Neo hardware found.\nFound firmware files on disk : kv3max.s19\n"
         "\nAuto-selected firmware file: kv3max.s19 - ok? (y/n default = y)\n"},
        {"0395", {"kv3.s19"}, "n\nmissing.s19\n",
         "KV3-Sable hardware found.\nFound firmware files on disk : kv3.s19\n"
         "\nAuto-selected firmware file: kv3.s19 - ok? (y/n default = y)\n"},
        {"0225", {"kv3.s19"}, "missing.s19\n",
         "Kavrel-2 hardware found.\nFound firmware files on disk : kv3.s19\n" + kNoMatch +
             "\n\n1: Kavrel 3.\n\n\nFile to upload (1, 2..., filename, default= kv3.s19): "},
        // A version that names no board: no automatic choice.
        {"0500", {"kv3max-sum.s19", "kv3max-neo.s19", "kv3.s19", "kv3max.s19"}, "missing.s19\n",
         "Found firmware files on disk : kv3max.s19 : kv3.s19 : kv3max-neo.s19 : kv3max-sum.s19\n"
         "\n\n1: Kavrel 3.\n2: KV3-Max.\n3: KV3-Max Summit.\n4: KV3-Max Neo.\n\n\n"
         "File to upload (1, 2..., filename, default= kv3max-sum.s19): Unable to open that file!\n"},
        // None of the known names: the directory's s19 files, the last listed the default.
        {"0500", {"fw.S19"}, "missing.s19\n",
         "\nThe following s19 files were found, type in the filename you require.\n\nfw.S19\n"
         "\n\nFile to upload (1, 2..., filename, default= fw.S19): "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.monver) + " " + c.expected.substr(0, 40));
        TempDir work;
        for (const auto& f : c.files) write_file(work.file(f), "S9030000FC\n");
        SimProcess sim;
        ASSERT_TRUE(sim.start({"--start", "firmware", "--monver", c.monver})) << sim.error();
        const auto r = run_dialogue(kToDeviceMenu + sim.device() + "\n\n" + c.answers, work.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.out, "\nDo you want to use " + sim.device() + " (y/n default = y)\n" + c.expected))
            << r.out;
        EXPECT_TRUE(contains(r.out, "Unable to open that file!\nPress enter to continue...\n")) << r.out;
        EXPECT_EQ(without_log_line(r.err), kEndedInput);
        EXPECT_FALSE(contains(r.out, "Settings selected")) << r.out;
        EXPECT_EQ(r.out.find("Auto-selected") != std::string::npos, c.answers[0] == 'n') << r.out;
        if (c.expected.find(kNoMatch) == std::string::npos) {
            EXPECT_FALSE(contains(r.out, "ECU hardware type was detected")) << r.out;
        }
    }
}

// Nothing in the working directory: the program's own directory is searched
// once. The loader runs from a copy in a directory of the test's own.
TEST(Dialogue, FirmwareFilesBesideTheProgram) {
    for (bool beside : {true, false}) {
        SCOPED_TRACE(beside ? "kv3.s19 beside the program" : "no firmware anywhere");
        TempDir work, bin;
        const std::string loader = bin.file("kv3loader");
        {
            std::ifstream in(KV3LOADER_PATH, std::ios::binary);
            std::ofstream out(loader, std::ios::binary);
            out << in.rdbuf();
        }
        ASSERT_EQ(chmod(loader.c_str(), 0755), 0);
        if (beside) write_file(bin.file("kv3.s19"), "S9030000FC\n");
        SimProcess sim;
        ASSERT_TRUE(sim.start({"--start", "monitor"})) << sim.error();
        const auto r = run_process(loader, {}, kToDeviceMenu + sim.device() + "\n\nmissing.s19\n", 240, work.path());
        EXPECT_EQ(r.status, 1);
        const std::string retry =
            "Did not find expected firmware files in current directory.\n"
            "Changing to executable directory for retry.\n\n";
        if (beside) {
            EXPECT_TRUE(contains(r.out, retry + "Found firmware files on disk : kv3.s19\n\n\n1: Kavrel 3.\n\n\n"
                                                "File to upload (1, 2..., filename, default= kv3.s19): "))
                << r.out;
        } else {
            EXPECT_TRUE(contains(r.out, retry + "Did not find expected firmware files in current directory.\n\n\n"
                                                "File to upload (1, 2..., filename, default= unknown): "))
                << r.out;
        }
        EXPECT_EQ(occurrences(r.out, "Changing to executable directory"), 1u);
        EXPECT_EQ(without_log_line(r.err), kEndedInput);
    }
}

// No unit: the typed device does not exist, and the run ends at the help
// text of a fruitless probe, where standard input has ended.
TEST(Dialogue, DebugMenuLevels) {
    // menus is how often the debug menu must be shown. The three flags name output that depends on
    // the level chosen: the progress line and the closing byte count appear from level 1, the open
    // failure from level 2.
    struct Case {
        std::string answer;
        size_t menus;
        bool trying, couldnt_open, wrote;
    };
    // 7 is out of range, so the menu comes back and the empty line takes level 1. The long row of
    // nines exceeds a 64-bit integer and must be refused in the same way, not turned into some
    // valid level; the 2 after it then counts.
    const Case cases[] = {
        {"\n", 1, true, false, true},
        {"1\n", 1, true, false, true},
        {"7\n\n", 2, true, false, true},
        {"99999999999999999999999\n2\n", 2, true, true, true},
        {"0\n", 1, false, false, false},
        {"2\n", 1, true, true, true},
        {"5\n", 1, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        TempDir work;
        // The answers are spelled out because kToDeviceMenu already contains an empty answer for
        // the debug menu, and that is the one varied here.
        const auto r = run_dialogue("\n\n\n" + c.answer + "n\n/nonexistent/tty\n", work.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(occurrences(r.out, kDebugMenu), c.menus) << r.out;
        EXPECT_EQ(contains(r.out, "\rTrying: /nonexistent/tty .."), c.trying) << r.out;
        EXPECT_EQ(contains(r.out, "couldn't open port\n"), c.couldnt_open) << r.out;
        EXPECT_EQ(contains(r.out, "Wrote 0 bytes\n"), c.wrote) << r.out;
    }
}

TEST(Dialogue, EndedInputEndsTheRunInsteadOfAskingAgain) {
    {
        // Probing again would start from the safety instructions for ever.
        TempDir work;
        const auto r = run_dialogue(kToDeviceMenu + "/nonexistent/tty\n", work.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(
            r.out,
            "\n\nWARNING!!!\nNo valid ports or ECUs found. Cannot load firmware without communications.\n"
            "\nCommon problems:\n"
            "\n- Something is hogging the serial port. \n e.g. Mapwright, modem or mobile phone cable software.\n"
            " Be sure to close/exit those applications.\n"
            "\n- USB-serial adapter on a device the scan does not try: kv3loader --list shows the\n"
            " serial devices there; type its path at the device menu.\n"
            "\n- ECU not powered up, be sure there is fused power applied. Use a mains\nadapter or vehicle battery. "
            "PP9 batteries are too feeble.\n"
            "\n- Serial cable not connected correctly\n"
            "\n- Software driver problems\n"
            "\nCheck the above.  Do you want to try probing again? (y/n default = y) \n"
            "Without serial comms, loading cannot continue. Exiting.\nWrote 0 bytes\nPress enter to continue..."))
            << r.out;
        EXPECT_FALSE(contains(r.out, "Device Manager")) << "a Windows remedy on Linux";
        EXPECT_EQ(occurrences(r.out, "Remove the fuse"), 1u);
    }
    {
        // Answered yes, probing again starts over from the safety instructions.
        TempDir work;
        const auto r = run_dialogue(kToDeviceMenu + "/nonexistent/tty\n\n" + kToDeviceMenu + "/nonexistent/tty\nn\n",
                                    work.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(occurrences(r.out, "Remove the fuse"), 2u);
        EXPECT_EQ(occurrences(r.out, "Without serial comms"), 1u);
    }
    {
        // Legacy firmware: the boot-jumper steps would be shown for ever,
        // since nobody fits the jumper.
        TempDir work;
        SimProcess sim;
        ASSERT_TRUE(sim.start({"--start", "firmware", "--firmware", "kvii"})) << sim.error();
        const auto r = run_dialogue(kToDeviceMenu + sim.device() + "\n", work.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.out, "\nDo you want to use " + sim.device() + " (y/n default = y)\n"
                                    "The firmware on your ECU does not support jumperless reflash.\n\n"
                                    "Please take the following steps:\n1. Turn off ECU\n"
                                    "2. Install boot jumper shunt onto B/LD on the CPU card,\n"
                                    "    or ground the bootload wire.\n3. Turn on ECU\nPress enter to continue..."))
            << r.out;
        EXPECT_EQ(occurrences(r.out, "Install boot jumper"), 1u);
        EXPECT_EQ(without_log_line(r.err), kEndedInput);
    }
    {
        // The serial format stays unclear: the retry question waits for an
        // Enter that nobody can press.
        TempDir work;
        SimProcess sim;
        ASSERT_FALSE(make_firmware(work.path(), "kv3.s19", kFirmware).empty());
        ASSERT_TRUE(sim.start({"--start", "firmware", "--serial-reply", "010"})) << sim.error();
        const auto r = run_dialogue(kToDeviceMenu + sim.device() + "\n\n", work.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.out, "Checking serial format\n"
                                    "Wasn't able to determine old or new serial. Press enter to try again.\n"))
            << r.out;
        std::string garbled;
        for (int i = 0; i < 4; ++i) garbled += "Garbled reply, 0x30 31 30\n";
        EXPECT_EQ(without_log_line(r.err), garbled + kEndedInput);
    }
}

// The scan probes fixed device paths. Inside a private mount namespace a
// fresh /dev holds only pseudo-terminals of its own and links to virtual ECUs
// at the paths the scan knows; the machine's own devices are never touched.
namespace {

struct ScanUnit {
    std::string path;                // where the scan is to find it
    std::vector<std::string> args;   // kv3sim options
};

// Finds out by trying: /bin/true is run in a new mount namespace, and a status other than 0 means
// the scan tests cannot run here.
bool namespaces_permitted() {
    return run_process("/usr/bin/unshare", {"--mount", "/bin/true"}, "", 30).status == 0;
}

// Writes a shell script that builds the private /dev, starts the units, runs the loader and cleans
// up, then runs it in its own mount namespace. The status returned is the loader's. Paths go into
// the script unquoted and options in single quotes, so neither may contain characters that break
// this.
ProcessResult run_scan(const std::vector<ScanUnit>& units, const std::string& answers, const TempDir& work) {
    // While set -e is on, a failed mount ends the script before the loader starts, so it cannot go
    // on to probe the machine's real devices. The new devpts instance and the ptmx link give the
    // simulators pseudo-terminals of their own, and /dev/null is made again because the empty /dev
    // lacks it.
    std::string script =
        "set -e\n"
        "mount -t tmpfs -o mode=755 tmpfs /dev\n"
        "mkdir /dev/pts\n"
        "mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts\n"
        "ln -s pts/ptmx /dev/ptmx\n"
        "mknod -m 666 /dev/null c 1 3\n"
        "pids=\n";
    for (size_t k = 0; k < units.size(); ++k) {
        script += "'" + std::string(KV3SIM_PATH) + "' --link " + units[k].path;
        for (const auto& a : units[k].args) script += " '" + a + "'";
        // The script's standard input carries the answers for the loader. Redirecting each
        // simulator from /dev/null keeps it from taking any of them, and its output goes to a log
        // so that it does not mix with the loader's.
        script += " </dev/null >'" + work.file("sim" + std::to_string(k) + ".out") + "' 2>&1 &\n";
        script += "pids=\"$pids $!\"\n";
        // Up to 5 s for the link to appear.
        script += "n=0; while [ ! -e " + units[k].path + " ] && [ $n -lt 100 ]; do sleep 0.05; n=$((n+1)); done\n";
    }
    // From here a failing command must not end the script: the loader may return 1, and the
    // simulators still have to be stopped. With no units, kill has no process to name and fails,
    // which is then ignored. The loader's status is saved first because kill and wait would
    // replace it.
    script +=
        "set +e\n"
        "'" + std::string(KV3LOADER_PATH) + "'\n"
        "rc=$?\n"
        "kill $pids\n"
        "wait\n"
        "exit $rc\n";
    const std::string path = work.file("scan.sh");
    write_file(path, script);
    // Private propagation keeps the mounts made by the script inside its namespace, so the
    // machine's own /dev stays as it was.
    return run_process("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", path}, answers, 240,
                       work.path());
}

// Every scan test needs the private mount namespace.
class DialogueScan : public ::testing::Test {
protected:
    void SetUp() override {
        if (!namespaces_permitted())
            KV3_SKIP("the scan test needs a private mount namespace (unshare --mount, as root); not permitted here");
    }
};

// Each progress line starts with a carriage return and has no line break, so on a terminal one
// overwrites the last. Joined together they give the exact order of the scan and leave no room for
// other output in between.
std::string trying(const std::vector<std::string>& paths) {
    std::string text;
    for (const auto& p : paths) text += "\rTrying: " + p + " ..";
    return text;
}

}  // namespace

// /dev/ttyACM0 is third in the scan order and /dev/ttyUSB1 fourth, so with units at both the
// monitor must win. The n then rejects it, which leads to the device menu and a typed path.
TEST_F(DialogueScan, StopsAtTheFirstUnitInListOrder) {
    TempDir work;
    // A monitor at /dev/ttyACM0 and running firmware at /dev/ttyUSB1: the scan
    // stops at the monitor, asks it for its version and names the board, whose
    // version makes it a third-generation unit.
    const auto r = run_scan({{"/dev/ttyACM0", {"--start", "monitor", "--monver", "0385"}},
                             {"/dev/ttyUSB1", {"--start", "firmware"}}},
                            "\n\n\n\n\nn\n/nonexistent/tty\n", work);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "(y/n default y)\n" + trying({"/dev/ttyUSB0", "/dev/ttyS0", "/dev/ttyACM0"}) +
                                    "                             \r/dev/ttyACM0 "
                                    "Fetching chip version.\nKV3-Max hardware found.\n"
                                    "KV3-type ECU detected\nBoot-jump/monitor mode detected\n"
                                    "\nDo you want to use /dev/ttyACM0 (y/n default = y)"
                                    "Ignoring scan results and allowing user entry.\n" +
                                    kDeviceMenu + trying({"/nonexistent/tty"})))
        << r.out << r.err;
    // Stopping at the first unit means that the later path is not even tried.
    EXPECT_FALSE(contains(r.out, "/dev/ttyUSB1")) << r.out;

    // A monitor whose version names no board: the generation stays unknown.
    TempDir work2;
    // The answers end after the n that rejects the unit, as this half is about the identification
    // before it. Version 0500 names no board, so neither a board nor a generation may be claimed.
    const auto r2 = run_scan({{"/dev/ttyUSB0", {"--start", "monitor", "--monver", "0500"}}}, "\n\n\n\n\nn\n", work2);
    EXPECT_TRUE(contains(r2.out, "\r/dev/ttyUSB0 Fetching chip version.\n"
                                 "KV2/KV3 in boot-jump/monitor mode detected\n"
                                 "\nDo you want to use /dev/ttyUSB0 (y/n default = y)"))
        << r2.out << r2.err;
}

// A monitor that answers the probe but not C_DEVICE_INFO in full: the
// version read fails, and a version that never came names no board and no
// generation. (A reply cut short, not none at all: the dialogue takes no
// --reply-timeout, and silence would cost the exchange's whole 30 s bound
// for the very same road.)
TEST_F(DialogueScan, UnansweredVersionRequestIdentifiesNothing) {
    TempDir work;
    const auto r =
        run_scan({{"/dev/ttyUSB0", {"--start", "monitor", "--fault-on", "B7:1=short=3", "--silent-from", "3"}}}, "\n\n\n\n\nn\n", work);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "\r/dev/ttyUSB0 Fetching chip version.\n"
                                "KV2/KV3 in boot-jump/monitor mode detected\n"
                                "\nDo you want to use /dev/ttyUSB0 (y/n default = y)"))
        << r.out << r.err;
    // The length set in the fault option shows up here: 3 bytes came where the loader needs 6. The
    // two lines together show that the failure was reported and not passed over.
    EXPECT_TRUE(contains(r.err, "Short reply from the ECU: 3 of 6 bytes.\nError: Problem with C_DEVICE_INFO\n")) << r.err;
    EXPECT_FALSE(contains(r.out, "hardware found")) << r.out;
    EXPECT_FALSE(contains(r.out, "KV3-type ECU detected")) << r.out;
}

TEST_F(DialogueScan, WrongUnitsAndNoUnitAtAll) {
    {
        // Leaving at the warning: no wait for Enter at the end, status 0.
        TempDir work;
        // Six Enters: three pauses, the debug level, yes to the scan, and yes to leaving at the
        // warning. /dev/ttyS3 is the eleventh path tried, so the expected text also covers ten
        // paths without a device.
        const auto r = run_scan({{"/dev/ttyS3", {"--start", "firmware", "--firmware", "kv2"}}}, "\n\n\n\n\n\n", work);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, trying({"/dev/ttyUSB0", "/dev/ttyS0", "/dev/ttyACM0", "/dev/ttyUSB1",
                                            "/dev/ttyS1", "/dev/ttyACM1", "/dev/ttyUSB2", "/dev/ttyS2",
                                            "/dev/ttyACM2", "/dev/ttyUSB3", "/dev/ttyS3"}) +
                                        "                             \r/dev/ttyS3 "
                                        "KV2/Nimlet-type ECU detected\n"
                                        "\nWARNING! Wrong ECU type! Found KV2 type ECU, running KV3 firmware "
                                        "loader!?\nDo you want to exit (y/n default = y)\n"
                                        "Wrote 0 bytes\n"))
            << r.out << r.err;
        EXPECT_FALSE(contains(r.out, "KV3-type ECU detected")) << r.out;
        const std::string end = "Wrote 0 bytes\nResult: ended - nothing was written\n";
        // Without this guard a shorter output would make the subtraction wrap around and substr
        // throw. The comparison after it looks at the very end of the output, so a further pause
        // for Enter would fail it.
        ASSERT_GE(r.out.size(), end.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end) << r.out;
    }
    {
        // Legacy firmware: leaving at its warning is a stop, status 1.
        TempDir work;
        // The same six answers as for the second-generation unit, but this exit counts as a stop:
        // status 1, a pause for Enter, and no line about bytes written.
        const auto r = run_scan({{"/dev/ttyUSB0", {"--start", "firmware", "--firmware", "iobx"}}}, "\n\n\n\n\n\n",
                                work);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.out, "\r/dev/ttyUSB0 KV2/R&T or similar detected\n"
                                    "\nWARNING! Wrong ECU type! Do you want to exit (y/n default = y)\n"
                                    "Press enter to continue..."))
            << r.out << r.err;
        EXPECT_FALSE(contains(r.out, "Wrote ")) << r.out;
    }
    {
        // Nothing anywhere: all 27 paths, then the help text. Probing again
        // starts over; the device menu's answers 1 and 2 name its two devices.
        TempDir work;
        // Three rounds in one run. The first scans and finds nothing, and an Enter asks for
        // another. The second declines the scan and answers 1, the third answers 2, and the last n
        // ends the run.
        const auto r = run_scan({}, "\n\n\n\n\n" "\n" "\n\n\n\nn\n1\n" "\n" "\n\n\n\nn\n2\n" "n\n", work);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> all;
        // The number is the outer loop, so USB, S and ACM with number 0 come before those with
        // number 1. Nine numbers times three prefixes give the 27 paths.
        for (int n = 0; n <= 8; ++n)
            for (const char* prefix : {"/dev/ttyUSB", "/dev/ttyS", "/dev/ttyACM"})
                all.push_back(prefix + std::to_string(n));
        EXPECT_TRUE(contains(r.out, "(y/n default y)\n" + trying(all) + "                             \r"
                                    "\n\nWARNING!!!\nNo valid ports or ECUs found."))
            << r.out << r.err;
        // The 27 paths of the scan plus one typed choice in each of the two later rounds.
        EXPECT_EQ(occurrences(r.out, "Trying: "), 29u);
        EXPECT_TRUE(contains(r.out, kDeviceMenu + "\rTrying: /dev/ttyS0 ..\n\nWARNING!!!")) << r.out;
        EXPECT_TRUE(contains(r.out, kDeviceMenu + "\rTrying: /dev/ttyUSB0 ..\n\nWARNING!!!")) << r.out;
        // Once per round, while the closing message below must come once, after the final no.
        EXPECT_EQ(occurrences(r.out, "Remove the fuse"), 3u);
        EXPECT_EQ(occurrences(r.out, "Without serial comms, loading cannot continue. Exiting.\n"), 1u) << r.out;
    }
}
