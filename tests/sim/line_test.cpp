// Faults of the line: garbled replies, lost bytes, silence and a cut link.
#include <gtest/gtest.h>

#include "sim/line.h"
#include "sim_rig.h"

using namespace simtest;

namespace {

struct LineRig : Rig {
    std::unique_ptr<kv3sim::Line> line;
    explicit LineRig(const std::vector<std::string>& args) : Rig(args) {
        on();
        line = std::make_unique<kv3sim::Line>(*ecu, opt.line);
    }
    Bytes send(const Bytes& in) {
        Bytes out;
        for (auto& r : line->receive(in)) out.insert(out.end(), r.bytes.begin(), r.bytes.end());
        return out;
    }
};

const Bytes OK = hex("E0 00 3E");
const Bytes GARBLED_OK = hex("1F FF C1");

TEST(SimLine, GarblesTheChosenReplies) {
    LineRig rig({"--garble", "2", "--garble", "4"});
    EXPECT_EQ(rig.send({0x0D}), OK);
    EXPECT_EQ(rig.send({0x0D}), GARBLED_OK);
    // Two replies from one read are still counted one by one.
    auto replies = rig.line->receive({0x0D, 0x0D});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].bytes, OK);
    EXPECT_EQ(replies[1].bytes, GARBLED_OK);
    EXPECT_EQ(rig.send({0x0D}), OK);
}

TEST(SimLine, LostBytes) {
    LineRig rig({"--start", "firmware", "--drop-rx", "2", "--drop-tx", "2"});
    EXPECT_EQ(rig.send({'F'}), text("01"));  // second byte sent is lost
    EXPECT_TRUE(rig.send({'Q'}).empty());   // second byte received is lost
    EXPECT_EQ(rig.send({'F'}), text("001"));
    EXPECT_EQ(rig.line->received(), 3);
}

TEST(SimLine, LostByteInsideACommandShiftsWhatFollows) {
    // The monitor takes the next command's byte as the missing data byte.
    LineRig rig({"--drop-rx", "6"});
    EXPECT_TRUE(rig.send(hex("C1 7A 00 00 01 11 22")).empty());
    EXPECT_EQ(rig.send({0x0D}), OK);
    EXPECT_EQ(rig.read_mem(0x7A0000, 2), hex("22 0D"));
}

TEST(SimLine, Silence) {
    LineRig dead({"--silent"});
    EXPECT_TRUE(dead.send({0x0D, 0xC2, 0xB7}).empty());
    // From byte 3 on the unit neither answers nor acts.
    LineRig later({"--silent-from", "3"});
    Bytes two_ok = OK;
    two_ok.insert(two_ok.end(), OK.begin(), OK.end());
    EXPECT_EQ(later.send({0x0D, 0x0D, 0x0D}), two_ok);
    EXPECT_TRUE(later.send(hex("C1 7A 00 00 00 11")).empty());
    EXPECT_EQ(later.read_mem(0x7A0000, 1), hex("FF"));
}

TEST(SimLine, CutAfterSomeBytes) {
    LineRig rig({"--cut-after", "2"});
    auto replies = rig.line->receive({0x0D, 0x0D, 0x0D});
    EXPECT_EQ(replies.size(), 2u);  // the reply to the last byte taken still goes out
    EXPECT_TRUE(rig.line->cut());
    EXPECT_TRUE(rig.send({0x0D}).empty());
    EXPECT_EQ(rig.line->received(), 2);
}

}  // namespace
