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

// Faults struck by one command: the reply cut or garbled, a unit gone for
// good, a power cut after which it comes back in its monitor, a cut link, a
// write acknowledged and not stored.
TEST(SimLine, FaultsOnChosenCommands) {
    {
        LineRig rig({"--start", "monitor", "--fault-on", "0D:2=short=1", "--fault-on", "0D:3=garble"});
        EXPECT_EQ(rig.send({0x0D}), OK);
        EXPECT_EQ(rig.send({0x0D}), hex("E0"));
        EXPECT_EQ(rig.send({0x0D}), GARBLED_OK);
        EXPECT_EQ(rig.send({0x0D}), OK);
    }
    {
        LineRig rig({"--start", "monitor", "--fault-on", "C2:1=silent"});
        EXPECT_EQ(rig.send({0xC2}), Bytes{});
        EXPECT_EQ(rig.send({0x0D}), Bytes{}) << "dead for good";
    }
    {
        // The block in flight is not written; after the pause the unit answers
        // again from its monitor, holding what was written before.
        LineRig rig({"--start", "monitor", "--fault-on", "C1:2=die=0"});
        EXPECT_EQ(rig.send(hex("C1 10 00 00 00 12")), OK);
        EXPECT_EQ(rig.send(hex("C1 10 00 10 00 34")), Bytes{});
        EXPECT_EQ(rig.send({0x0D}), OK);
        EXPECT_EQ(rig.mem.read(0x100000), 0x12);
        EXPECT_EQ(rig.mem.read(0x100010), 0xFF);
    }
    {
        LineRig rig({"--start", "monitor", "--fault-on", "B6=cut"});
        EXPECT_EQ(rig.send({0xB6}), Bytes{});
        EXPECT_TRUE(rig.line->cut());
    }
    {
        LineRig rig({"--start", "monitor", "--fault-on", "C1:2=unstored"});
        EXPECT_EQ(rig.send(hex("C1 10 00 00 00 12")), OK);
        EXPECT_EQ(rig.send(hex("C1 10 00 10 00 34")), OK);
        EXPECT_EQ(rig.send(hex("C1 10 00 20 00 56")), OK);
        EXPECT_EQ(rig.mem.read(0x100000), 0x12);
        EXPECT_EQ(rig.mem.read(0x100010), 0xFF) << "acknowledged, never stored";
        EXPECT_EQ(rig.mem.read(0x100020), 0x56);
    }
}
