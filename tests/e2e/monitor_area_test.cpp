// The boot monitor's own 4 KB at 0x7FF000-0x7FFFFF, end to end: a firmware
// whose last record is a short one right below it (its 2-byte reset vector at
// 0x7FEFFE) is flashed on every road without a single request that names an
// address in that area, the check passes, and the monitor's bytes stay as the
// unit had them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/e2e_support.h"
#include "support/srec_build.h"

using namespace kv3test;

namespace {

constexpr uint32_t kMonitorBase = 0x7FF000;
constexpr uint32_t kMonitorSize = 0x1000;

// A sample firmware whose last 16-byte record (the vectors at 0x7FEFF0) is
// cut into 14 bytes and a 2-byte reset vector at 0x7FEFFE.
std::string firmware_with_short_vector(const std::string& dir, const std::vector<std::string>& args) {
    const std::string full = make_firmware(dir, "full.s19", args);
    std::ifstream in(full);
    std::ostringstream out;
    std::string line;
    bool cut = false;
    while (std::getline(in, line)) {
        if (line.rfind("S2147FEFF0", 0) == 0) {
            std::vector<uint8_t> data;
            for (size_t i = 10; i + 2 < line.size(); i += 2)
                data.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
            out << srec('2', 0x7FEFF0, std::vector<uint8_t>(data.begin(), data.begin() + 14)) << "\n"
                << srec('2', 0x7FEFFE, std::vector<uint8_t>(data.begin() + 14, data.end())) << "\n";
            cut = true;
        } else {
            out << line << "\n";
        }
    }
    if (!cut) return "";
    const std::string path = dir + "/vector.s19";
    std::ofstream(path) << out.str();
    return path;
}

// Every request the unit took that names an address (the monitor's reads,
// writes and sector erases; the firmware's CRC requests) and reaches into
// the monitor's area, as text.
std::vector<std::string> requests_into_monitor_area(const TranscriptLog& t) {
    std::vector<std::string> hits;
    auto hit = [&](uint32_t first, uint32_t length, const std::vector<uint8_t>& u) {
        if (first < kMonitorBase + kMonitorSize && first + length > kMonitorBase) {
            std::ostringstream s;
            for (uint8_t b : u) s << std::hex << int(b) << ' ';
            hits.push_back(s.str());
        }
    };
    for (const auto& u : t.rx) {
        if (u.size() >= 5 && (u[0] == 0xC0 || u[0] == 0xC1))
            hit(uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | u[3], u[4] + 1u, u);
        else if (u.size() == 4 && u[0] == 0xC4)
            hit(uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | u[3], 0x400, u);
        else if (u.size() == 13 && u[0] == 0x00 && u[1] == 0x07 && u[2] == 0x6B)
            hit(uint32_t(u[4]) << 16 | uint32_t(u[5]) << 8, u[6] ? u[6] * 0x100u : 0x10000u, u);
    }
    return hits;
}

struct Road {
    const char* name;
    std::vector<std::string> sim_args;  // beside the old firmware it holds
    std::vector<std::string> loader_args;
    const char* wrote;  // what the output says of the sectors written
};

void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }

class MonitorArea : public ::testing::TestWithParam<Road> {};

TEST_P(MonitorArea, AShortRecordBelowItIsFlashedWithoutARequestIntoIt) {
    const Road& road = GetParam();
    const std::vector<std::string> fw_args = {"--extra-sectors", "2", "--main-kb", "8"};
    SimProcess sim;
    const std::string fw = firmware_with_short_vector(sim.dir(), fw_args);
    ASSERT_FALSE(fw.empty());
    std::vector<std::string> old_args = fw_args;
    old_args.insert(old_args.end(), {"--seed", "2"});
    const std::string old_fw = make_firmware(sim.dir(), "old.s19", old_args);
    std::vector<std::string> args = {"--load", old_fw, "--transcript", sim.file("t.log")};
    args.insert(args.end(), road.sim_args.begin(), road.sim_args.end());
    ASSERT_TRUE(sim.start(args)) << sim.error();

    std::vector<std::string> run = road.loader_args;
    run.insert(run.end(), {"-f", fw, "-c", sim.device(), "--backup-dir", sim.dir()});
    const auto r = run_loader(run);
    sim.stop();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // 2 extra-flash sectors, 8 of main flash and the vectors' sector: never
    // the monitor's first sector, which the vector's zero fill once reached.
    EXPECT_TRUE(contains(r.out, "Verified: the ECU holds " + fw + " (11 sectors)\n")) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, road.wrote)) << r.out;
    EXPECT_FALSE(contains(r.err, "0x7ff000")) << r.err;
    EXPECT_EQ(requests_into_monitor_area(read_transcript(sim.file("t.log"))), std::vector<std::string>{});

    const SimState s = sim.state();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(wrong_bytes(s, fw), 0);
    // The monitor's area holds what a fresh unit holds there.
    SimProcess fresh;
    ASSERT_TRUE(fresh.start({})) << fresh.error();
    fresh.stop();
    EXPECT_EQ(s.range(kMonitorBase, kMonitorSize), fresh.state().range(kMonitorBase, kMonitorSize));
}

INSTANTIATE_TEST_SUITE_P(
    Roads, MonitorArea,
    ::testing::Values(Road{"monitor_road", {"--jumper"}, {}, "Sending firmware to controller...\n"},
                      Road{"jumperless", {}, {"-j"}, "Sending firmware to controller...\n"},
                      Road{"quick", {"--poke", "7feff0=00"}, {"-q"}, "11 x 1k pages to write.\n"}),
    [](const ::testing::TestParamInfo<Road>& i) { return std::string(i.param.name); });

}  // namespace
