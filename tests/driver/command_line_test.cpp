// The command line: each option's effect and message, option order, and the
// real binary's usage text and exit statuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/run_end.h"
#include "base/settings.h"
#include "driver/command_line.h"
#include "monitor/backup.h"
#include "monitor/write_blocks.h"
#include "driver/verify.h"
#include "support/process.h"

using namespace kv3;

namespace {

// What one call to parse_args left behind. A status of 0 or more comes from the RunEnd it threw,
// so a test tells "parsed and went on" (-1) from "ended the run with status 0", as -h does.
struct Parsed {
    int status = -1;  // -1: parse_args returned
    std::string out, err;
};

// The settings are globals, so one case would leak into the next without this. The values are the
// baseline the expectations count from: debug 1, preserve 3, bootmode 0. It leaves verify,
// no_verify, write_size, restore_selection and restore_file alone; tests that use those set and
// restore them themselves.
void reset_settings() {
    debug = 1;
    preserve = 3;
    bootmode = 0;
    interactive = 0;
    commport.clear();
    s19file.clear();
}

// Runs parse_args in this process on a command line built from args, with both output streams
// captured. It resets the settings before the call and not after, so the caller can check the
// globals once it returns.
Parsed parse(std::vector<std::string> args) {
    reset_settings();
    args.insert(args.begin(), "kv3loader");
    // The pointers lead into the strings of args, so args must not change from here on: an insert
    // could move the strings and leave argv dangling.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // argv ends in a null pointer as it does for main; the count passed below leaves it out.
    argv.push_back(nullptr);
    Parsed p;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        parse_args(static_cast<int>(argv.size() - 1), argv.data());
    } catch (const RunEnd& e) {
        // A RunEnd is how parse_args ends the run. Catching it here keeps the test process alive
        // and lets the captured output still be collected below.
        p.status = e.status;
    }
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

// Compared byte for byte, so a change to the printed help needs the same change here. The program
// name in the second line is argv[0]: parse() passes "kv3loader", and the test of the real binary
// puts its path in that place.
const char* const kUsage =
    "Usage:\n"
    "kv3loader [-j] [-f <s19file>] [-c <serial dev>] [-d <debug level>] [-n] [-s] [-t] [-h]\n"
    "-j: Specify if using jumperless flash\n"
    "-f: Specify file to upload\n"
    "-c: Specify the serial device\n"
    "-d: (or -v) Specify debug level (0-5)\n"
    "-n: Do not preserve sensors or tuning data over reflash\n"
    "-s: Do not preserve sensors over reflash\n"
    "-t: Do not preserve tuning data over reflash\n"
    "(Tuning data can only be preserved if the major serial version is the same.)\n"
    "-h: Display this help\n";

}  // namespace

TEST(ParseArgs, OptionsTable) {
    struct Case {
        std::vector<std::string> args;
        int debug, preserve, bootmode;
        std::string out, err;
    };
    // Options act in the order given. "-d 0 -n" prints nothing, since the level is already 0 when
    // -n is read, while "-n -d 0" still prints the -n line. preserve works as bits: from 3, -s
    // takes away 1 (leaving 2), -t takes away 2 (leaving 1), and both leave 0. -q sets it to 4,
    // which -s and -t do not touch but -n clears to 0.
    const std::vector<Case> cases = {
        {{"-j"}, 1, 3, 1, "", ""},
        {{"-n"}, 1, 0, 0, "Fresh flash, not preserving sensors, settings or ports\n", ""},
        {{"-d", "0", "-n"}, 0, 0, 0, "", ""},
        {{"-n", "-d", "0"}, 0, 0, 0, "Fresh flash, not preserving sensors, settings or ports\n", ""},
        {{"-d", "3"}, 3, 3, 0, "", "Enabled debug level 3\n"},
        {{"-v", "4"}, 4, 3, 0, "", "Enabled debug level 4\n"},
        {{"-d", "5"}, 5, 3, 0, "", "Enabled debug level 5\n"},
        {{"-v", "00"}, 0, 3, 0, "", ""},
        {{"-q"}, 1, 4, 1, "Super-quick reflash\n", ""},
        {{"-q", "-s", "-t"}, 1, 4, 1,
         "Super-quick reflash\nResetting sensors to standard\nResetting settings to standard\n", ""},
        {{"-q", "-n"}, 1, 0, 1, "Super-quick reflash\nFresh flash, not preserving sensors, settings or ports\n", ""},
        {{"-s", "-t"}, 1, 0, 0, "Resetting sensors to standard\nResetting settings to standard\n", ""},
        {{"-t"}, 1, 1, 0, "Resetting settings to standard\n", ""},
        {{"-s"}, 1, 2, 0, "Resetting sensors to standard\n", ""},
        {{"-d", "0", "-q", "-s"}, 0, 4, 1, "", ""},
        {{"-j", "-c", "/dev/ttyS1", "-f", "mytune.s19"}, 1, 3, 1, "", ""},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& a : c.args) name += a + " ";
        SCOPED_TRACE(name);
        Parsed p = parse(c.args);
        EXPECT_EQ(p.status, -1);
        EXPECT_EQ(debug, c.debug);
        EXPECT_EQ(preserve, c.preserve);
        EXPECT_EQ(bootmode, c.bootmode);
        EXPECT_EQ(p.out, c.out);
        EXPECT_EQ(p.err, c.err);
    }
}

TEST(ParseArgs, VerifyIsALongOptionThatChangesNothingElse) {
    // parse() does not reset verify, so it is cleared before the call, to show that the option set
    // it, and again at the end for later tests.
    verify = 0;
    Parsed p = parse({"-j", "--verify", "-f", "a.s19"});
    EXPECT_EQ(p.status, -1);
    EXPECT_EQ(verify, 1);
    EXPECT_EQ(bootmode, 1);
    EXPECT_EQ(preserve, 3);
    EXPECT_EQ(s19file, "a.s19");
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");
    verify = 0;
}

// The check is on by default where it is cheap; of --verify and --no-verify
// the last one given counts.
TEST(ParseArgs, NoVerifyAndVerifyTheLastOneCounts) {
    struct Case {
        std::vector<std::string> args;
        uint8_t verify, no_verify;
    };
    // Each option sets its own flag and clears the other, so the two are never both 1 here. With
    // neither given both stay 0, which keeps "not asked" apart from an explicit choice.
    for (const Case& c : {Case{{"-j"}, 0, 0}, Case{{"-j", "--no-verify"}, 0, 1},
                          Case{{"--verify", "--no-verify"}, 0, 1}, Case{{"--no-verify", "--verify"}, 1, 0}}) {
        verify = 0;
        no_verify = 0;
        Parsed p = parse(c.args);
        EXPECT_EQ(p.status, -1);
        EXPECT_EQ(verify, c.verify) << c.args.back();
        EXPECT_EQ(no_verify, c.no_verify) << c.args.back();
    }
    verify = 0;
    no_verify = 0;
}

// The argument strings belong to parse() and are gone when it returns, so these comparisons hold
// only if the globals keep copies of their own.
TEST(ParseArgs, PathsAreCopiedAndLaterOnesWin) {
    Parsed p = parse({"-f", "a.s19", "-c", "/dev/ttyS1", "-f", "b.s19"});
    EXPECT_EQ(p.status, -1);
    EXPECT_EQ(s19file, "b.s19");
    EXPECT_EQ(commport, "/dev/ttyS1");
}

TEST(ParseArgs, UnusableOptionsEndWithStatusOne) {
    // An unknown letter and an option whose argument is missing look the same to the program:
    // getopt returns '?' for both, hence the '?' in the expected line whatever was typed.
    for (std::vector<std::string> args : {std::vector<std::string>{"-x"}, {"-j", "-f"}, {"-d"}}) {
        Parsed p = parse(args);
        EXPECT_EQ(p.status, 1);
        // getopt's own diagnostic comes first, then ours with '?', then the usage text.
        const std::string ours = std::string("Unrecognized commandline flag -?\n") + kUsage;
        // Stops the test if the output is too short; the unsigned subtraction below would
        // otherwise wrap and substr would throw.
        ASSERT_GE(p.err.size(), ours.size());
        EXPECT_EQ(p.err.substr(p.err.size() - ours.size()), ours);
        EXPECT_GT(p.err.size(), ours.size()) << "getopt's diagnostic is missing";
    }
}

// A word that is not an option, or a level outside 0-5, ends the run: the
// line naming it, then the usage text, and nothing else on standard error.
TEST(ParseArgs, StrayArgumentsAndMalformedLevelsAreRefused) {
    // Both endings start with the quote that closes the word, so each case below spells out only
    // the beginning of its line and the word itself.
    const std::string kStray = "': the firmware file is given with -f, the device with -c\n";
    const std::string kLevel = "': give a number from 0 to 5\n";
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    // Only the first stray word is named (b.s19, not c.s19), and one before the options is refused
    // too. After "--" even -j is a plain word. A level must be digits from end to end, so a sign,
    // a trailing space, an empty string and a number too large for 64 bits are all refused. In the
    // last case the valid -d 2 has already taken effect and printed its line.
    const std::vector<Case> cases = {
        {{"firmware.s19"}, "Unexpected argument 'firmware.s19" + kStray},
        {{"-j", "-c", "DEV", "mytune.s19"}, "Unexpected argument 'mytune.s19" + kStray},
        {{"mytune.s19", "-j"}, "Unexpected argument 'mytune.s19" + kStray},
        {{"-f", "a.s19", "b.s19", "c.s19"}, "Unexpected argument 'b.s19" + kStray},
        {{"--", "-j"}, "Unexpected argument '-j" + kStray},
        {{""}, "Unexpected argument '" + kStray},
        {{"-"}, "Unexpected argument '-" + kStray},
        {{"-d", "abc"}, "Invalid debug level 'abc" + kLevel},
        {{"-d", "9"}, "Invalid debug level '9" + kLevel},
        {{"-v", "6"}, "Invalid debug level '6" + kLevel},
        {{"-d", "-2"}, "Invalid debug level '-2" + kLevel},
        {{"-d", "+3"}, "Invalid debug level '+3" + kLevel},
        {{"-d", "7z"}, "Invalid debug level '7z" + kLevel},
        {{"-d", "3 "}, "Invalid debug level '3 " + kLevel},
        {{"-d", ""}, "Invalid debug level '" + kLevel},
        {{"-d", "99999999999999999999"}, "Invalid debug level '99999999999999999999" + kLevel},
        {{"-d", "2", "-v", "x"}, "Enabled debug level 2\nInvalid debug level 'x" + kLevel},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& a : c.args) name += "[" + a + "] ";
        SCOPED_TRACE(name);
        Parsed p = parse(c.args);
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.err, c.first_line + kUsage);
        EXPECT_EQ(p.out, "");
    }
}

// Options before -h have acted and printed by the time it ends the run. The usage text goes to
// standard error even though the status is 0.
TEST(ParseArgs, HelpAfterOtherOptionsKeepsTheirEffects) {
    Parsed p = parse({"-n", "-d", "2", "-h", "-j"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(preserve, 0);
    EXPECT_EQ(debug, 2);
    EXPECT_EQ(bootmode, 0) << "options after -h are not reached";
    EXPECT_EQ(p.out, "Fresh flash, not preserving sensors, settings or ports\n");
    EXPECT_EQ(p.err, std::string("Enabled debug level 2\n") + kUsage);
}

TEST(Binary, HelpPrintsUsageAndExitsZero) {
    auto r = kv3test::run_process(KV3LOADER_PATH, {"-h"});
    EXPECT_EQ(r.status, 0);
    std::string expected = kUsage;
    // The 9 is the length of "kv3loader", which occurs once in the text; the binary prints the
    // path it was started with instead.
    expected.replace(expected.find("kv3loader"), 9, KV3LOADER_PATH);
    EXPECT_EQ(r.err, expected);
    // rfind with position 0 can match only at the very start, so this is a "begins with" check.
    EXPECT_EQ(r.out.rfind("Kavrel-3 Firmware Loader 3.46 2017-05-14\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("Result:"), std::string::npos) << "no run took place: " << r.out;
}

// The default firmware file is there, but the run never reaches it: the stray
// word ends the run before any file or device is opened.
TEST(Binary, StrayArgumentEndsTheRunBeforeAnythingIsOpened) {
    // mkdtemp writes the folder's name over the X's, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/kv3args.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program starts. The device path passed below is never created.
    std::ofstream(dir + "/kv3.s19") << "S9030000FC\n";
    auto r = kv3test::run_process(KV3LOADER_PATH, {"-j", "-c", dir + "/tty", "mytune.s19"}, "", 60, dir);
    // Removed before the checks, so nothing is left behind when one fails; they need only the
    // output held in r.
    std::filesystem::remove_all(dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Unexpected argument 'mytune.s19': the firmware file is given with -f, the device with -c\n"
                          "Usage:\n",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(r.out.find("Trying"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Wrote"), std::string::npos) << r.out;
}

// Level 0 does not silence errors. The text is searched for, not compared whole, because getopt
// puts the program's path in front of its message. The result line must be the very last thing on
// standard error.
TEST(Binary, UnknownOptionExitsOne) {
    auto r = kv3test::run_process(KV3LOADER_PATH, {"-d", "0", "-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("invalid option -- 'x'\nUnrecognized commandline flag -?\nUsage:\n"),
              std::string::npos)
        << r.err;
    const std::string last = "\nResult: FAILED - stopped during the command line (status 1)\n";
    ASSERT_GE(r.err.size(), last.size());
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
}

TEST(ParseArgs, WriteSizeTakesSixteenTo256OrRecords) {
    // Both ends of the range are accepted, and 100 shows that the size need not be a power of two.
    for (const char* n : {"16", "256", "100"}) {
        const Parsed p = parse({"--write-size", n});
        EXPECT_EQ(p.status, -1) << n;
        EXPECT_EQ(write_size, std::stoi(n));
        EXPECT_EQ(p.err, "");
    }
    // The records as they stand, said in a word: not left to the line.
    const Parsed records = parse({"--write-size", "records"});
    EXPECT_EQ(records.status, -1);
    EXPECT_EQ(write_size, WRITE_SIZE_RECORDS);
    EXPECT_EQ(records.err, "");
    for (const char* n : {"15", "257", "0", "-32", "64k", " 64", "", "record", "Records"}) {
        // parse() leaves write_size as it was, so it is zeroed here; the check for 0 below then
        // shows that a refused value was not stored.
        write_size = 0;
        const Parsed p = parse({"-f", "x.s19", "--write-size", n});
        EXPECT_EQ(p.status, 1) << n;
        EXPECT_EQ(p.err, std::string("Bad value for --write-size: '") + n + "' (16 to 256 bytes, or records)\n" + kUsage) << n;
        EXPECT_EQ(write_size, 0) << n;
    }
    write_size = 0;
}

// --pages names pages 0-30 and the port states, for a restore only.
TEST(ParseArgs, PagesTakesDataPagesAndPortsForARestore) {
    // Page n is bit n of pages: "9,12" gives 0x200 | 0x1000 = 0x1200, and page 30 is the highest.
    // The ports have a flag of their own, so "ports" alone leaves pages at 0.
    const struct {
        const char* list;
        uint32_t pages;
        bool ports;
    } good[] = {{"9,12", (1u << 9) | (1u << 12), false}, {"0", 1u, false}, {"30,ports", 1u << 30, true}, {"ports", 0, true}};
    for (const auto& g : good) {
        restore_selection = RestoreSelection();
        const Parsed p = parse({"--restore", "b.s19", "--pages", g.list});
        EXPECT_EQ(p.status, -1) << g.list << p.err;
        EXPECT_TRUE(restore_selection.given) << g.list;
        EXPECT_EQ(restore_selection.pages, g.pages) << g.list;
        EXPECT_EQ(restore_selection.ports, g.ports) << g.list;
        EXPECT_EQ(restore_selection.list, g.list);
    }
    // One past the last page, a negative number, an empty entry after a comma, an empty list, a
    // word, a wrong separator and trailing text: each refuses the whole list.
    for (const char* bad : {"31", "-1", "9,", "", "nine", "9;12", "12x"}) {
        restore_selection = RestoreSelection();
        const Parsed p = parse({"--restore", "b.s19", "--pages", bad});
        EXPECT_EQ(p.status, 1) << bad;
        EXPECT_EQ(p.err.rfind("--pages takes data page numbers from 0 to 30 and \"ports\", separated by commas: ", 0), 0u)
            << p.err;
        EXPECT_FALSE(restore_selection.given) << bad;
    }
    // The calls above gave --restore. Both globals are cleared so that the next call really has
    // --pages without it.
    restore_selection = RestoreSelection();
    restore_file.clear();
    const Parsed alone = parse({"--pages", "9"});
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.err.find("--pages goes with --restore"), 0u) << alone.err;
    restore_selection = RestoreSelection();
    restore_file.clear();
}
