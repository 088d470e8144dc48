// Identification against the virtual ECU: the loader's probes, its framed
// version request and the monitor's device information, each answered by an
// independent implementation of the unit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/settings.h"
#include "ecu/identify.h"
#include "monitor/link.h"
#include "serial/port.h"
#include "sim/options.h"
#include "support/capture.h"
#include "support/loader_fixture.h"
#include "support/sim_process.h"

using namespace kv3;
using kv3test::capture;

namespace {

kv3sim::SimOptions sim_options(const std::vector<std::string>& args) {
    kv3sim::SimOptions o;
    std::string error;
    // A bad option is reported here but does not stop the test, because the fatal ASSERT forms
    // cannot be used in a function that returns a value.
    EXPECT_TRUE(kv3sim::parse_options(args, o, error)) << error;
    return o;
}

class IdentifySim : public kv3test::PortFixture {
protected:
    void SetUp() override {
        PortFixture::SetUp();
        // The tests compare ecutype as a whole, so flags from an earlier test must be gone.
        ecutype = 0;
    }
};

TEST_F(IdentifySim, RunningThirdGenerationFirmwareAndItsBoard) {
    kv3test::SimThread sim(sim_options({"--start", "firmware", "--firmware", "kv3", "--monver", "03a4"}));
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    commport = sim.device();
    int found = -1;
    uint16_t version = 0;
    // The port is closed between the two steps because fetch_monver2 gets the port's name and not
    // an open connection. The version it returns then feeds monver2ecutype, which sets ecutype.
    const auto o = capture([&] {
        found = query_port(commport.c_str());
        close_comm_port();
        version = fetch_monver2(commport.c_str());
        monver2ecutype(version);
    });
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(found, ECU_KV3);
    EXPECT_EQ(version, 0x03A4);
    // Version 0x03A4 must set all three flags together, from the general type to the exact board.
    EXPECT_EQ(ecutype, ECU_KV3 | ECU_KV3_MAX | ECU_KV3_MAX_NEO);
    EXPECT_EQ(o.out, "\rTrying: " + commport + " ..KV3-Max Neo hardware found.\n");
    EXPECT_EQ(port_open, 0);
}

TEST_F(IdentifySim, BootMonitorAndItsDeviceInformation) {
    kv3test::SimThread sim(sim_options({"--start", "monitor", "--monver", "0392"}));
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    commport = sim.device();
    int found = -1;
    int version = -1;
    const auto o = capture([&] {
        found = query_port(commport.c_str());
        // This request takes no port name, so it depends on query_port having left the connection
        // open; nothing may close it in between.
        version = fetch_monver1();
    });
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(found, ECU_MONITOR);
    EXPECT_EQ(version, 0x0392);
    EXPECT_EQ(o.err, "");
}

}  // namespace
