// A run stopped while the unit talks leaves the line clean for the next one:
// a Ctrl-C in the middle of a read (the settings snapshot of a reflash,
// --read), right after the boot-entry phrase or the reset that gives the unit
// back (--info -j) lets the unit finish, gives it back to its firmware, and a run started at once after it
// finds the unit at its first try.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "e2e/e2e_support.h"
#include "support/child_process.h"

using namespace kv3test;

namespace {

struct StopCase {
    const char* name;
    std::vector<std::string> args;  // before -c DEVICE; "FW" stands for the firmware file
    std::vector<uint8_t> stop_at;   // the signal goes once the unit took a command starting so
    int after_ms;                   // and this much later
    const char* given_back;         // what the stopped run says on standard error
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class StoppedRun : public ::testing::TestWithParam<StopCase> {};

bool took(const std::string& transcript, const std::vector<uint8_t>& head) {
    return !read_transcript(transcript).starting(head).empty();
}

}  // namespace

TEST_P(StoppedRun, LeavesTheLineCleanAndTheUnitInItsFirmware) {
    const StopCase& c = GetParam();
    SimProcess sim;
    const std::string fw = make_firmware(sim.dir(), "fw.s19", {"--extra-sectors", "2", "--main-kb", "12"});
    ASSERT_FALSE(fw.empty());
    // Paced as the real line is: a reply takes long enough to be cut in half.
    ASSERT_TRUE(sim.start({"--load", fw, "--baud", "115200", "--transcript", sim.file("t.log")})) << sim.error();
    const SimState before = sim.state();

    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a == "FW" ? fw : a == "OUT" ? sim.file("out.s19") : a);
    args.insert(args.end(), {"-c", sim.device()});
    ChildProcess loader;
    ASSERT_TRUE(loader.start(KV3LOADER_PATH, args, sim.dir()));
    bool reached = false;
    for (int i = 0; i < 800 && !reached; ++i) {
        reached = took(sim.file("t.log"), c.stop_at);
        if (!reached) usleep(10000);
    }
    ASSERT_TRUE(reached);
    usleep(static_cast<useconds_t>(c.after_ms) * 1000);
    kill(loader.pid(), SIGINT);
    const ProcessResult stopped = loader.finish(60);
    EXPECT_EQ(stopped.status, 130) << stopped.out << stopped.err;
    EXPECT_TRUE(contains(stopped.err, c.given_back)) << stopped.err;

    // At once: the unit is found running its firmware by the first probe.
    const ProcessResult next = run_loader({"--info", "-c", sim.device()});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_TRUE(contains(next.out, "ECU on " + sim.device() + ": running its firmware\n")) << next.out;
    EXPECT_FALSE(contains(next.out, "Garbled")) << next.out;
    EXPECT_EQ(read_transcript(sim.file("t.log")).starting({0xB4}).size(), 1u) << "one reset, by the stopped run";
    sim.stop();
    EXPECT_TRUE(sim.state().bytes == before.bytes) << "nothing changed on the unit";
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StoppedRun,
    ::testing::Values(
        // The reflash's snapshot: 128 reads of 256 bytes, some 3 s on this line.
        StopCase{"Snapshot", {"-j", "-f", "FW", "--backup-optional"}, {0xC0, 0x10}, 400,
                 "Nothing was erased: the ECU was reset and runs its firmware again.\n"},
        StopCase{"Read", {"--read", "OUT", "-j"}, {0xC0, 0x10}, 700, "The ECU was reset into its firmware.\n"},
        // Right after the boot-entry phrase, while the unit restarts into its monitor.
        StopCase{"InfoAfterBootEntry", {"--info", "-j"}, {0x00, 0x0E}, 0, "The ECU was reset into its firmware.\n"},
        // Right after the reset that gives the unit back, while its firmware starts.
        StopCase{"InfoAfterItsReset", {"--info", "-j"}, {0xB4}, 50, "The ECU was reset into its firmware.\n"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });
