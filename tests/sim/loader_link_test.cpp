// The loader's own framed-packet code against the virtual ECU: two independent
// implementations of the frame and its CRC must agree on the wire.
#include <gtest/gtest.h>

#include "serial/packet.h"
#include "serial/port.h"
#include "sim/simulator.h"
#include "sim_rig.h"
#include "support/sim_process.h"

namespace {

// Asks the simulated unit for block CRCs with the loader's own packet code, then recomputes each
// one from the simulator's flash. Answers are collected while the port is open and compared only
// after the unit's thread has stopped.
TEST(SimWithLoader, BlockCrcRequestsThroughTheLoadersPacketCode) {
    kv3sim::SimOptions o = simtest::options({"--start", "firmware"});
    o.pokes.push_back({0x7B4400, simtest::text("some firmware bytes in sector 0x7B4400")});
    kv3test::SimThread sim(o);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    ASSERT_EQ(kv3::open_comm_port(sim.device().c_str()), 1);

    struct Range {
        // A len of 0 asks for the full 0x10000 bytes, while off 0x44 and len 0x04 give 0x400 bytes
        // from 0x7B4400.
        uint8_t table, off, len;
        uint32_t start, length;
    } ranges[] = {{0x7B, 0x00, 0x00, 0x7B0000, 0x10000}, {0x7B, 0x44, 0x04, 0x7B4400, 0x400}};
    std::vector<uint32_t> answered;
    for (const Range& r : ranges) {
        const uint8_t payload[7] = {'k', 0x00, r.table, r.off, r.len, 0x00, 0x08};
        std::copy(payload, payload + 7, kv3::g_buf + 2);
        EXPECT_EQ(kv3::wrap_send_reply(7), 0);
        // The CRC arrives high byte first; the cast keeps a top byte of 0x80 or more from
        // overflowing int.
        answered.push_back(static_cast<uint32_t>(kv3::g_buf[3]) << 24 | kv3::g_buf[4] << 16 | kv3::g_buf[5] << 8 |
                           kv3::g_buf[6]);
    }
    kv3::close_comm_port();
    sim.stop();
    const std::vector<uint8_t>& flash = sim.simulator().memories().pflash();
    for (size_t i = 0; i < answered.size(); ++i)
        EXPECT_EQ(answered[i], kv3::Crc32_ComputeBuf(0, &flash[ranges[i].start - 0x700000], ranges[i].length)) << i;
}

}  // namespace
