// The running firmware: 'Q', 'F', framed 'M' and 'k', bad frames, and the
// boot-entry phrase in both serial kinds.
#include <gtest/gtest.h>

#include <cstring>

#include "ecu/boot_phrase.h"
#include "sim/ecu.h"
#include "sim_rig.h"

using namespace simtest;
using kv3sim::Mode;

namespace {

// Drives a simulated unit inside the test process: a test builds a Rig from simulator options,
// switches it on, sends request bytes and checks what send returns. A frame is a two-byte length,
// high byte first, the payload, and a four-byte CRC of the payload alone; an error frame carries
// one code byte as its payload. New serial takes 'M', 'k' and the boot phrase only in frames,
// while old serial ignores framing and looks for the phrase in the raw bytes. The phrase moves the
// unit from Mode::Firmware to Mode::Monitor, so tests of it check the mode as well as the reply.
Bytes error_frame(uint8_t code) { return framed({code}); }

Bytes phrase() { return Bytes(kv3::BOOT_PHRASE, kv3::BOOT_PHRASE + kv3::BOOT_PHRASE_LEN); }

// The 'k' request as the loader builds it: 'k', canid 0, table, offset/256,
// length/256, 0x00, 0x08.
Bytes k_request(uint8_t table, uint8_t off256, uint8_t len256) {
    // The table byte is the top byte of the flash address, and the next two count units of 256
    // bytes: 0x75, 0x40, 0x40 asks for 0x4000 bytes from 0x754000.
    return framed({'k', 0x00, table, off256, len256, 0x00, 0x08});
}

TEST(SimFirmware, QAnswersTwentyBytesForEachKind) {
    struct Case {
        const char* kind;
        const char* text;
    } cases[] = {
        {"kv3", "KV3-format-1.00"}, {"kv2", "KV2Plus-format-1.00"}, {"trans", "Trans-format-1.00"},
        {"kvii", "KVII-1.00"},      {"iobx", "IOBX-1.00"},
    };
    for (const Case& c : cases) {
        Rig rig({"--start", "firmware", "--firmware", c.kind});
        rig.on();
        Bytes want = text(c.text);
        // The reply has a fixed size, filled up with zeros: "KV2Plus-format-1.00" has 19
        // characters and gets one zero, "KVII-1.00" has 9 and gets eleven.
        want.resize(20, 0x00);
        EXPECT_EQ(rig.send({'Q'}), want) << c.kind;
    }
    Rig custom({"--start", "firmware", "--format", "ABC.5"});
    Bytes want = text("ABC.5");
    want.resize(20, 0x00);
    EXPECT_EQ(custom.on().send({'Q'}), want);
}

TEST(SimFirmware, GarbageAnswerFitsNothingTheLoaderKnows) {
    Rig rig({"--start", "firmware", "--firmware", "garbage"});
    Bytes q = rig.on().send({'Q'});
    ASSERT_EQ(q.size(), 20u);
    std::string s(q.begin(), q.end());
    for (const char* sig : {"KV3", "KV2Pl", "Trans", "KVII", "IOBX", "Q"}) EXPECT_NE(s.rfind(sig, 0), 0u) << sig;
    // The monitor's answer to a carriage return has this shape, as in E0 00 3E, so a garbage reply
    // must not be mistaken for a unit already in the monitor.
    bool triple_shape = q[0] >= 0xE0 && q[0] <= 0xEF && q[1] < 0x10 && q[2] == 0x3E;
    EXPECT_FALSE(triple_shape);
}

TEST(SimFirmware, SerialFormatReplies) {
    struct Case {
        std::vector<std::string> args;
        Bytes reply;
    } cases[] = {
        {{}, text("001")},
        {{"--serial", "old"}, text("000")},
        {{"--serial-reply", "010"}, text("010")},
        {{"--serial-reply", "none"}, {}},
        {{"--firmware", "kvii"}, {}},
        {{"--firmware", "iobx", "--serial-reply", "000"}, text("000")},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The common options go in front, so that each case lists only what differs and the first
        // case shows the default reply.
        args.insert(args.begin(), {"--start", "firmware"});
        Rig rig(args);
        EXPECT_EQ(rig.on().send({'F'}), c.reply) << ::testing::PrintToString(c.args);
    }
}

TEST(SimFirmware, FramedMonitorVersion) {
    Rig rig({"--start", "firmware", "--monver", "0390"});
    rig.on();
    // The request exactly as it goes over the line.
    Bytes request = hex("00 01 4D DA 6F D2 A0");
    ASSERT_EQ(request, framed({'M'}));
    Bytes reply = rig.send(request);
    // The payload is a zero status and the two version bytes given as 0390. The CRC starts at
    // index 2, past the length, which makes 2 + 3 + 4 = 9 bytes.
    Bytes want = hex("00 03 00 03 90");
    put32(want, zcrc(&want[2], 3));
    EXPECT_EQ(reply, want);
    ASSERT_EQ(reply.size(), 9u);
}

TEST(SimFirmware, BlockCrcIsZlibCrcOfTheFlashRange) {
    Rig rig({"--start", "firmware"});
    // Something other than erased flash, different in every byte position.
    for (uint32_t a = 0x750000; a < 0x760000; ++a) rig.mem.poke(a, static_cast<uint8_t>(a * 7 + (a >> 8)));
    for (uint32_t a = 0x7F0000; a < 0x7FF000; a += 3) rig.mem.poke(a, static_cast<uint8_t>(a >> 4));
    rig.on();
    // Index 0 of this vector is address 0x700000, hence the subtraction below. The expected CRC is
    // taken from the same memory the unit reads, after the pokes.
    const std::vector<uint8_t>& flash = rig.mem.pflash();
    struct Case {
        uint8_t table, off, len;
        uint32_t start, length;
    } cases[] = {
        {0x75, 0x00, 0x00, 0x750000, 0x10000},  // whole block: length byte 0 means 256 units
        {0x75, 0x40, 0x40, 0x754000, 0x4000},   // 16 KB piece
        {0x75, 0x44, 0x04, 0x754400, 0x400},    // 1 KB sector
        {0x7F, 0x00, 0xF0, 0x7F0000, 0xF000},   // last block without the monitor's 4 KB
        {0x7F, 0xC0, 0x30, 0x7FC000, 0x3000},   // last piece of it
        {0x70, 0x00, 0x00, 0x700000, 0x10000},  // erased block
    };
    for (const Case& c : cases) {
        Bytes reply = rig.send(k_request(c.table, c.off, c.len));
        ASSERT_EQ(reply.size(), 11u);
        // Two CRCs follow: first that of the flash range, which is part of the five-byte payload,
        // then the frame's own over the status and that result. Together 2 + 5 + 4 = 11 bytes.
        Bytes want = {0x00, 0x05, 0x00};
        put32(want, zcrc(&flash[c.start - 0x700000], c.length));
        put32(want, zcrc(&want[2], 5));
        EXPECT_EQ(reply, want) << std::hex << c.start;
    }
}

TEST(SimFirmware, BlockCrcOutsideFlashIsAnError) {
    Rig rig({"--start", "firmware"});
    rig.on();
    // In turn: a start above the flash, a start below it, and a range from 0x7FF000 that runs
    // 0x2000 bytes and so past the end. The last request names a range inside the flash but lacks
    // its two closing bytes, and gets the same code.
    for (Bytes request : {k_request(0x80, 0, 0), k_request(0x6F, 0, 4), k_request(0x7F, 0xF0, 0x20),
                          framed({'k', 0, 0x70, 0, 4})}) {
        Bytes reply = rig.send(request);
        // Unlike a one-byte error frame, this reply keeps the full length of a good one, with
        // zeros where the block CRC would be.
        Bytes want = {0x00, 0x05, kv3sim::FRAME_BAD_RANGE, 0, 0, 0, 0};
        put32(want, zcrc(&want[2], 5));
        EXPECT_EQ(reply, want) << ::testing::PrintToString(request);
    }
}

TEST(SimFirmware, BadFramesGetErrorFrames) {
    Rig rig({"--start", "firmware"});
    rig.on();
    Bytes bad_crc = framed({'M'});
    bad_crc.back() ^= 1;
    EXPECT_EQ(rig.send(bad_crc), error_frame(kv3sim::FRAME_BAD_CRC));
    // A bad length is answered after two bytes, without waiting for a payload or CRC. The limit is
    // 2054, so 0x0807 is the first length too long.
    EXPECT_EQ(rig.send(hex("00 00")), error_frame(kv3sim::FRAME_BAD_LENGTH));
    EXPECT_EQ(rig.send(hex("08 07")), error_frame(kv3sim::FRAME_BAD_LENGTH));  // 2055
    EXPECT_EQ(rig.send(framed({'Z', 1, 2})), error_frame(kv3sim::FRAME_UNKNOWN));
    // A carriage return (the monitor's wake-up) gets an error frame at once, whose
    // first three bytes the loader reads as 00 01 8x.
    Bytes cr = rig.send({0x0D});
    EXPECT_EQ(cr, error_frame(kv3sim::FRAME_STRAY_BYTE));
    EXPECT_EQ(Bytes(cr.begin(), cr.begin() + 3), hex("00 01 81"));
    // After all that the firmware still answers.
    EXPECT_EQ(rig.send(framed({'M'})).size(), 9u);
    EXPECT_EQ(rig.ecu->mode(), Mode::Firmware);
}

TEST(SimFirmware, LongestValidFrameIsTakenWhole) {
    Rig rig({"--start", "firmware"});
    rig.on();
    Bytes payload(2054, 'x');
    Bytes f = framed(payload);
    // The frame is 2060 bytes long and must stay unanswered until its last byte. FRAME_UNKNOWN
    // then shows that length and CRC were both accepted and only the command 'x' was refused.
    EXPECT_TRUE(rig.send(Bytes(f.begin(), f.end() - 1)).empty());
    EXPECT_EQ(rig.send({f.back()}), error_frame(kv3sim::FRAME_UNKNOWN));
}

TEST(SimFirmware, InjectedErrorStatusInFramedReplies) {
    // The keys are command bytes in hex, 6B for 'k' and 4D for 'M'. With ":2" only the second 'k'
    // reply gets status 9A; without a count the first 'M' reply is already changed.
    Rig rig({"--start", "firmware", "--error-on", "6B:2=9A", "--error-on", "4D=81"});
    rig.on();
    EXPECT_EQ(rig.send(k_request(0x70, 0, 4))[2], 0x00);
    Bytes second = rig.send(k_request(0x70, 0, 4));
    ASSERT_EQ(second.size(), 11u);
    EXPECT_EQ(second[2], 0x9A);
    // The frame CRC has to match the injected status, so that the loader sees a valid frame
    // reporting an error and not a damaged one.
    Bytes crc_ok(second.begin(), second.begin() + 7);
    put32(crc_ok, zcrc(&second[2], 5));
    EXPECT_EQ(second, crc_ok);
    EXPECT_EQ(rig.send(k_request(0x70, 0, 4))[2], 0x00);
    EXPECT_EQ(rig.send(framed({'M'}))[2], 0x81);
}

TEST(SimFirmware, PartialFrameIsDroppedWhenTheLineGoesQuiet) {
    Rig rig({"--start", "firmware"});
    rig.on();
    Bytes m = framed({'M'});
    EXPECT_TRUE(rig.send(Bytes(m.begin(), m.begin() + 4)).empty());
    EXPECT_TRUE(rig.ecu->has_partial_input());
    // The test calls idle itself in place of a real pause. Without the drop, the first three bytes
    // of the next request would be taken as the missing CRC bytes of this one.
    rig.ecu->idle();
    EXPECT_FALSE(rig.ecu->has_partial_input());
    EXPECT_EQ(rig.send(m).size(), 9u);
}

TEST(SimFirmware, OldSerialIgnoresFrames) {
    Rig rig({"--start", "firmware", "--serial", "old"});
    rig.on();
    EXPECT_TRUE(rig.send(framed({'M'})).empty());
    EXPECT_TRUE(rig.send(k_request(0x70, 0, 0)).empty());
    EXPECT_TRUE(rig.send({0x0D}).empty());
    EXPECT_EQ(rig.ecu->mode(), Mode::Firmware);
    EXPECT_EQ(rig.send({'F'}), text("000"));
    // A framed phrase still carries the phrase's bytes one after the other,
    // and this firmware, blind to the framing, finds them (the CRC bytes
    // after them then reach the monitor).
    rig.send(framed(phrase()));
    EXPECT_EQ(rig.ecu->mode(), Mode::Monitor);
}

TEST(SimFirmware, RawPhraseEntersTheMonitorOnOldSerial) {
    Rig rig({"--start", "firmware", "--serial", "old"});
    rig.on();
    // Noise first, and a '!' too many: the phrase is still found.
    Bytes in = text("x!");
    Bytes p = phrase();
    in.insert(in.end(), p.begin(), p.end());
    // All but the last byte must leave the mode alone; the switch comes with the final byte and
    // sends nothing. Only the carriage return afterwards brings the monitor's prompt.
    EXPECT_TRUE(rig.send(Bytes(in.begin(), in.end() - 1)).empty());
    EXPECT_EQ(rig.ecu->mode(), Mode::Firmware);
    EXPECT_TRUE(rig.send({in.back()}).empty());
    EXPECT_EQ(rig.ecu->mode(), Mode::Monitor);
    EXPECT_EQ(rig.send({0x0D}), hex("E0 00 3E"));
}

TEST(SimFirmware, QueriesBetweenPhraseBytesStillAnswer) {
    Rig rig({"--start", "firmware", "--serial", "old"});
    rig.on();
    Bytes p = phrase();
    EXPECT_TRUE(rig.send(Bytes(p.begin(), p.begin() + 5)).empty());
    // The query is answered in the middle of the phrase but also counts as a byte of the stream,
    // so the nine bytes after it no longer complete the match. A whole phrase sent later still
    // works.
    EXPECT_EQ(rig.send({'F'}), text("000"));
    EXPECT_TRUE(rig.send(Bytes(p.begin() + 5, p.end())).empty());
    EXPECT_EQ(rig.ecu->mode(), Mode::Firmware);  // the phrase was broken up
    rig.send(p);
    EXPECT_EQ(rig.ecu->mode(), Mode::Monitor);
}

TEST(SimFirmware, FramedPhraseEntersTheMonitorOnNewSerial) {
    Rig rig({"--start", "firmware"});
    rig.on();
    Bytes f = framed(phrase());
    // Two length bytes, 14 phrase bytes and four CRC bytes.
    ASSERT_EQ(f.size(), 20u);
    // One byte at a time, as the loader sends it; nothing comes back.
    for (uint8_t b : f) EXPECT_TRUE(rig.send({b}).empty());
    EXPECT_EQ(rig.ecu->mode(), Mode::Monitor);
    EXPECT_EQ(rig.send({0x0D}), hex("E0 00 3E"));
}

TEST(SimFirmware, NewSerialDoesNotTakeTheRawPhrase) {
    Rig rig({"--start", "firmware"});
    rig.on();
    // Each of the 14 bytes draws its own error frame of 2 + 1 + 4 = 7 bytes, 98 in all.
    Bytes out = rig.send(phrase());
    EXPECT_EQ(rig.ecu->mode(), Mode::Firmware);
    // Every byte of it is a stray byte to this firmware.
    EXPECT_EQ(out.size(), 14u * 7u);
}

TEST(SimFirmware, PhraseIgnoredWithoutBootEntry) {
    for (auto args : {std::vector<std::string>{"--serial", "old", "--no-boot-entry"},
                      std::vector<std::string>{"--firmware", "kvii"}}) {
        args.insert(args.begin(), {"--start", "firmware"});
        Rig rig(args);
        rig.on();
        EXPECT_TRUE(rig.send(phrase()).empty());
        EXPECT_EQ(rig.ecu->mode(), Mode::Firmware);
    }
    // New serial checks the frame before its content, so here the refused phrase is answered as an
    // unknown command, where the raw phrase above met silence.
    Rig framed_rig({"--start", "firmware", "--no-boot-entry"});
    framed_rig.on();
    EXPECT_EQ(framed_rig.send(framed(phrase())), error_frame(kv3sim::FRAME_UNKNOWN));
    EXPECT_EQ(framed_rig.ecu->mode(), Mode::Firmware);
}

}  // namespace
