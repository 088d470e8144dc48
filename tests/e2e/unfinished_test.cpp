// The record of unfinished runs: a run cut short inside the window leaves a
// record in the state folder; the next run that finds the unit as such a run
// leaves it refuses to erase and prints the way back, whatever command the
// person typed; the way back, run as printed, brings back the firmware and
// the settings and closes the record.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "e2e/window_support.h"

using namespace kv3test;

namespace {

std::string records_dir() {
    return test_state_home() + "/kv3loader/unfinished";
}

std::vector<std::string> records() {
    std::vector<std::string> names;
    if (DIR* d = opendir(records_dir().c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("run-", 0) == 0) names.push_back(records_dir() + "/" + name);
        }
        closedir(d);
    }
    return names;
}

std::string slurp_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A unit running older firmware with settings of its own, cut off mid-programming
// by a reflash with -j: its monitor stops answering at the 20th block.
struct LeftUnit {
    TempDir dir;
    std::string fw, old_fw;
    SimProcess sim;
    ProcessResult first;
    std::string backup;

    // The unit's device, the same across power cycles (the same adapter).
    std::string ecu() const { return dir.file("ecu"); }

    bool leave(const std::vector<std::string>& options = {}) {
        forget_unfinished_runs();
        if (!make_window_firmware(dir.path(), fw, old_fw)) return false;
        std::vector<std::string> args = own_unit_args(old_fw);
        args.insert(args.end(), {"--link", ecu(), "--state", dir.file("unit.state"), "--fault-on", "C1:20=silent"});
        if (!sim.start(args)) return false;
        std::vector<std::string> la = {"-j", "-f", fw, "-c", ecu(), "--reply-timeout", "1"};
        la.insert(la.end(), options.begin(), options.end());
        first = run_loader(la);
        sim.stop();
        backup = advised_backup(first.err);
        return first.status == 1 && !backup.empty();
    }
    // Powered off and on: the unit starts what its flash holds (its monitor,
    // the reset vector not written yet).
    bool power_cycle(SimProcess& unit, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--link", ecu(), "--state", dir.file("unit.state"), "--transcript",
                                         dir.file("t.log")};
        args.insert(args.end(), extra.begin(), extra.end());
        return unit.start(args);
    }
};

void expect_recovered(const SimState& s, const std::string& fw) {
    ASSERT_TRUE(s.ok());
    expect_image(s, fw);
    for (uint32_t a = 0x100800; a < 0x101800; ++a) ASSERT_EQ(s.at(a), own_setting(a)) << std::hex << a;
    for (uint32_t a = PORTS; a < PORTS + 0x100; ++a) ASSERT_EQ(s.at(a), kept_setting(a)) << std::hex << a;
}

}  // namespace

// The first run writes its record before the erase, readable by its owner
// only, naming the device, the file and its digest, the backup and what is kept.
TEST(UnfinishedRun, ARunCutShortLeavesItsRecord) {
    LeftUnit u;
    ASSERT_TRUE(u.leave()) << u.first.out << u.first.err;
    const std::vector<std::string> left = records();
    ASSERT_EQ(left.size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(left[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = slurp_file(left[0]);
    EXPECT_EQ(text.rfind("kv3-unfinished-run\n", 0), 0u) << text;
    EXPECT_TRUE(contains(text, "\ndevice=" + u.ecu() + "\n")) << text;
    EXPECT_TRUE(contains(text, "\nfirmware=" + u.fw + "\n")) << text;
    EXPECT_TRUE(contains(text, "\nbackup=" + u.backup + "\n")) << text;
    EXPECT_TRUE(contains(text, "\nkept-pages=2,3,4,5\nkept-ports=yes\nend\n")) << text;
    const size_t sha = text.find("\nsha256=");
    ASSERT_NE(sha, std::string::npos);
    EXPECT_EQ(text.find('\n', sha + 1) - (sha + 8), 64u) << text;
    // Said in the log too, before the erase.
    EXPECT_TRUE(contains(u.first.err, "Recover it with this command")) << u.first.err;
}

// After the power cycle the person retries the command they typed, without
// -j as the refusal of -j says, or with -j again: each is refused before
// anything is erased and prints the way back, which, run as printed, gives
// back the firmware and the settings and closes the record.
TEST(UnfinishedRun, EveryRetryIsRefusedWithTheWayBackWhichWorksAsPrinted) {
    LeftUnit u;
    ASSERT_TRUE(u.leave()) << u.first.out << u.first.err;
    SimProcess unit;
    ASSERT_TRUE(u.power_cycle(unit)) << unit.error();
    const SimState before = read_sim_state(u.dir.file("unit.state"));
    const std::vector<std::string> recover = advised(u.first.err, "--recover", u.ecu());

    struct Retry {
        const char* name;
        std::vector<std::string> args;
        const char* refusal;  // what the loader says before the way back
    };
    const Retry retries[] = {
        {"the same command", {"-j", "-f", u.fw, "-c", u.ecu()},
         "Jumperless reflash requested, but ECU is already in monitor mode.\nExiting.\n\nAn unfinished run may have "
         "left this ECU: the run of "},
        {"with -q", {"-q", "-f", u.fw, "-c", u.ecu()},
         "only a full reflash through the monitor (without -q) helps.\nExiting.\n\nAn unfinished run may have left this "
         "ECU: the run of "},
        {"without -j", {"-f", u.fw, "-c", u.ecu()}, "\nAn unfinished run left this ECU: the run of "},
        {"without -j, with another file", {"-f", u.old_fw, "-c", u.ecu()},
         "\nAn unfinished run left this ECU: the run of "},
    };
    for (const Retry& retry : retries) {
        SCOPED_TRACE(retry.name);
        const auto r = run_loader(retry.args, "", 90);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, retry.refusal)) << r.err;
        EXPECT_TRUE(contains(r.err, " on " + u.ecu() + " was writing\n" + u.fw + " and did not end with the ECU whole and checked.\nIts record: ")) << r.err;
        EXPECT_TRUE(contains(r.err, "The settings that run was keeping (pages 2-5, port states) are in its backup; "
                                    "this reflashes the firmware\nand puts them back:\n"))
            << r.err;
        // The way back is the recovery from the first run's backup with its file.
        const std::vector<std::string> way = advised(r.err, "--recover", u.ecu());
        ASSERT_GE(way.size(), 6u) << r.err;
        EXPECT_EQ(std::vector<std::string>(way.begin(), way.begin() + 6),
                  std::vector<std::string>(recover.begin(), recover.begin() + 6))
            << r.err;
        EXPECT_FALSE(contains(r.err, "--ignore-unfinished")) << "a fresh start is never advised";
        EXPECT_FALSE(contains(r.out, "Settings backed up to")) << r.out;
        EXPECT_TRUE(contains(r.err, "Result: FAILED - ")) << r.err;
    }
    const auto t = read_transcript(u.dir.file("t.log"));
    EXPECT_TRUE(t.starting({0xB6}).empty()) << "an erase-all went out";
    EXPECT_TRUE(t.starting({0xC1}).empty()) << "a block was written";
    unit.stop();
    const SimState after = read_sim_state(u.dir.file("unit.state"));
    EXPECT_TRUE(after.bytes == before.bytes) << "a refused retry changes nothing";

    // The way back, exactly as the last refusal printed it.
    SimProcess again;
    ASSERT_TRUE(u.power_cycle(again)) << again.error();
    const auto refused = run_loader({"-f", u.fw, "-c", u.ecu()}, "", 90);
    const auto back = run_loader(advised(refused.err, "--recover", u.ecu()), "", 90);
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    again.stop();
    expect_recovered(again.state(), u.fw);
    EXPECT_TRUE(records().empty()) << "the recovery closes the record it finished, and its own";

    // Now the same command is a plain reflash again.
    SimProcess later;
    ASSERT_TRUE(u.power_cycle(later, {"--jumper"})) << later.error();
    const auto plain = run_loader({"-f", u.fw, "-c", u.ecu()}, "", 90);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_FALSE(contains(plain.err, "An unfinished run")) << plain.err;
    later.stop();
    EXPECT_TRUE(records().empty());
}

// A fresh start is the person's own choice: --ignore-unfinished erases as
// asked, and the record stays for the backup it names.
TEST(UnfinishedRun, IgnoreUnfinishedStartsAfresh) {
    LeftUnit u;
    ASSERT_TRUE(u.leave()) << u.first.out << u.first.err;
    SimProcess unit;
    ASSERT_TRUE(u.power_cycle(unit)) << unit.error();
    const auto r = run_loader({"-f", u.fw, "-c", u.ecu(), "--ignore-unfinished"}, "", 90);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "An unfinished run")) << r.err;
    unit.stop();
    expect_image(unit.state(), u.fw);
    EXPECT_EQ(records().size(), 1u) << "the first run's record stays";
}

// Another unit in its monitor on another device is no unit of that record
// where its data pages hold settings that run did not leave there, where they
// hold that run's settings whole (a unit never erased: another unit set up
// alike), or where they are blank (a new unit). It is reflashed as asked.
TEST(UnfinishedRun, AnotherUnitIsNotMatched) {
    LeftUnit u;
    ASSERT_TRUE(u.leave()) << u.first.out << u.first.err;
    struct Case {
        const char* name;
        std::vector<std::string> unit;
        uint8_t page2;  // 0: the file's bytes (nothing of the unit's to keep)
    };
    std::vector<std::string> alike = own_unit_args(u.old_fw);
    alike.insert(alike.end(), {"--start", "monitor"});
    const Case cases[] = {
        {"other settings", {"--start", "monitor", "--fill-page", "2=b2", "--fill-page", "3=b3", "--ports", "33"}, 0xB2},
        {"the same settings, never erased", alike, 0xA2},
        {"blank", {"--start", "monitor", "--fill-page", "2=ff", "--fill-page", "3=ff", "--fill-page", "4=ff",
                   "--fill-page", "5=ff", "--ports", "ff"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // On another device than the record's (its pty, not the link).
        SimProcess unit;
        SimProcess* other = &unit;
        ASSERT_TRUE(unit.start(c.unit)) << unit.error();
        const auto r = run_loader({"-f", u.fw, "-c", other->device()}, "", 90);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(contains(r.err, "An unfinished run")) << r.err;
        other->stop();
        const SimState s = other->state();
        expect_image(s, u.fw);
        const auto file = file_bytes(u.fw);
        for (uint32_t a = 0x100800; a < 0x100C00; ++a) ASSERT_EQ(s.at(a), c.page2 ? c.page2 : file.at(a)) << a;
    }
}

// The set-up that finds the unit in its monitor offers the way back as its
// default answer: every default recovers it.
TEST(UnfinishedRun, TheSetUpOffersTheWayBackAsItsDefault) {
    LeftUnit u;
    ASSERT_TRUE(u.leave()) << u.first.out << u.first.err;
    SimProcess unit;
    ASSERT_TRUE(u.power_cycle(unit)) << unit.error();
    TempDir work;
    // Safety pauses, debug menu, no scan, the device, use it; then every default.
    const auto r = run_process(KV3LOADER_PATH, {}, "\n\n\n\nn\n" + u.ecu() + "\n\n" + "\n\n\n\n\n\n", 240,
                               work.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "\nAn unfinished run may have left this ECU: the run of ")) << r.err;
    EXPECT_TRUE(contains(r.out, "Recover it now, as that command does (y/n default = y)? ")) << r.out;
    EXPECT_TRUE(contains(r.out, "Recovering from " + u.backup + ": keeps pages 2-5, port states\n")) << r.out;
    unit.stop();
    expect_recovered(unit.state(), u.fw);
    EXPECT_TRUE(records().empty());
}

// A fresh start the person chose (--ignore-unfinished) with firmware of
// another data format that writes nothing into the kept pages: the unit runs
// it with those pages blank. A -j run then finds them blank, refuses with the
// restore as the way back, and that restore, run as printed, puts back the
// calibrations and port states but not the tuning pages of the other format,
// saying why; asked for with --pages, those go back too.
TEST(UnfinishedRun, BlankKeptPagesGetTheRestoreWhichHoldsBackTuningOfAnotherFormat) {
    LeftUnit u;
    ASSERT_TRUE(u.leave()) << u.first.out << u.first.err;
    std::vector<std::string> opts = kWindowFirmware;
    opts.insert(opts.end(), {"--format", "KV3-format-2.00", "--data-pages", "2", "--seed", "5"});
    const std::string other = make_firmware(u.dir.path(), "other.s19", opts);
    ASSERT_FALSE(other.empty());
    {
        SimProcess unit;
        ASSERT_TRUE(u.power_cycle(unit)) << unit.error();
        const auto fresh = run_loader({"-n", "-f", other, "-c", u.ecu(), "--ignore-unfinished"}, "", 90);
        ASSERT_EQ(fresh.status, 0) << fresh.err;
        unit.stop();
    }
    SimProcess unit;
    ASSERT_TRUE(u.power_cycle(unit, {"--format", "KV3-format-2.00"})) << unit.error();
    const auto r = run_loader({"-j", "-f", other, "-c", u.ecu()}, "", 90);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "The ECU runs its firmware, but the pages that run was keeping (pages 2-5, port "
                                "states)\nread blank, wholly or in part. Its backup holds them; this puts them back:\n"))
        << r.err;
    const std::string way = advised_line(r.err, "--restore");
    ASSERT_FALSE(way.empty()) << r.err;
    EXPECT_TRUE(contains(r.err, "Nothing was erased: the ECU was reset and runs its firmware again.\n")) << r.err;

    // The set-up, every question answered with its default, stops there too.
    TempDir work;
    {
        std::ifstream in(other, std::ios::binary);
        std::ofstream(work.file("kv3.s19"), std::ios::binary) << in.rdbuf();
    }
    const auto setup = run_process(KV3LOADER_PATH, {}, "\n\n\n\nn\n" + u.ecu() + "\n" + std::string(12, '\n'), 240,
                                   work.path());
    EXPECT_EQ(setup.status, 1) << setup.out << setup.err;
    EXPECT_TRUE(contains(setup.out, "\nStop here, nothing erased, to take that way back (y/n default = y)? ")) << setup.out;
    EXPECT_EQ(advised_line(setup.err, "--restore"), way) << setup.err;
    EXPECT_FALSE(contains(setup.out, "Erasing")) << setup.out;

    const auto restored = run_loader(advised(r.err, "--restore", u.ecu()), "", 90);
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_TRUE(contains(restored.err, "Not restoring the tuning pages 4-5: the backup's data format KV3-format-1 is "
                                       "not the ECU's KV3-format-2 (--pages 4,5 writes them all the same).\n"))
        << restored.err;
    EXPECT_TRUE(records().empty()) << "what this unit can take went back";
    const auto tuning = run_loader({"--restore", u.backup, "--pages", "4,5", "-c", u.ecu(), "-j"}, "", 90);
    EXPECT_EQ(tuning.status, 0) << tuning.err;
    EXPECT_FALSE(contains(tuning.err, "Not restoring")) << tuning.err;
    unit.stop();
    const SimState s = unit.state();
    expect_image(s, other);
    for (uint32_t a = 0x100800; a < 0x101800; ++a) ASSERT_EQ(s.at(a), own_setting(a)) << std::hex << a;
    for (uint32_t a = PORTS; a < PORTS + 0x100; ++a) ASSERT_EQ(s.at(a), kept_setting(a)) << std::hex << a;
}

// A run with -n keeps nothing, but its unit still lacks its firmware: the
// refusal of -j on it gives the recovery, which, as printed, reflashes it.
TEST(UnfinishedRun, ARunThatKeptNothingStillGivesTheFirmwareBack) {
    LeftUnit u;
    ASSERT_TRUE(u.leave({"-n"})) << u.first.out << u.first.err;
    SimProcess unit;
    ASSERT_TRUE(u.power_cycle(unit)) << unit.error();
    const auto r = run_loader({"-j", "-n", "-f", u.fw, "-c", u.ecu()}, "", 90);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "The ECU waits in its boot monitor, where such a run leaves it. That run kept no "
                                "settings; this\nreflashes the firmware:\n"))
        << r.err;
    const auto back = run_loader(advised(r.err, "--recover", u.ecu()), "", 90);
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    unit.stop();
    expect_image(unit.state(), u.fw);
    EXPECT_TRUE(records().empty());
}
