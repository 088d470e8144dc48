// kv3sim's command line: each option's effect, the presets, and refusals.
#include <gtest/gtest.h>

#include "sim/options.h"
#include "sim_rig.h"

using namespace kv3sim;
using simtest::Bytes;

namespace {

TEST(SimOptions, Defaults) {
    SimOptions o = simtest::options({});
    // The explicit length of 20 keeps the five NULs after the 15 visible characters; without it
    // the string would end at the first NUL.
    EXPECT_EQ(o.ecu.q_reply, std::string("KV3-format-1.00\0\0\0\0\0", 20));
    EXPECT_TRUE(o.ecu.new_serial);
    EXPECT_EQ(o.ecu.f_reply, "001");
    EXPECT_TRUE(o.ecu.boot_entry);
    EXPECT_EQ(o.ecu.monver, 0x0300);
    EXPECT_EQ(o.ecu.erase_1k, Erase1kMode::Supported);
    EXPECT_EQ(o.start, StartMode::Reset);
    EXPECT_EQ(o.baud, 0);
    EXPECT_EQ(o.line.silent_from, 0);
    EXPECT_EQ(o.line.cut_after, 0);
}

// The parser must take a value both joined, as in --link=/tmp/ecu, and as the next argument. Hex
// passes with or without 0x: --ports has it here, --poke does not.
TEST(SimOptions, Values) {
    SimOptions o = simtest::options({"--state", "s.bin", "--link=/tmp/ecu", "--transcript", "t.txt", "--baud",
                                     "115200", "--load", "old.s19", "--fill-page", "3=5A", "--fill-page", "31=00",
                                     "--ports", "0xA5", "--poke", "7FEFFE=C000", "--monver", "0x0385", "--jumper",
                                     "--erase-1k", "e1-after=7", "--erase-all-keeps-extra", "--slow-erase", "2500",
                                     "--reply-delay", "4", "--garble", "3", "--silent-from", "99", "--drop-rx", "5",
                                     "--drop-tx", "6", "--cut-after", "700", "--error-on", "C1:5=E5", "--error-on",
                                     "b6=ec", "--start", "monitor", "-v"});
    EXPECT_EQ(o.state_path, "s.bin");
    EXPECT_EQ(o.link_path, "/tmp/ecu");
    EXPECT_EQ(o.transcript_path, "t.txt");
    EXPECT_EQ(o.baud, 115200);
    EXPECT_EQ(o.load_path, "old.s19");
    // A repeated option adds an entry in command-line order. The ASSERT ends the test before a
    // short list could be indexed.
    ASSERT_EQ(o.fill_pages.size(), 2u);
    EXPECT_EQ(o.fill_pages[0], (std::pair<int, uint8_t>(3, 0x5A)));
    // The page number is decimal while the fill value is hex, so 31 is not 0x31. It is also the
    // upper edge, as Refusals has 32 turned away.
    EXPECT_EQ(o.fill_pages[1], (std::pair<int, uint8_t>(31, 0x00)));
    EXPECT_EQ(o.ports, 0xA5);
    ASSERT_EQ(o.pokes.size(), 1u);
    EXPECT_EQ(o.pokes[0].address, 0x7FEFFEu);
    // The digits are split into pairs in the order written, C000 giving C0 then 00. An odd count
    // such as C0F is refused.
    EXPECT_EQ(o.pokes[0].bytes, (Bytes{0xC0, 0x00}));
    EXPECT_EQ(o.ecu.monver, 0x0385);
    EXPECT_TRUE(o.ecu.jumper);
    EXPECT_EQ(o.ecu.erase_1k, Erase1kMode::E1After);
    EXPECT_EQ(o.ecu.erase_1k_limit, 7);
    EXPECT_TRUE(o.ecu.erase_all_keeps_extra);
    EXPECT_EQ(o.ecu.slow_erase_ms, 2500);
    EXPECT_EQ(o.ecu.reply_delay_ms, 4);
    EXPECT_EQ(o.line.garble, std::set<long>{3});
    EXPECT_EQ(o.line.silent_from, 99);
    EXPECT_EQ(o.line.drop_rx, std::set<long>{5});
    EXPECT_EQ(o.line.drop_tx, std::set<long>{6});
    EXPECT_EQ(o.line.cut_after, 700);
    ASSERT_EQ(o.ecu.error_on.size(), 2u);
    EXPECT_EQ(o.ecu.error_on[0].command, 0xC1);
    EXPECT_EQ(o.ecu.error_on[0].occurrence, 5);
    EXPECT_EQ(o.ecu.error_on[0].code, 0xE5);
    // Lower-case hex is taken too. With no count the occurrence is 0, which cannot be asked for
    // directly because C1:0=E5 is refused, so 0 can only mean that no number was given.
    EXPECT_EQ(o.ecu.error_on[1].command, 0xB6);
    EXPECT_EQ(o.ecu.error_on[1].occurrence, 0);
    EXPECT_EQ(o.ecu.error_on[1].code, 0xEC);
    EXPECT_EQ(o.start, StartMode::Monitor);
    EXPECT_TRUE(o.verbose);
}

// The firmware kind sets defaults and the more specific options win over them: iobx with --serial
// new answers 001 while its boot entry stays off. --format wins even when --firmware comes after
// it, so the parser cannot simply let the last option decide.
TEST(SimOptions, FirmwareKindsAndSerial) {
    struct Case {
        std::vector<std::string> args;
        const char* q_start;
        bool new_serial;
        const char* f_reply;
        bool boot_entry;
    } cases[] = {
        {{"--firmware", "kv2"}, "KV2Pl", true, "001", true},
        {{"--firmware", "trans", "--serial", "old"}, "Trans", false, "000", true},
        {{"--firmware", "kvii"}, "KVII", false, "", false},
        {{"--firmware", "iobx", "--serial", "new"}, "IOBX", true, "001", false},
        {{"--serial-reply", "00A"}, "KV3", true, "00A", true},
        {{"--serial", "old", "--serial-reply", "none", "--no-boot-entry"}, "KV3", false, "", false},
        {{"--format", "XYZ.1", "--firmware", "kv2"}, "XYZ.1", true, "001", true},
    };
    for (const Case& c : cases) {
        SimOptions o = simtest::options(c.args);
        std::string where = ::testing::PrintToString(c.args);
        EXPECT_EQ(o.ecu.q_reply.size(), 20u) << where;
        // Searching with rfind from position 0 can match only at the very start, which makes this
        // a prefix test.
        EXPECT_EQ(o.ecu.q_reply.rfind(c.q_start, 0), 0u) << where;
        EXPECT_EQ(o.ecu.new_serial, c.new_serial) << where;
        EXPECT_EQ(o.ecu.f_reply, c.f_reply) << where;
        EXPECT_EQ(o.ecu.boot_entry, c.boot_entry) << where;
    }
    // A format longer than the reply is cut to 20 bytes.
    EXPECT_EQ(simtest::options({"--format", "0123456789012345678901234"}).ecu.q_reply, "01234567890123456789");
}

TEST(SimOptions, Refusals) {
    // Each list is a whole command line with one mistake. Several sit just past an edge: latency 0
    // and 256, page 32, and monver 10000, which is hex and needs more than 16 bits.
    std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--state"},
        {"--baud", "fast"},
        {"--latency", "0"},
        {"--latency", "256"},
        {"--fill-page", "32=00"},
        {"--fill-page", "3"},
        {"--ports", "100"},
        {"--poke", "7FEFFE=C0F"},
        {"--monver", "10000"},
        {"--firmware", "kv4"},
        {"--serial", "fast"},
        {"--serial-reply", "001001001"},
        {"--erase-1k", "sometimes"},
        {"--erase-1k", "e1-after=x"},
        {"--garble", "0"},
        {"--cut-after", "-1"},
        {"--error-on", "C1"},
        {"--error-on", "C1:0=E5"},
        {"--error-on", "C1=E5E5"},
        {"--start", "later"},
        {"--stuck-sector", "6FFFFF"},  // not program flash
        {"file.s19"},
    };
    for (const auto& args : cases) {
        // Fresh options and error text keep one case from leaking into the next. parse_options is
        // called directly because simtest::options counts a refusal as a test failure.
        SimOptions o;
        std::string error;
        EXPECT_FALSE(parse_options(args, o, error)) << ::testing::PrintToString(args);
        EXPECT_FALSE(error.empty()) << ::testing::PrintToString(args);
    }
}

// This list is kept by hand, so a new option must be added here too or its absence from the help
// goes unnoticed.
TEST(SimOptions, HelpNamesEveryOption) {
    std::string help = usage_text();
    for (const char* name :
         {"--link", "--state", "--transcript", "--baud", "--verbose", "--help", "--load", "--fill-page", "--ports",
          "--poke", "--start", "--firmware", "--format", "--serial", "--serial-reply", "--no-boot-entry", "--jumper",
          "--monver", "--erase-1k", "--erase-all-keeps-extra", "--garble", "--silent", "--silent-from",
          "--error-on", "--drop-rx", "--drop-tx", "--cut-after", "--slow-erase", "--reply-delay", "--latency",
          "--stuck-sector"})
        EXPECT_NE(help.find(name), std::string::npos) << name;
    // Every line fits a terminal.
    size_t start = 0;
    while (start < help.size()) {
        size_t end = help.find('\n', start);
        // A last line without a newline ends at the text size, and start then moves past it and
        // stops the loop. A text of "ab", newline, "cd" is measured as 0 to 2 and 3 to 5.
        if (end == std::string::npos) end = help.size();
        EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
        start = end + 1;
    }
}

}  // namespace
