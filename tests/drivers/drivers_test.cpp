// The loader in a virtual machine, on the kernel's own serial drivers: the
// USB-serial adapter (ftdi_sio, /dev/ttyUSB0) and the UART (8250, /dev/ttyS1)
// wired to a kv3sim on the host. Each test boots one guest and checks the
// unit's memories on the host afterwards.
#include <gtest/gtest.h>

#include <algorithm>

#include "drivers/guest.h"
#include "e2e/e2e_support.h"
#include "support/skip.h"

using namespace kv3test;

namespace {

const std::vector<std::string> kFirmware = {"--extra-sectors", "4", "--main-kb", "80"};
// The unit's own settings: pages 2-3 are marked 'P' (calibrations), 4-5 'M'
// (tuning) by kv3genfw.
const std::vector<std::string> kOwnSettings = {"--fill-page", "2=a2", "--fill-page", "3=a3", "--fill-page",
                                               "4=a4", "--fill-page", "5=a5", "--ports", "5a"};

// A unit on the bench: kv3sim on the host, the firmware files beside it.
struct Unit {
    SimProcess sim;
    std::string fw;

    // Running old firmware of the family (old_args: how it was built beside
    // fw's) with its own settings, or, with monitor set, with the boot jumper
    // fitted.
    bool start(bool monitor, std::vector<std::string> extra = {},
               const std::vector<std::string>& old_args = {"--seed", "2"}) {
        fw = make_firmware(sim.dir(), "fw.s19", kFirmware);
        const std::string old_fw = variant("old.s19", old_args);
        std::vector<std::string> args = {"--load", old_fw, "--transcript", sim.file("t.log")};
        args.insert(args.end(), kOwnSettings.begin(), kOwnSettings.end());
        if (monitor) args.push_back("--jumper");
        args.insert(args.end(), extra.begin(), extra.end());
        return !fw.empty() && !old_fw.empty() && sim.start(args);
    }
    // Firmware of the same family with more arguments, in the unit's folder.
    std::string variant(const std::string& name, std::vector<std::string> more) const {
        std::vector<std::string> args = kFirmware;
        args.insert(args.end(), more.begin(), more.end());
        return make_firmware(sim.dir(), name, args);
    }
};

bool page_filled(const SimState& s, int page, uint8_t fill) {
    const auto bytes = s.range(0x100000 + static_cast<uint32_t>(page) * 0x400, 0x400);
    return std::count(bytes.begin(), bytes.end(), fill) == 0x400;
}

bool page_from_file(const SimState& s, const std::map<uint32_t, uint8_t>& file, int page) {
    const uint32_t base = 0x100000 + static_cast<uint32_t>(page) * 0x400;
    for (uint32_t a = base; a < base + 0x400; ++a) {
        const auto it = file.find(a);
        if (it == file.end() || s.at(a) != it->second) return false;
    }
    return true;
}

// What a reflash keeps: the calibrations and port states always (the
// reflash forces port byte 0x22 to 0xFF), the tuning on the jumperless and
// quick roads (the data formats agree) and the file's on the monitor road.
void expect_reflashed(const Unit& u, const std::string& fw, bool tuning_kept) {
    const SimState s = u.sim.state();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(wrong_bytes(s, fw), 0);
    const auto file = file_bytes(fw);
    for (int page : {2, 3}) EXPECT_TRUE(page_filled(s, page, static_cast<uint8_t>(0xA0 + page))) << page;
    for (int page : {4, 5})
        EXPECT_TRUE(tuning_kept ? page_filled(s, page, static_cast<uint8_t>(0xA0 + page))
                                : page_from_file(s, file, page))
            << page;
    int ports_wrong = 0;
    for (uint32_t k = 0; k < 0x100; ++k) ports_wrong += s.at(0x107C00 + k) != (k == 0x22 ? 0xFF : 0x5A);
    EXPECT_EQ(ports_wrong, 0);
}

#define REQUIRE_GUEST()                                              \
    do {                                                             \
        const std::string why = guest_unavailable();                 \
        if (!why.empty()) KV3_SKIP(why);                             \
    } while (0)

std::string on_failure(const GuestResult& g) {
    return g.status < 0 ? g.console : g.output;
}

struct RoadCase {
    const char* name;
    GuestDevice::Kind kind;
    const char* device;
    const char* option;  // "": the monitor road, the jumper fitted
};

void PrintTo(const RoadCase& c, std::ostream* os) {
    *os << c.name;
}

class Roads : public ::testing::TestWithParam<RoadCase> {};

}  // namespace

// Every road, through each driver: the file in the flash, checked, and the
// settings the road keeps.
TEST_P(Roads, ReflashThroughTheDriverKeepsTheSettings) {
    REQUIRE_GUEST();
    const RoadCase& c = GetParam();
    const bool monitor = std::string(c.option).empty();
    const bool quick = std::string(c.option) == "-q";
    Unit u;
    // The quick reflash is given a file that differs from the unit's in 3 sectors.
    ASSERT_TRUE(quick ? u.start(false, {}, {}) : u.start(monitor)) << u.sim.error();
    const std::string fw = quick ? u.variant("tweaked.s19", {"--tweak", "3"}) : u.fw;
    GuestJob job;
    job.devices = {{c.kind, u.sim.device()}};
    job.wait_for = {c.device};
    job.files = {fw};
    const std::string name = fw.substr(fw.rfind('/') + 1);
    const GuestResult g = run_in_guest(job, std::string("kv3loader ") + c.option + (monitor ? "" : " ") + "-f " + name + " -c " + c.device);
    ASSERT_EQ(g.status, 0) << on_failure(g);
    EXPECT_TRUE(contains(g.output, ", verified\n")) << g.output;
    if (quick) {
        EXPECT_TRUE(contains(g.output, "3 x 1k pages to write.\n")) << g.output;
    }
    u.sim.stop();
    // The quick reflash leaves every data page as it was.
    if (quick) {
        const SimState s = u.sim.state();
        EXPECT_EQ(wrong_bytes(s, fw), 0);
        for (int page : {2, 3, 4, 5}) EXPECT_TRUE(page_filled(s, page, static_cast<uint8_t>(0xA0 + page))) << page;
    } else {
        expect_reflashed(u, fw, !monitor);
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, Roads,
                         ::testing::Values(RoadCase{"FtdiMonitor", GuestDevice::Ftdi, "/dev/ttyUSB0", ""},
                                           RoadCase{"FtdiJumperless", GuestDevice::Ftdi, "/dev/ttyUSB0", "-j"},
                                           RoadCase{"FtdiQuick", GuestDevice::Ftdi, "/dev/ttyUSB0", "-q"},
                                           RoadCase{"UartMonitor", GuestDevice::Uart, "/dev/ttyS1", ""},
                                           RoadCase{"UartJumperless", GuestDevice::Uart, "/dev/ttyS1", "-j"},
                                           RoadCase{"UartQuick", GuestDevice::Uart, "/dev/ttyS1", "-q"}),
                         [](const ::testing::TestParamInfo<RoadCase>& i) { return std::string(i.param.name); });
