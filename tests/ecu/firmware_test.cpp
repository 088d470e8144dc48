// Requests to running firmware, byte for byte against a scripted peer: the
// data-format comparison, the serial-format loop, the monitor warning, the
// boot-entry phrase and the 'k' request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <poll.h>
#include <string>
#include <vector>

#include "base/settings.h"
#include "ecu/boot_phrase.h"
#include "ecu/firmware.h"
#include "image/srecord.h"
#include "serial/packet.h"
#include "serial/port.h"
#include "serial/exchange.h"
#include "support/frame_build.h"
#include "support/loader_fixture.h"
#include "support/recording_peer.h"

using namespace kv3;
using namespace kv3test;

namespace {

// Brings a byte string to exactly n bytes: a shorter one gets zeros at the end, a longer one loses
// its tail. "ABC" with n = 20 becomes those three letters and 17 zeros.
Bytes padded(const Bytes& b, size_t n) {
    Bytes out = b;
    out.resize(n, 0x00);
    return out;
}

// Clears the whole array before copying, so a short text leaves no letters of the previous row
// behind it. The copy is limited to the array's size.
void set_s19format(const Bytes& text) {
    std::memset(s19format, 0, sizeof s19format);
    std::memcpy(s19format, text.data(), std::min(text.size(), sizeof s19format));
}

// Gives each test the same start for the globals that fetch_format works on: no match, old serial
// format and a file format of "ABC". Tests that need other values set them after this.
class Firmware : public kv3test::LoaderFixture {
protected:
    void SetUp() override {
        LoaderFixture::SetUp();
        match = 0;
        ns = 0;
        // The filler is deliberately not zero: a terminator found in xepformat later must have
        // been written by the code under test, not left over from the set-up.
        std::memset(xepformat, 0x55, sizeof xepformat);
        set_s19format(bytes("ABC"));
    }
};

// One step of the peer's script: after one request byte it sends the reply. The 'Q' answer is
// padded to its full 20 bytes, so a short text arrives with zeros behind it.
PeerStep q_reply(const Bytes& text) { return {1, padded(text, 20)}; }
// The 'F' answer goes out exactly as given, with no padding; an empty string makes the peer stay
// silent for that request.
PeerStep f_reply(const std::string& r) { return {1, bytes(r)}; }

// ---- data format ----------------------------------------------------------

TEST_F(Firmware, DataFormatIsComparedUpToTheEcusFirstDot) {
    struct Case {
        Bytes ecu;      // the 20-byte reply to 'Q' (zero-padded)
        Bytes file;     // s19format
        int match;
        Bytes cut;      // xepformat afterwards, up to its first zero
    };
    // Twenty letters and no dot, so the reply has no room for a terminator. The last byte, 'T',
    // gives way to a zero and the first 19 letters are what is compared.
    const Bytes no_dot = bytes("ABCDEFGHIJKLMNOPQRST");
    Bytes late_zero = bytes("ABCDEFGHIJKLMNOPQR");
    late_zero.push_back(0x00);
    late_zero.push_back('Z');  // byte 19 is replaced, never compared
    // In the first row the dot is at index 3, so three bytes are compared and xepformat is cut to
    // "ABC"; the file's extra "DEF" in the third row therefore does no harm. A dot at index 0, as
    // in the last row, leaves nothing to compare, and that counts as a match even against "XYZ".
    const std::vector<Case> cases = {
        {bytes("ABC.5"), bytes("ABC"), 1, bytes("ABC")},
        {bytes("ABC.5"), bytes("ABD"), 0, bytes("ABC")},
        {bytes("ABC.5"), bytes("ABCDEF"), 1, bytes("ABC")},
        // Without a dot the zero bytes after the text are compared too.
        {bytes("ABC"), bytes("ABCD"), 0, bytes("ABC")},
        {bytes("ABC"), bytes("ABC"), 1, bytes("ABC")},
        {no_dot, bytes("ABCDEFGHIJKLMNOPQRS"), 1, bytes("ABCDEFGHIJKLMNOPQRS")},
        {no_dot, bytes("ABCDEFGHIJKLMNOPQRx"), 0, bytes("ABCDEFGHIJKLMNOPQRS")},
        {late_zero, bytes("ABCDEFGHIJKLMNOPQR"), 1, bytes("ABCDEFGHIJKLMNOPQR")},
        {bytes(".ABC"), bytes("XYZ"), 1, bytes("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ecu.begin(), c.ecu.end()) + " vs " +
                     std::string(c.file.begin(), c.file.end()));
        set_s19format(c.file);
        // Starts from the opposite of the expected result, so a call that leaves match untouched
        // fails the row.
        match = c.match ? 0 : 1;
        // The serial-format reply is needed in mismatching rows as well: fetch_format goes on to
        // 'F' whatever the comparison gave, as the "QF" check below confirms.
        RecordingPeer peer({q_reply(c.ecu), f_reply("001")});
        LoaderOnPeer on(peer);
        const Outcome o = run_captured(fetch_format);
        // A status of -1 means that the call returned normally; a run that ends itself gives its
        // exit status instead.
        EXPECT_EQ(o.status, -1);
        EXPECT_EQ(match, c.match);
        EXPECT_EQ(std::string(xepformat), std::string(c.cut.begin(), c.cut.end()));
        // Holds even where the text was cut much earlier, because the last byte is replaced
        // whether or not the reply has a dot.
        EXPECT_EQ(xepformat[19], '\0');
        EXPECT_EQ(peer.received(), bytes("QF"));
    }
}

TEST_F(Firmware, DataFormatTraceAtDebugThree) {
    debug = 3;
    RecordingPeer peer({q_reply(bytes("ABD.7")), f_reply("000")});
    LoaderOnPeer on(peer);
    const Outcome o = run_captured(fetch_format);
    EXPECT_TRUE(Contains(o.out, "Fetching format\n"));
    // The unit's text is shown already cut at its dot: 'ABD', not 'ABD.7'.
    EXPECT_TRUE(Contains(o.out, "Data format string found in s19   = 'ABC'\n"
                                 "Data format string found in KV3 = 'ABD'\n"
                                 "Does not match\n"));
    EXPECT_EQ(match, 0);
}

TEST_F(Firmware, NoFormatTextsAtDebugZero) {
    debug = 0;
    RecordingPeer peer({q_reply(bytes("ABC")), f_reply("001")});
    LoaderOnPeer on(peer);
    const Outcome o = run_captured(fetch_format);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    // Silence concerns the messages only: the "001" reply must still switch ns to the new format.
    EXPECT_EQ(ns, 1);
}

// ---- serial format --------------------------------------------------------

TEST_F(Firmware, SerialFormatReplies) {
    struct Case {
        std::vector<std::string> replies;  // one per 'F'; "" stays silent
        // Each row starts ns at the opposite of its expected value, so detection has to write it,
        // also when the answer is the old format.
        uint8_t start_ns;
        uint8_t ns;
        std::string out;  // after "Fetching format\n"
        std::string err;
    };
    const std::string check = "Checking serial format\n";
    // "000" and silence both mean the old format, while "001" and "00A" mean the new one. "010" is
    // garbled because its second character is not '0', and leads to another 'F'. The binary row
    // needs an explicit length of 3, since a plain literal would end at its first zero byte; it
    // shows that zero bytes do not pass for the character '0'.
    const std::vector<Case> cases = {
        {{"001"}, 0, 1, check + "New serial format >= 001 detected\n", ""},
        {{"00A"}, 0, 1, check + "New serial format >= 001 detected\n", ""},
        {{"000"}, 1, 0, check + "Old style serial detected\n", ""},
        {{""}, 1, 0, check + "No reply, assuming old style serial.\n", ""},
        {{"010", "001"}, 0, 1, check + check + "New serial format >= 001 detected\n",
         "Garbled reply, 0x30 31 30\n"},
        {{std::string("\x00\x00\x01", 3), "000"}, 1, 0, check + check + "Old style serial detected\n",
         "Garbled reply, 0x00 00 01\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        ns = c.start_ns;
        std::vector<PeerStep> script = {q_reply(bytes("ABC"))};
        for (const std::string& r : c.replies) script.push_back(f_reply(r));
        RecordingPeer peer(script);
        LoaderOnPeer on(peer);
        const Outcome o = run_captured(fetch_format);
        EXPECT_EQ(o.status, -1);
        EXPECT_EQ(ns, c.ns);
        // An exact comparison: at the fixture's debug level the data-format lines must not appear
        // between these texts.
        EXPECT_EQ(o.out, "Fetching format\n" + c.out);
        EXPECT_EQ(o.err, c.err);
        // One 'F' per scripted entry, the silent one included: silence settles the question at
        // once, and only a garbled reply is asked again.
        EXPECT_EQ(peer.received(), bytes("Q" + std::string(c.replies.size(), 'F')));
    }
}

// All attempts of one call share one second: a first reply that takes most
// of it leaves the next attempt too little time for a slow answer.
TEST_F(Firmware, SerialFormatAttemptsShareOneSecond) {
    // The garbled reply uses up about 600 ms and leaves some 400 ms of the second. The next answer
    // also takes 600 ms, so it comes too late and counts as no reply, although it says "001".
    RecordingPeer peer({q_reply(bytes("ABC")), {1, bytes("x9x"), 600}, {1, bytes("001"), 600}});
    LoaderOnPeer on(peer);
    const Outcome o = run_captured(fetch_format);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(ns, 0);
    EXPECT_EQ(o.err, "Garbled reply, 0x78 39 78\n");
    EXPECT_TRUE(Contains(o.out, "No reply, assuming old style serial.\n"));
}

TEST_F(Firmware, FourGarbledRepliesEndAnUnattendedRun) {
    // Four garbled replies use up the attempts. The good fifth one is there as a trap: a loop that
    // tried once more would succeed and fail the checks below.
    RecordingPeer peer({q_reply(bytes("ABC")), f_reply("010"), f_reply("010"), f_reply("010"),
                       f_reply("010"), f_reply("001")});
    LoaderOnPeer on(peer);
    StdinText in("");
    const Outcome o = run_captured(fetch_format);
    EXPECT_EQ(o.status, 1);
    std::string garbled;
    for (int i = 0; i < 4; ++i) garbled += "Garbled reply, 0x30 31 30\n";
    EXPECT_EQ(o.err, garbled + "Wasn't able to determine old or new serial. Aborting.");
    EXPECT_EQ(peer.received(), bytes("QFFFF"));
}

TEST_F(Firmware, FourGarbledRepliesAskAPersonAndStartAFreshCount) {
    interactive = 1;
    // The question follows the fourth garbled reply. Three more garbled ones fit into the new
    // count and "002" arrives on its fourth attempt, which makes 4 + 3 + 1 = 8 requests. Had the
    // count not started afresh, the question would come again.
    std::vector<PeerStep> script = {q_reply(bytes("ABC"))};
    for (int i = 0; i < 7; ++i) script.push_back(f_reply("0?0"));  // 4, the question, 3 more
    script.push_back(f_reply("002"));
    RecordingPeer peer(script);
    LoaderOnPeer on(peer);
    StdinText in("\n");
    const Outcome o = run_captured(fetch_format);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(ns, 1);
    const std::string question = "Wasn't able to determine old or new serial. Press enter to try again.\n";
    const size_t at = o.out.find(question);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(o.out.find(question, at + 1), std::string::npos) << "asked twice";
    // The question comes after the fourth attempt.
    std::string four;
    for (int i = 0; i < 4; ++i) four += "Checking serial format\n";
    EXPECT_EQ(o.out.substr(0, at), "Fetching format\n" + four);
    EXPECT_EQ(peer.received(), bytes("QFFFFFFFF"));
}

TEST_F(Firmware, GarbledRepliesWithInputEndedDoNotLoop) {
    interactive = 1;
    std::vector<PeerStep> script = {q_reply(bytes("ABC"))};
    // Eight garbled replies would be enough for two full rounds, so a loader that took ended input
    // for an Enter would show up as more than four requests.
    for (int i = 0; i < 8; ++i) script.push_back(f_reply("0?0"));
    RecordingPeer peer(script);
    LoaderOnPeer on(peer);
    StdinText in("");
    const Outcome o = run_captured(fetch_format);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Contains(o.out, "Press enter to try again.\n"));
    // The set-up's own message for ended input, not the unattended abort.
    std::string garbled;
    for (int i = 0; i < 4; ++i) garbled += "Garbled reply, 0x30 3f 30\n";
    EXPECT_EQ(o.err, garbled + "\nStandard input has ended: the set-up cannot go on. Exiting.\n");
    EXPECT_EQ(peer.wait_received(5), bytes("QFFFF"));
}

// ---- monitor warning ------------------------------------------------------

const char* const kMonitorWarning =
    "\nWARNING!\nI was not able to fetch the current firmware version because the CPU\n"
    "is already in boot-jumper/monitor mode.\n\n"
    "Perhaps the boot jumper is installed in error?\n"
    "Suggestion: abort now, power Kavrel off, then on and try again.\n\n"
    "Abort loading ? (y/n, default: y)? ";

TEST_F(Firmware, MonitorAnswerWarnsAndAsks) {
    struct Case {
        int interactive;
        std::string answer;
        int status;  // -1: goes on to the serial format
    };
    // Enter, "Y" and ended input all take the default and abort; "n" and also "x" go on. The
    // person's choice decides the course in both modes, but an abort gives status 0 when
    // interactive and 1 when unattended.
    const std::vector<Case> cases = {
        {1, "\n", 0},  {1, "Y\n", 0}, {1, "", 0},  {1, "n\n", -1}, {1, "x\n", -1},
        // Unattended, nothing has been flashed and the job is not done.
        {0, "\n", 1},  {0, "", 1},    {0, "n\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.interactive) + " '" + c.answer + "'");
        interactive = c.interactive;
        const Bytes triple = {0xE1, 0x00, 0x3E};
        // The 'F' reply is scripted for aborting rows too, but must stay unused there: the peer
        // may then have seen only 'Q'.
        RecordingPeer peer({q_reply(triple), f_reply("000")});
        LoaderOnPeer on(peer);
        StdinText in(c.answer);
        const Outcome o = run_captured(fetch_format);
        EXPECT_EQ(o.status, c.status);
        EXPECT_TRUE(Contains(o.out, std::string("Fetching format\n") + kMonitorWarning));
        if (c.status == -1) {
            EXPECT_TRUE(Contains(o.out, "Old style serial detected\n"));
            EXPECT_EQ(peer.received(), bytes("QF"));
        } else {
            EXPECT_EQ(peer.received(), bytes("Q"));
        }
    }
}

TEST_F(Firmware, FirmwareTextIsNoMonitorAnswer) {
    // A format string whose second byte is zero but third is not the prompt.
    const Bytes text = {'A', 0x00, 'B'};
    RecordingPeer peer({q_reply(text), f_reply("001")});
    LoaderOnPeer on(peer);
    // With no input to read, a warning raised by mistake would take the default answer and end the
    // run, so the -1 below would fail as well.
    StdinText in("");
    const Outcome o = run_captured(fetch_format);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.out.find("WARNING"), std::string::npos);
}

// ---- boot entry -----------------------------------------------------------

bool input_waiting(int fd) {
    // The zero timeout makes this a look at the present state, without waiting. A hang-up or error
    // on the descriptor also counts as waiting, since poll reports those unasked.
    struct pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

TEST_F(Firmware, OldSerialBootEntryIsTheRawPhrase) {
    debug = 3;
    // The old format sends the phrase without length or checksum, so the trace can show it as text
    // and the peer answers after exactly BOOT_PHRASE_LEN bytes.
    ns = 0;
    // The firmware's echo must not be left on the line for the monitor.
    RecordingPeer peer({{BOOT_PHRASE_LEN, bytes("echo")}});
    LoaderOnPeer on(peer);
    const Outcome o = run_captured(enter_boot_mode);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(peer.wait_received(BOOT_PHRASE_LEN), bytes(BOOT_PHRASE));
    EXPECT_EQ(o.out, std::string("Sending jumperless flash command\nTX: ") + BOOT_PHRASE + "\n");
    EXPECT_FALSE(input_waiting(peer.loader_fd()));
    EXPECT_EQ(ns, 0);
}

TEST_F(Firmware, NewSerialBootEntryIsAFramedPhrase) {
    debug = 3;
    ns = 1;
    RecordingPeer peer({{20, bytes("xx")}});
    LoaderOnPeer on(peer);
    const Outcome o = run_captured(enter_boot_mode);
    EXPECT_EQ(o.status, -1);

    // The frame puts two bytes before the payload and four after it, so 20 bytes here mean a
    // phrase of 14. The size is asserted first because the peer's script above relies on it.
    const Bytes frame = crc_frame(bytes(BOOT_PHRASE));
    ASSERT_EQ(frame.size(), 20u);
    EXPECT_EQ(peer.wait_received(20), frame);

    std::string trace = "TX:";
    char hex[8];
    for (uint8_t b : frame) {
        // Two lower-case digits with a leading space; with its terminator each piece takes four of
        // the eight bytes.
        std::snprintf(hex, sizeof hex, " %02x", b);
        trace += hex;
    }
    EXPECT_EQ(o.out, "Sending jumperless flash command\n" + trace + "\n");
    EXPECT_FALSE(input_waiting(peer.loader_fd()));
}

TEST_F(Firmware, BootEntryQuietBelowDebugThree) {
    debug = 1;
    ns = 1;
    // An empty script means no echo at all: the boot entry has to finish without one.
    RecordingPeer peer({});
    LoaderOnPeer on(peer);
    const Outcome o = run_captured(enter_boot_mode);
    EXPECT_EQ(o.out, "Sending jumperless flash command\n");
    EXPECT_EQ(peer.wait_received(20).size(), 20u);
}

TEST_F(Firmware, BootEntryWriteFailureStopsTheRun) {
    // Both forms of the phrase are tried, raw and framed, because each must report a failed write
    // in the same way.
    for (uint8_t serial : {0, 1}) {
        ns = serial;
        const Outcome o = run_captured([] {
            const int saved = commsfd;
            commsfd = -1;  // every write fails
            try {
                enter_boot_mode();
            } catch (...) {
                commsfd = saved;
                throw;
            }
            commsfd = saved;
        });
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err.rfind("Error: enter_boot_mode(): ", 0), 0u) << o.err;
        EXPECT_EQ(o.err.back(), '\n');
    }
}

// ---- 'k' request ----------------------------------------------------------

Bytes k_reply(uint8_t status, uint32_t sum) {
    // The sum goes out highest byte first, behind the status: 0x12345678 becomes 12 34 56 78, a
    // payload of five bytes.
    return crc_frame({status, static_cast<uint8_t>(sum >> 24), static_cast<uint8_t>(sum >> 16),
                      static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)});
}

TEST_F(Firmware, BlockCrcRequestFrame) {
    RecordingPeer peer({{13, k_reply(0x00, 0x12345678)}});
    LoaderOnPeer on(peer);
    int result = -1;
    const Outcome o = run_captured([&] { result = do_k(0x75, 0x00, 0x00); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(peer.received(), crc_frame({0x6B, 0x00, 0x75, 0x00, 0x00, 0x00, 0x08}));
    // g_buf still holds the reply's two leading bytes, so the status is at index 2 and the sum at
    // 3 to 6. Callers of do_k find the sum there after a result of 0.
    EXPECT_EQ(Bytes(g_buf + 3, g_buf + 7), (Bytes{0x12, 0x34, 0x56, 0x78}));
}

TEST_F(Firmware, BlockCrcRequestCarriesItsArgumentsAndReportsErrors) {
    RecordingPeer peer({{13, k_reply(0x81, 0)}});
    LoaderOnPeer on(peer);
    int result = -1;
    // Three different values, so that swapped or dropped arguments show in the frame; the request
    // above has two equal ones and could not tell.
    const Outcome o = run_captured([&] { result = do_k(0x7F, 0xC0, 0x30); });
    EXPECT_EQ(result, 1);
    const Bytes got = peer.received();
    ASSERT_EQ(got.size(), 13u);
    // The payload starts after the two leading bytes: the three arguments sit between the fixed 6B
    // 00 and the fixed 00 08.
    EXPECT_EQ(Bytes(got.begin() + 2, got.begin() + 9), (Bytes{0x6B, 0x00, 0x7F, 0xC0, 0x30, 0x00, 0x08}));
    EXPECT_TRUE(Contains(o.err, "Packet contains error code 0x81\n"));
}

}  // namespace
