// The critical window end to end: a unit that misbehaves in every phase of a
// reflash, the settings backup and its restore, interruptions, and a power
// cut followed by the recovery the loader advises.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "e2e/window_support.h"
#include "sim/srec.h"

using namespace kv3test;

namespace {

enum class Road { Monitor, Jumperless, Quick };

struct Bench {
    SimProcess sim;
    std::string fw, old_fw;
    SimState before;

    bool make_files() { return make_window_firmware(sim.dir(), fw, old_fw); }

    bool start(Road road, const std::vector<std::string>& fault) {
        std::vector<std::string> args = own_unit_args(old_fw);
        if (road == Road::Monitor) args.insert(args.end(), {"--start", "monitor"});
        args.insert(args.end(), fault.begin(), fault.end());
        if (!sim.start(args)) return false;
        before = sim.state();
        return before.ok();
    }
};

// What a run on this road may keep: calibrations and port states, tuning
// pages only where the summary said so (the formats known to agree; never on
// the monitor road). The quick reflash keeps every page until it falls back
// to a full erase.
bool legit_kept(Road road, const std::string& out, uint32_t pages, bool ports) {
    const bool tuning = contains(out, "\nPreserving KVQ / tuning settings\n");
    switch (road) {
    case Road::Monitor: return pages == 0x0Cu && ports;
    case Road::Jumperless: return pages == (tuning ? 0x3Cu : 0x0Cu) && ports;
    case Road::Quick: return (pages == 0xFFFFFFFFu && !ports) || ((pages == 0x3Cu || pages == 0x0Cu) && ports);
    }
    return false;
}

struct Row {
    const char* name;
    Road road;
    std::vector<std::string> fault;  // kv3sim options
    bool must_fail = false;          // no success is possible: the fault is sure to be noticed
};

// Occurrences of C_WRITEX for the programming rows, from the file itself.
std::string writex(const std::string& which, Road road, const std::string& fw) {
    const std::vector<int> held = road == Road::Monitor ? std::vector<int>{2, 3} : std::vector<int>{2, 3, 4, 5};
    const int n = firmware_blocks(fw, held);
    const int k = which == "first" ? 1 : which == "middle" ? n / 2 : which == "last" ? n : n + 1;
    return "C1:" + std::to_string(k);
}

// One fault, one phase, one road; the same invariants for every row.
void run_row(const Row& row) {
    Bench b;
    ASSERT_TRUE(b.make_files());
    // The programming rows name their block from the file.
    std::vector<std::string> fault = row.fault;
    for (std::string& f : fault) {
        for (const char* which : {"first", "middle", "last", "writeback"}) {
            const std::string tag = std::string("C1:") + which;
            if (f.rfind(tag, 0) == 0) f = writex(which, row.road, b.fw) + f.substr(tag.size());
        }
    }
    ASSERT_TRUE(b.start(row.road, fault)) << b.sim.error() << b.sim.log();
    SimProcess& faulty = b.sim;
    const Bench& bench = b;
    std::vector<std::string> la = {"-f", bench.fw, "-c", faulty.device(), "--reply-timeout", "1", "--backup-dir",
                                   faulty.dir()};
    if (row.road == Road::Jumperless) la.insert(la.begin(), "-j");
    if (row.road == Road::Quick) la.insert(la.begin(), "-q");
    const auto r = run_loader(la, "", 60);
    // Within its bounds: no run is killed for taking too long.
    ASSERT_NE(r.status, 128 + SIGKILL) << "the loader did not end: " << r.out << r.err;
    faulty.stop();
    const SimState after = faulty.state();
    ASSERT_TRUE(after.ok());
    const bool advice = recovery_advised(r.err);
    if (row.must_fail) {
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(advice) << r.err;
        EXPECT_TRUE(contains(r.err, "Result: FAILED - the ECU did not store ")) << r.err;
    }

    if (r.status == 0) {
        EXPECT_FALSE(advice) << r.err;
        expect_image(after, bench.fw);
        const std::string written = written_backup(r.out);
        ASSERT_FALSE(written.empty()) << "a reflash wrote no backup\n" << r.out;
        const BackupSeen kept = read_backup(written);
        EXPECT_TRUE(legit_kept(row.road, r.out, kept.pages, kept.ports)) << std::hex << kept.pages;
        expect_data_pages(after, b.before, bench.fw, kept.pages, kept.ports);
        return;
    }
    EXPECT_FALSE(r.err.empty()) << "a failed run says why";
    // What is said of the monitor is said once, and never both ways.
    EXPECT_FALSE(contains(r.out + r.err, "stays in its boot monitor") &&
                 contains(r.err, "does not answer in its boot monitor"))
        << r.out << r.err;
    if (!advice) {
        // Stopped before the erase: the unit is as it was.
        EXPECT_TRUE(after.bytes == b.before.bytes) << "unit changed by a run that stopped before the erase\n" << r.err;
        return;
    }
    // Every end after the erase names a whole backup of the unit's data pages.
    const std::string backup = advised_backup(r.err);
    ASSERT_FALSE(backup.empty()) << r.err;
    const BackupSeen seen = read_backup(backup);
    ASSERT_TRUE(seen.ok) << backup;
    EXPECT_TRUE(legit_kept(row.road, r.out, seen.pages, seen.ports)) << std::hex << seen.pages;
    ASSERT_EQ(seen.bytes.size(), 0x8000u);
    int differ = 0;
    for (const auto& [a, byte] : seen.bytes) differ += byte != b.before.at(a);
    EXPECT_EQ(differ, 0) << "the backup differs from the unit's data pages before the run";

    // The advised command, as printed, into the unit powered up again in its monitor.
    SimProcess again;
    ASSERT_TRUE(again.start({"--state", faulty.state_path(), "--start", "monitor"})) << again.error();
    const auto recover = run_loader(advised(r.err, "--recover", again.device()), "", 60);
    EXPECT_EQ(recover.status, 0) << recover.out << recover.err;
    again.stop();
    const SimState recovered = again.state();
    expect_image(recovered, bench.fw);
    expect_data_pages(recovered, b.before, bench.fw, seen.pages, seen.ports);
}

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, EndsSafely) {
    run_row(GetParam());
}

std::vector<Row> rows() {
    const Road J = Road::Jumperless, M = Road::Monitor, Q = Road::Quick;
    std::vector<Row> v = {
        // Identification and the boot entry: nothing may be touched.
        {"ProbeSilent", J, {"--fault-on", "51:1=silent"}},
        {"ProbeShort", J, {"--fault-on", "51:1=short=5"}},
        {"ProbeGarbled", J, {"--fault-on", "51:1=garble"}},
        {"FormatQuerySilent", J, {"--fault-on", "51:2=silent"}},
        {"FormatQueryShort", J, {"--fault-on", "51:2=short=4"}},
        {"SerialFormatGarbled", J, {"--fault-on", "46:1=garble"}},
        {"BootEntryIgnored", J, {"--no-boot-entry"}},
        {"WakeUpSilent", J, {"--fault-on", "0D:1=silent"}},
        {"WakeUpShort", J, {"--fault-on", "0D:1=short=2"}},
        {"WakeUpGarbled", J, {"--fault-on", "0D:1=garble"}},
        {"WakeUpCut", J, {"--fault-on", "0D:1=cut"}},
        // Reading back what is kept.
        {"PortReadSilent", J, {"--fault-on", "C0:1=silent"}},
        {"PortReadShort", J, {"--fault-on", "C0:3=short=10"}},
        {"PortReadTripleShort", J, {"--fault-on", "C0:3=short=17"}},
        {"PortReadGarbled", J, {"--fault-on", "C0:3=garble"}},
        {"PortReadError", J, {"--error-on", "C0:3=E5"}},
        {"PageReadSilent", J, {"--fault-on", "C0:20=silent"}},
        {"PageReadTripleShort", J, {"--fault-on", "C0:40=short=18"}},
        {"PageReadError", J, {"--error-on", "C0:40=E5"}},
        {"PageReadCut", M, {"--fault-on", "C0:30=cut"}},
        // The erase: from here on the window is open.
        {"QuerySilent", J, {"--fault-on", "C2:1=silent"}},
        {"QueryShort", J, {"--fault-on", "C2=short=2"}},
        {"QueryError", J, {"--error-on", "C2=E5"}},
        {"EraseAllSilent", J, {"--fault-on", "B6:1=silent"}},
        {"EraseAllShortTwice", J, {"--fault-on", "B6=short=1"}},
        {"EraseAllGarbledOnce", J, {"--fault-on", "B6:1=garble"}},
        {"EraseAllErrorTwice", M, {"--error-on", "B6=EC"}},
        {"Erase1kSilent", J, {"--fault-on", "C4:1=silent"}},
        {"Erase1kShort", J, {"--fault-on", "C4:2=short=2"}},
        {"Erase1kError", M, {"--error-on", "C4:1=E5"}},
        {"Erase1kCut", J, {"--fault-on", "C4:1=cut"}},
        // Programming and the write-back.
        {"FirstBlockSilent", J, {"--fault-on", "C1:first=silent"}},
        {"FirstBlockShort", M, {"--fault-on", "C1:first=short=2"}},
        {"MiddleBlockGarbled", J, {"--fault-on", "C1:middle=garble"}},
        {"MiddleBlockError", J, {"--error-on", "C1:middle=EC"}},
        {"MiddleBlockCut", J, {"--fault-on", "C1:middle=cut"}},
        {"LastBlockShort", J, {"--fault-on", "C1:last=short=1"}},
        {"LastBlockSilent", M, {"--fault-on", "C1:last=silent"}},
        {"WriteBackSilent", J, {"--fault-on", "C1:writeback=silent"}},
        {"WriteBackShort", J, {"--fault-on", "C1:writeback=short=2"}},
        {"WriteBackError", M, {"--error-on", "C1:writeback=E5"}},
        // Acknowledged but not stored: the check of the kept settings finds it.
        {"WriteBackNotStored", J, {"--fault-on", "C1:writeback=unstored"}, true},
        {"WriteBackPowerCut", M, {"--fault-on", "C1:writeback=die=300"}},
        // The final reset has no reply: whatever the unit does, the run is done.
        {"ResetIgnored", J, {"--fault-on", "B4:1=silent"}},
        {"ResetRefused", M, {"--error-on", "B4=E5"}},
        // The quick reflash's CRC requests.
        {"CrcSilent", Q, {"--fault-on", "6B:1=silent"}},
        {"CrcShort", Q, {"--fault-on", "6B:2=short=6"}},
        {"CrcGarbled", Q, {"--fault-on", "6B:1=garble"}},
        {"CrcError", Q, {"--error-on", "6B:1=85"}},
        {"CrcCut", Q, {"--fault-on", "6B:3=cut"}},
        // The quick reflash after its first erase, and its fall back to a full erase.
        {"QuickSectorWriteCut", Q, {"--fault-on", "C1:3=cut"}},
        {"QuickSectorErasePowerCut", Q, {"--fault-on", "C4:2=die=300"}},
        {"QuickFallbackEraseAllCut", Q, {"--erase-1k", "absent", "--fault-on", "B6:1=cut"}},
        {"QuickFallbackMidProgrammingPowerCut", Q, {"--erase-1k", "e1-after=1", "--fault-on", "C1:middle=die=300"}},
    };
    return v;
}

INSTANTIATE_TEST_SUITE_P(Window, FaultMatrix, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
