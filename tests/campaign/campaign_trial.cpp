#include "campaign/campaign_trial.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "e2e/window_support.h"

namespace kv3test {

namespace {

enum class Road { Monitor, Jumperless, Quick };

struct Trial {
    Road road = Road::Jumperless;
    std::string flag;  // "", "-n", "-s" or "-t"
    bool write_size = false;
    std::vector<std::string> faults;  // kv3sim options
};

const char* road_option(Road road) {
    return road == Road::Monitor ? "(monitor)" : road == Road::Jumperless ? "-j" : "-q";
}

std::string describe(const Trial& t) {
    std::string text = road_option(t.road);
    if (!t.flag.empty()) text += " " + t.flag;
    if (t.write_size) text += " --write-size 256";
    text += ", faults:";
    for (const std::string& f : t.faults) text += " " + f;
    return text;
}

long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// One fault at a random occurrence of a random command. A write acknowledged
// but not stored may be any write of the run, program flash, the file's data
// pages or the write-back: every road checks what it wrote.
std::string draw_fault(std::mt19937& rng, int firmware_writes, bool& error_on) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    struct Command {
        const char* hex;
        int most;  // occurrences worth aiming at
    };
    const Command commands[] = {{"C0", 150}, {"C1", firmware_writes + 300}, {"C2", 2}, {"B6", 2}, {"C4", 4},
                                {"0D", 3},   {"51", 2},                     {"46", 1}, {"6B", 30}, {"B4", 2}};
    const Command& c = commands[pick(0, static_cast<int>(std::size(commands)) - 1)];
    const int k = pick(1, c.most);
    error_on = pick(0, 5) == 0;
    if (error_on) return std::string(c.hex) + ":" + std::to_string(k) + "=" + (pick(0, 1) ? "E5" : "EC");
    const std::string at = std::string(c.hex) + ":" + std::to_string(k) + "=";
    switch (pick(0, 5)) {
    case 0: return at + "silent";
    case 1: return at + "short=" + std::to_string(pick(0, 8));
    case 2: return at + "garble";
    case 3: return at + "die=300";
    case 4: return at + "cut";
    default:
        // firmware_writes counts every data page of the file; with pages kept
        // the programming sends fewer, so the last ones land in the write-back.
        return "C1:" + std::to_string(pick(1, firmware_writes + 16)) + "=unstored";
    }
}

// A power cut or a cut link at a random command of a recovery: its
// wake-up, status and erase, one of its writes, or one of its reads back.
std::string draw_recovery_fault(std::mt19937& rng, int firmware_writes) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const char* kind = pick(0, 1) ? "die=300" : "cut";
    switch (pick(0, 3)) {
    case 0: return std::string(pick(0, 1) ? "0D" : "B6") + ":" + std::to_string(pick(1, 2)) + "=" + kind;
    case 1: return "C4:" + std::to_string(pick(1, 2)) + "=" + kind;
    case 2: return "C0:" + std::to_string(pick(1, 40)) + "=" + kind;
    default: return "C1:" + std::to_string(pick(1, firmware_writes + 16)) + "=" + kind;
    }
}

Trial draw(std::mt19937& rng, int firmware_writes) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Trial t;
    t.road = static_cast<Road>(pick(0, 2));
    const char* flags[] = {"", "", "-n", "-s", "-t"};
    t.flag = flags[pick(0, 4)];
    t.write_size = pick(0, 3) == 0;
    const int n = pick(1, 2);
    for (int i = 0; i < n; ++i) {
        bool error_on = false;
        const std::string f = draw_fault(rng, firmware_writes, error_on);
        t.faults.push_back(error_on ? "--error-on" : "--fault-on");
        t.faults.push_back(f);
    }
    return t;
}

// The pages and port states a run on this road with this flag may keep.
// Tuning pages only where the summary said so. The quick reflash keeps every
// page until it falls back to a full erase, which keeps calibrations and
// tuning as a jumperless run does: -s and -t after -q change nothing, and
// -q -n is a jumperless run that keeps nothing.
bool legit_kept(const Trial& t, const std::string& out, uint32_t pages, bool ports) {
    const bool tuning = contains(out, "\nPreserving KVQ / tuning settings\n");
    if (t.flag == "-n") return pages == 0 && !ports;
    if (t.road == Road::Quick) return (pages == 0xFFFFFFFFu && !ports) || (ports && (pages == 0x3Cu || pages == 0x0Cu));
    const uint32_t sensors = t.flag == "-s" ? 0 : 0x0Cu;
    const uint32_t tuned = t.flag == "-t" || t.road == Road::Monitor ? 0 : 0x30u;
    return ports && pages == (sensors | (tuning ? tuned : 0));
}

}  // namespace

void run_trial(CampaignLoader& loader, long seed, int index) {
    std::mt19937 rng(static_cast<uint32_t>(seed * 1000003 + index));
    // Every trial's unit is a new one with the same settings: what an earlier
    // trial left unfinished is not this unit's.
    forget_unfinished_runs();
    SimProcess sim;
    std::string fw, old_fw;
    ASSERT_TRUE(make_window_firmware(sim.dir(), fw, old_fw));
    const Trial t = draw(rng, firmware_blocks(fw, {}));
    std::printf("trial %d (KV3_FAULT_SEED=%ld KV3_FAULT_TRIAL=%d): %s\n", index, seed, index, describe(t).c_str());
    std::fflush(stdout);
    SCOPED_TRACE("trial " + std::to_string(index) + ": " + describe(t));

    std::vector<std::string> args = own_unit_args(old_fw);
    if (t.road == Road::Monitor) args.insert(args.end(), {"--start", "monitor"});
    args.insert(args.end(), t.faults.begin(), t.faults.end());
    ASSERT_TRUE(sim.start(args)) << sim.error();
    const SimState before = sim.state();
    ASSERT_TRUE(before.ok());

    std::vector<std::string> la;
    if (t.road == Road::Jumperless) la.push_back("-j");
    if (t.road == Road::Quick) la.push_back("-q");
    if (!t.flag.empty()) la.push_back(t.flag);
    if (t.write_size) la.insert(la.end(), {"--write-size", "256"});
    la.insert(la.end(), {"-f", loader.file(fw), "-c", loader.attach(sim), "--reply-timeout", "1", "--backup-dir",
                         loader.file(sim.dir())});
    const auto r = loader.run(la, 90);
    ASSERT_NE(r.status, 128 + SIGKILL) << "the loader did not end within its bound:\n" << r.out << r.err;
    sim.stop();
    const SimState after = sim.state();
    ASSERT_TRUE(after.ok());
    const bool advice = recovery_advised(r.err);

    if (r.status == 0) {
        EXPECT_FALSE(advice) << r.err;
        expect_image(after, fw);
        const std::string written = loader.local(written_backup(r.out));
        if (written.empty()) {
            // Only a quick reflash that found nothing to do erases nothing.
            EXPECT_TRUE(contains(r.out, "Nothing changed")) << r.out;
            EXPECT_TRUE(after.bytes == before.bytes);
            return;
        }
        const BackupSeen kept = read_backup(written);
        EXPECT_TRUE(legit_kept(t, r.out, kept.pages, kept.ports)) << std::hex << kept.pages << "\n" << r.out;
        expect_data_pages(after, before, fw, kept.pages, kept.ports);
        return;
    }
    EXPECT_FALSE(r.err.empty()) << "a failed run says why";
    // Everything written and the unit reset, but its flash not checked: the
    // advised check runs against the unit as the run left it.
    const bool check = !advice && contains(r.err, "If the ECU runs its firmware, check it with this command");
    if (!advice && !check) {
        EXPECT_TRUE(after.bytes == before.bytes) << "unit changed by a run that stopped before the erase\n" << r.err;
        return;
    }
    const std::string backup = loader.local(advised_backup(r.err));
    ASSERT_FALSE(backup.empty()) << r.err;
    const BackupSeen seen = read_backup(backup);
    ASSERT_TRUE(seen.ok) << backup;
    EXPECT_TRUE(legit_kept(t, r.out, seen.pages, seen.ports)) << std::hex << seen.pages << "\n" << r.out;
    ASSERT_EQ(seen.bytes.size(), 0x8000u);
    int differ = 0;
    for (const auto& [a, byte] : seen.bytes) differ += byte != before.at(a);
    EXPECT_EQ(differ, 0) << "the backup differs from the unit's data pages before the run";

    const std::vector<std::string> way_back = advised(r.err, check ? "-q" : "--recover", "");
    std::string final_advice = r.err;
    if (!check && std::uniform_int_distribution<int>(0, 2)(rng) == 0) {
        // The way back is interrupted too. Its own advice must name the same
        // command, and that command, run as printed, must still finish it.
        const std::string fault = draw_recovery_fault(rng, firmware_blocks(fw, {}));
        std::printf("  the recovery meets --fault-on %s\n", fault.c_str());
        std::fflush(stdout);
        SCOPED_TRACE("recovery fault " + fault);
        SimProcess cut;
        ASSERT_TRUE(cut.start({"--state", sim.state_path(), "--start", "monitor", "--fault-on", fault})) << cut.error();
        // The fault is not waited out.
        const auto first = loader.run_advised(r.err, "--recover", cut, {"--reply-timeout", "1"}, 90);
        ASSERT_NE(first.status, 128 + SIGKILL) << "the recovery did not end within its bound:\n" << first.out << first.err;
        cut.stop();
        if (first.status == 0) {
            const SimState s = cut.state();
            expect_image(s, fw);
            expect_data_pages(s, before, fw, seen.pages, seen.ports);
            return;
        }
        // An end after the recovery's erase advises the same command; one
        // before it leaves the unit as it was, and the first advice stands.
        if (contains(first.err, "The ECU has no complete firmware")) {
            EXPECT_EQ(advised(first.err, "--recover", ""), way_back) << first.err;
            final_advice = first.err;
        }
    }

    SimProcess again;
    std::vector<std::string> again_args = {"--state", sim.state_path()};
    if (!check) again_args.insert(again_args.end(), {"--start", "monitor"});
    ASSERT_TRUE(again.start(again_args)) << again.error();
    const auto recover = loader.run_advised(final_advice, check ? "-q" : "--recover", again, {}, 90);
    EXPECT_EQ(recover.status, 0) << recover.out << recover.err;
    again.stop();
    const SimState recovered = again.state();
    expect_image(recovered, fw);
    expect_data_pages(recovered, before, fw, seen.pages, seen.ports);
}

void run_campaign(CampaignLoader& loader, long default_trials) {
    const long seed = env_number("KV3_FAULT_SEED", static_cast<long>(std::random_device{}() & 0x7FFFFFFF));
    const long trials = env_number("KV3_FAULT_TRIALS", default_trials);
    const long only = env_number("KV3_FAULT_TRIAL", -1);
    std::printf("Fault campaign: KV3_FAULT_SEED=%ld, %ld trial(s)\n", seed, only >= 0 ? 1L : trials);
    std::fflush(stdout);
    if (only >= 0) {
        run_trial(loader, seed, static_cast<int>(only));
        return;
    }
    for (long i = 0; i < trials; ++i) run_trial(loader, seed, static_cast<int>(i));
}

}  // namespace kv3test
