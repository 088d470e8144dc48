// Interruptions, the settings backup and the way back: signals in and out of
// the critical window, a closed output pipe, backup files and their restore,
// and a power cut mid-programming followed by the advised recovery.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "e2e/background_run.h"
#include "e2e/window_support.h"
#include "sim/srec.h"

using namespace kv3test;

namespace {

// A unit running older firmware of the same family with its own settings.
struct Unit {
    SimProcess sim;
    std::string fw;
    std::string old_fw_path() const { return sim.dir() + "/old.s19"; }
    bool start(const std::vector<std::string>& extra) {
        std::string old_fw;
        if (!make_window_firmware(sim.dir(), fw, old_fw)) return false;
        std::vector<std::string> args = own_unit_args(old_fw);
        args.insert(args.end(), {"--transcript", sim.file("t.log")});
        args.insert(args.end(), extra.begin(), extra.end());
        return sim.start(args);
    }
};

struct termios settings_of(const std::string& device) {
    struct termios t {};
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        tcgetattr(fd, &t);
        close(fd);
    }
    return t;
}

bool same_settings(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

}  // namespace

TEST(Interruption, SignalsBeforeTheEraseEndAtOnceAndLeaveTheUnitAsItWas) {
    struct Case {
        int sig;
        int status;
        const char* name;
    };
    for (const Case c : {Case{SIGINT, 130, "SIGINT"}, Case{SIGTERM, 143, "SIGTERM"}, Case{SIGHUP, 129, "SIGHUP"}}) {
        SCOPED_TRACE(c.name);
        Unit u;
        // The unit never answers the first port read: the loader waits there.
        ASSERT_TRUE(u.start({"--fault-on", "C0:1=silent"})) << u.sim.error();
        const SimState before = u.sim.state();
        const struct termios original = settings_of(u.sim.device());
        Background b;
        ASSERT_TRUE(b.start({"-j", "-f", u.fw, "-c", u.sim.device(), "--reply-timeout", "60"}, u.sim.dir()));
        ASSERT_TRUE(unit_took(u.sim.file("t.log"), "c0"));
        kill(b.pid, c.sig);
        EXPECT_EQ(b.wait(), c.status) << b.err();
        EXPECT_TRUE(contains(b.err(), std::string("\nInterrupted by ") + c.name + ": nothing was erased. Exiting.\n"))
            << b.err();
        EXPECT_TRUE(same_settings(settings_of(u.sim.device()), original)) << "the port's settings were not restored";
        u.sim.stop();
        EXPECT_TRUE(u.sim.state().bytes == before.bytes);
    }
}

// Two signals before the erase, the second while the first one's stop gives
// the unit back: a closed terminal (SIGHUP twice) lets the give-back finish;
// a second Ctrl-C ends at once and says what the give-back left undone. In
// either case what is said of the unit is what the transcript shows, nothing
// of the unit changed, and --read leaves no file, not even its temporary one.
TEST(Interruption, TwoSignalsBeforeTheEraseGiveTheUnitBackOrSaySo) {
    struct Case {
        const char* name;
        int sig;
        bool read;
    };
    for (const Case c : {Case{"SIGHUP twice in the snapshot", SIGHUP, false},
                         Case{"SIGINT twice in the snapshot", SIGINT, false},
                         Case{"SIGHUP twice in --read -j", SIGHUP, true},
                         Case{"SIGINT twice in --read -j", SIGINT, true}}) {
        SCOPED_TRACE(c.name);
        Unit u;
        // Paced: the read of the data pages takes some 3 s.
        ASSERT_TRUE(u.start({"--baud", "115200"})) << u.sim.error();
        const SimState before = u.sim.state();
        const std::string reads = u.sim.dir() + "/reads";
        ASSERT_EQ(mkdir(reads.c_str(), 0700), 0);
        std::vector<std::string> args = {"-j", "-f", u.fw, "-c", u.sim.device()};
        if (c.read) args = {"-j", "--read", reads + "/unit.s19", "-c", u.sim.device()};
        Background b;
        ASSERT_TRUE(b.start(args, u.sim.dir()));
        ASSERT_TRUE(unit_took(u.sim.file("t.log"), "c0"));
        kill(b.pid, c.sig);
        const std::string name = c.sig == SIGHUP ? "SIGHUP" : "SIGINT";
        ASSERT_TRUE(b.err_shows("\nInterrupted by " + name + ": nothing was erased. Exiting.\n")) << b.err();
        kill(b.pid, c.sig);
        const int status = b.wait();
        const std::string err = b.err();
        EXPECT_EQ(status, 128 + c.sig) << err;
        u.sim.stop();
        EXPECT_TRUE(u.sim.state().bytes == before.bytes) << "the unit changed";
        const bool reset = !read_transcript(u.sim.file("t.log")).starting({0xB4}).empty();
        if (c.sig == SIGHUP) {
            // The terminal is gone: the unit is given back, and said to be.
            EXPECT_TRUE(reset) << err;
            EXPECT_FALSE(contains(err, "ending at once")) << err;
            EXPECT_TRUE(contains(err, c.read ? "The ECU was reset into its firmware.\n"
                                             : "Nothing was erased: the ECU was reset and runs its firmware again.\n"))
                << err;
        } else if (!reset) {
            EXPECT_TRUE(contains(err, "\nInterrupted again: ending at once.\n"
                                      "Nothing was erased, but the ECU was sent into its boot monitor and was not "
                                      "reset: power it off and\non again to start its firmware.\n"))
                << err;
        } else {
            EXPECT_FALSE(contains(err, "was not reset")) << err;
        }
        // Nothing is left in the folder of --read: neither the file nor a temporary one.
        std::string left;
        if (DIR* d = opendir(reads.c_str())) {
            while (const dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    left += std::string(e->d_name) + " ";
            closedir(d);
        }
        EXPECT_EQ(left, "") << err;
    }
}

TEST(Interruption, TwoSignalsInsideTheWindowStopItCleanlyWithAdviceAndBackup) {
    Unit u;
    // The erase-all takes long enough for both signals to come while it runs.
    ASSERT_TRUE(u.start({"--slow-erase", "3000"})) << u.sim.error();
    const struct termios original = settings_of(u.sim.device());
    Background b;
    ASSERT_TRUE(b.start({"-j", "--verify", "-f", u.fw, "-c", u.sim.device()}, u.sim.dir()));
    ASSERT_TRUE(unit_took(u.sim.file("t.log"), "b6"));
    kill(b.pid, SIGINT);
    ASSERT_TRUE(b.err_shows("SIGINT: stopping now would leave the ECU without firmware, so the programming goes on.\n"
                            "A second SIGINT or SIGTERM within 10 s stops it at the next block.\n"))
        << b.err();
    kill(b.pid, SIGTERM);
    EXPECT_EQ(b.wait(), 1) << b.err();
    const std::string err = b.err();
    const std::string out = b.out();
    EXPECT_TRUE(contains(err, "\nSIGTERM again: the programming stops at the next block.\n")) << err;
    // Every block of the file counts: none was written, the extra sectors were never erased.
    const std::vector<int> held = {2, 3, 4, 5};
    int blocks = 0;
    for (const auto& rec : written_records(u.fw)) {
        const int page = static_cast<int>((rec.address & 0xFFFF) >> 10);
        if ((rec.address >> 16) != 0x10 || std::find(held.begin(), held.end(), page) == held.end()) ++blocks;
    }
    EXPECT_TRUE(contains(err, "Programming stopped: terminated (SIGTERM). " + std::to_string(blocks) +
                                  " block(s) were not written.\n"))
        << err;
    EXPECT_TRUE(contains(err, "The ECU has no complete firmware")) << err;
    EXPECT_TRUE(contains(err, "Its boot monitor still answers")) << err;
    EXPECT_FALSE(advised(err, "--recover", u.sim.device()).empty()) << err;
    EXPECT_TRUE(contains(out, "Main flash erased.\n")) << "the erase in flight was finished";
    // Nothing claims work that was not done, and nothing that cannot pass is checked.
    EXPECT_TRUE(contains(out, "Not verifying: the writing stopped.\n")) << out;
    for (const char* claim : {"Sending firmware", "Sending port states", "Sending :", "100.0%", "Verif"})
        EXPECT_FALSE(contains(out, claim)) << claim << " in\n" << out;
    EXPECT_TRUE(same_settings(settings_of(u.sim.device()), original));
    // Nothing was written or erased after the signal, and the unit was not reset.
    const auto t = read_transcript(u.sim.file("t.log"));
    EXPECT_TRUE(t.starting({0xC1}).empty());
    EXPECT_TRUE(t.starting({0xC4}).empty());
    EXPECT_TRUE(t.starting({0xB4}).empty());
}

TEST(Interruption, ASignalWhileTheRunStopsEndsAtOnceWithTheAdviceAndTheClosingLine) {
    Unit u;
    ASSERT_TRUE(u.start({"--slow-erase", "4000"})) << u.sim.error();
    Background b;
    ASSERT_TRUE(b.start({"-j", "-f", u.fw, "-c", u.sim.device()}, u.sim.dir()));
    ASSERT_TRUE(unit_took(u.sim.file("t.log"), "b6"));
    kill(b.pid, SIGINT);
    ASSERT_TRUE(b.err_shows("so the programming goes on.\n")) << b.err();
    kill(b.pid, SIGINT);
    ASSERT_TRUE(b.err_shows("SIGINT again: the programming stops at the next block.\n")) << b.err();
    kill(b.pid, SIGINT);
    EXPECT_EQ(b.wait(), 130);
    const std::string err = b.err();
    EXPECT_TRUE(contains(err, "Interrupted again: ending at once.\n")) << err;
    EXPECT_FALSE(advised(err, "--recover", u.sim.device()).empty()) << err;
    EXPECT_TRUE(contains(err, "\nResult: FAILED - ended at once by SIGINT (status 130)\n")) << err;
}

TEST(Interruption, AClosedOutputPipeDoesNotStopTheFlashing) {
    Unit u;
    ASSERT_TRUE(u.start({})) << u.sim.error();
    const std::string script = std::string("set -o pipefail; '") + KV3LOADER_PATH + "' -j -f '" + u.fw + "' -c '" +
                               u.sim.device() + "' -d 2 | head -c 10 > /dev/null; echo \"status ${PIPESTATUS[0]}\" >&2";
    const auto r = run_process("/bin/bash", {"-c", script}, "", 120, u.sim.dir());
    EXPECT_TRUE(contains(r.err, "status 0")) << r.err;
    u.sim.stop();
    expect_image(u.sim.state(), u.fw);
}

TEST(Backup, TheWholeAreaWithItsHeaderBeforeTheEraseUnderUniqueNames) {
    Unit u;
    ASSERT_TRUE(u.start({})) << u.sim.error();
    TempDir dir;
    // A file of the name the clock gives must never be overwritten.
    std::string first;
    for (int i = 0; i < 2; ++i) {
        const auto r = run_loader({"-j", "-f", u.fw, "-c", u.sim.device(), "--backup-dir", dir.path()});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string said = "Settings backed up to " + dir.path() + "/kv3-backup-";
        const size_t at = r.out.find(said);
        ASSERT_NE(at, std::string::npos) << r.out;
        const size_t name_at = at + 22;
        if (i == 0) first = r.out.substr(name_at, r.out.find(' ', name_at) - name_at);
        EXPECT_TRUE(contains(r.out.substr(at), " (keeps pages 2-5, port states)\n")) << r.out;
        // Printed before the erase begins.
        EXPECT_LT(at, r.out.find("Erasing main flash!"));
    }
    std::vector<std::string> names;
    const auto ls = run_process("/bin/ls", {"-A", dir.path()});
    std::istringstream in(ls.out);
    for (std::string n; in >> n;) names.push_back(n);
    ASSERT_EQ(names.size(), 2u) << "no temporary file is left: " << ls.out;
    const auto sha = run_process("/usr/bin/sha256sum", {u.fw});
    ASSERT_EQ(sha.status, 0);
    const std::string digest = sha.out.substr(0, 64);
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        std::vector<kv3sim::SRecord> recs;
        std::string error;
        ASSERT_TRUE(kv3sim::read_srecord_file(dir.file(n), recs, error)) << error;
        std::vector<std::string> header;
        for (const auto& rec : recs)
            if (rec.type == '0') header.emplace_back(rec.data.begin(), rec.data.end());
        const std::vector<std::string> want = {"kv3-backup",
                                               "held-pages=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,"
                                               "21,22,23,24,25,26,27,28,29,30,31",
                                               "kept-pages=2,3,4,5", "kept-ports=yes",
                                               "data-format=KV3-format-1", "firmware=" + u.fw,
                                               "sha256=" + digest};
        EXPECT_EQ(header, want);
        ASSERT_EQ(recs.back().type, '8') << "ends with its end record";
        // Every byte of the area, as the unit held it before the erase.
        const auto bytes = kv3sim::data_bytes(recs);
        EXPECT_EQ(bytes.size(), 0x8000u);
        EXPECT_EQ(bytes.at(0x100800), 0xA2);
        EXPECT_EQ(bytes.at(0x101400), 0xA5);
        // As the unit gave it; the first run's write-back then forced it to 0xFF.
        EXPECT_EQ(bytes.at(PORTS + 0x22), dir.file(n) == first ? 0x5A : 0xFF);
    }
}

TEST(Backup, AnUnusableDirectoryIsRefusedBeforeTheDeviceIsOpenedUnlessTold) {
    Unit u;
    ASSERT_TRUE(u.start({})) << u.sim.error();
    const SimState before = u.sim.state();
    const std::string missing = u.sim.dir() + "/no/such/dir";
    auto r = run_loader({"-j", "-f", u.fw, "-c", u.sim.device(), "--backup-dir", missing});
    EXPECT_EQ(r.status, 1);
    const std::string state = test_state_home() + "/kv3loader";
    EXPECT_TRUE(contains(r.err, "--backup-dir " + missing + ": No such file or directory\n"
                                "No settings backup can be written there: nothing was done. Exiting.\n"
                                "The loader's state folder takes it: --backup-dir " + state + "\n"))
        << r.err;
    EXPECT_EQ(last_line(r.err), "Result: FAILED - no settings backup can be written there; nothing was done (status 1)");
    EXPECT_TRUE(read_transcript(u.sim.file("t.log")).rx.empty()) << "the device was opened";
    // A file where the directory should be.
    r = run_loader({"-j", "-f", u.fw, "-c", u.sim.device(), "--backup-dir", u.fw});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "--backup-dir " + u.fw + ": not a directory\n")) << r.err;
    u.sim.stop();
    EXPECT_TRUE(u.sim.state().bytes == before.bytes);

    SimProcess again;
    ASSERT_TRUE(again.start({"--state", u.sim.state_path()})) << again.error();
    // Told that it is optional: the state folder takes it, before the erase.
    r = run_loader({"-j", "-f", u.fw, "-c", again.device(), "--backup-dir", missing, "--backup-optional"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "The settings backup goes to the state folder " + state + " instead.\n")) << r.err;
    const std::string written = written_backup(r.out);
    EXPECT_EQ(written.rfind(state + "/kv3-backup-", 0), 0u) << r.out;
    EXPECT_LT(r.out.find("Settings backed up to"), r.out.find("Erasing main flash!")) << r.out;
    EXPECT_TRUE(read_backup(written).ok) << written;
    // Where the state folder cannot take it either, the run goes on without.
    r = run_loader_without_state_folder(
        {"-j", "-f", u.fw, "-c", again.device(), "--backup-dir", missing, "--backup-optional"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Warning: going on without a settings backup (--backup-optional).\n")) << r.err;
    again.stop();
    expect_image(again.state(), u.fw);
}

// A state folder with a space in its path (a common user folder on Windows)
// is named for --backup-dir quoted for the shell: the option as printed,
// added to the same command in a shell, runs and writes the backup there.
TEST(Backup, TheStateFolderIsNamedQuotedAndWorksAsPrinted) {
    Unit u;
    ASSERT_TRUE(u.start({})) << u.sim.error();
    const std::string home = u.sim.dir() + "/a b";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    const std::string command = "XDG_STATE_HOME=\"$1\" \"$2\" -j -f \"$3\" -c \"$4\" ";
    const std::vector<std::string> words = {"sh", home, KV3LOADER_PATH, u.fw, u.sim.device()};
    std::vector<std::string> refused = {"-c", command + "--backup-dir \"$5\""};
    refused.insert(refused.end(), words.begin(), words.end());
    refused.push_back(u.sim.dir() + "/no/such/dir");
    const auto r = run_process("/bin/sh", refused, "", 90);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string said = "The loader's state folder takes it: ";
    const std::string option = "--backup-dir '" + home + "/kv3loader'";
    ASSERT_TRUE(contains(r.err, said + option + "\n")) << r.err;

    std::vector<std::string> as_printed = {"-c", command + option};
    as_printed.insert(as_printed.end(), words.begin(), words.end());
    const auto c = run_process("/bin/sh", as_printed, "", 90);
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_EQ(written_backup(c.out).rfind(home + "/kv3loader/kv3-backup-", 0), 0u) << c.out;
    u.sim.stop();
    expect_image(u.sim.state(), u.fw);
}

// Told to go on without a backup that cannot be written, a run that ends
// inside the window can only advise a reflash that keeps what the pages hold
// now: nothing after a power cut mid-programming (the file's defaults), the
// calibrations and port states after a failed check (everything was written
// back). That command, run as printed (it must do without a backup too),
// works against the unit powered up again in its monitor.
TEST(Backup, WithoutOneTheAdvisedReflashWorksAsPrinted) {
    struct Case {
        const char* name;
        const char* fault;
        const char* said;
        uint32_t pages;  // kept by the advised reflash
        bool ports;
        uint32_t lost = 0;  // 16 bytes of the kept settings that the write-back never stored
    };
    const Case cases[] = {
        {"power cut mid-programming", "C1:20=die=300", "Reflash it with the file's defaults for every setting:\n", 0,
         false},
        {"a block never stored", "unstored", "Its settings were written back. Reflash it (", 0x0C, true},
        // The first block of page 2 written back is acknowledged and not
        // stored: only the unit holds what is left, and the reflash keeps it.
        {"a kept block never stored", "unstored-kept",
         "The ECU did not store 16 byte(s) of the settings this run wrote back, and no settings backup holds\n"
         "them: those bytes are lost. What is left of the settings this run was keeping (pages 2-5, port states)\n"
         "is in the ECU, and only there. Reflash it (the reflash through the boot monitor keeps what is left\n"
         "of its calibrations and port states; its tuning pages take the file's defaults: re-load your KVQ /\n"
         "tuning settings afterwards):\n",
         0x0C, true, 0x100800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Unit u;
        std::string fault = c.fault;
        if (fault == "unstored") {
            // A program-flash write of the pass (pages 2-5 are held back):
            // only the check after the reset can find it.
            std::string fw, old_fw;
            ASSERT_TRUE(make_window_firmware(u.sim.dir(), fw, old_fw));
            int n = 0;
            for (const auto& rec : written_records(fw)) {
                const uint32_t page = (rec.address & 0xFFFF) >> 10;
                if ((rec.address >> 16) == 0x10 && page >= 2 && page <= 5) continue;
                if (++n > 20 && rec.address >= 0x700000) break;
            }
            fault = "C1:" + std::to_string(n) + "=unstored";
        } else if (fault == "unstored-kept") {
            // The pass, then the 16 port-state blocks, then page 2's first.
            std::string fw, old_fw;
            ASSERT_TRUE(make_window_firmware(u.sim.dir(), fw, old_fw));
            int n = 0;
            for (const auto& rec : written_records(fw)) {
                const uint32_t page = (rec.address & 0xFFFF) >> 10;
                if (!((rec.address >> 16) == 0x10 && page >= 2 && page <= 5)) ++n;
            }
            fault = "C1:" + std::to_string(n + 16 + 1) + "=unstored";
        }
        ASSERT_TRUE(u.start({"--fault-on", fault})) << u.sim.error();
        const SimState before = u.sim.state();
        const std::string missing = u.sim.dir() + "/no/such/dir";
        const auto r = run_loader_without_state_folder({"-j", "-f", u.fw, "-c", u.sim.device(), "--backup-dir",
                                                        missing, "--backup-optional", "--reply-timeout", "1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "The ECU has no complete firmware")) << r.err;
        EXPECT_TRUE(contains(r.err, c.said)) << r.err;
        if (c.lost) EXPECT_FALSE(contains(r.err, "Its settings were written back")) << r.err;
        const std::string warning = "Warning: could not write the settings backup";
        EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << "said once, not before every erase:\n" << r.err;
        usleep(400000);  // the unit's power is back
        u.sim.stop();

        SimProcess again;
        ASSERT_TRUE(again.start({"--state", u.sim.state_path(), "--start", "monitor"})) << again.error();
        const auto command = advised(r.err, "--backup-optional", again.device());
        ASSERT_FALSE(command.empty()) << r.err;
        // Where a person would run it: here a folder nobody else uses.
        const auto rr = run_process(KV3LOADER_PATH, command, "", 90, again.dir());
        EXPECT_EQ(rr.status, 0) << rr.out << rr.err;
        again.stop();
        const SimState s = again.state();
        expect_image(s, u.fw);
        SimState left = before;  // the unit's settings, less what was never stored
        for (uint32_t k = 0; c.lost && k < 16; ++k) left.bytes.at(0x100000 + (c.lost - 0x100000) + k) = 0xFF;
        expect_data_pages(s, left, u.fw, c.pages, c.ports);
    }
}

TEST(Restore, RefusesWhatItCannotRestoreWhole) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* text;
        const char* says;
    };
    const std::string end = "S804000000FB\n";
    const Case cases[] = {
        {"program-flash", "S21470000000112233445566778899AABBCCDDEEFF83\nS804000000FB\n",
         " is a firmware file, not a settings backup.\n"},
        {"directive", "P 02\nS21410080000000000000000000000000000000000D3\nS804000000FB\n",
         " is a firmware file, not a settings backup.\n"},
        {"S1 record", "S1130000000102030405060708090A0B0C0D0E0F74\nS9030000FC\n",
         " is a firmware file, not a settings backup.\n"},
        {"bad-checksum", "S21410080000000000000000000000000000000000D4\nS804000000FB\n",
         " line 1: not a data-page record; refusing to restore from this file.\n"},
        // S3 at 0xFFFFFFF8: its end wraps in 32 bits; only S2 is a backup's.
        {"S3 wrapping", "S30DFFFFFFF80102030405060708D9\nS70500000000FA\n",
         " line 1: not a data-page record; refusing to restore from this file.\n"},
        {"past the area", "S214107FF80000000000000000000000000000000064\nS804000000FB\n",
         " line 1: address 0x107ff8 is outside the data pages 0x100000-0x107FFF; refusing to restore from this "
         "file.\n"},
        {"cut short", "S00D00006B76332D6261636B75703B\nS21410080000000000000000000000000000000000D3\n",
         ": the file ends at line 2 without its end record: it was cut short; refusing to restore from this file.\n"},
        {"empty", "S00600004844521B\nS804000000FB\n", " holds no kept settings: nothing to restore.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".s19");
        std::ofstream(path) << c.text;
        // No unit is needed: the file is refused before the device is opened.
        const auto r = run_loader({"--restore", path, "-c", dir.file("no-device")});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, path + c.says)) << r.err;
    }
}

TEST(Recovery, PowerCutMidProgrammingThenTheOneAdvisedCommandBringsEverythingBack) {
    Unit u;
    // The unit loses power at a block in the middle of the programming and
    // comes back in its monitor with what was written by then.
    ASSERT_TRUE(u.start({"--fault-on", "C1:20=die=300"})) << u.sim.error();
    const auto r = run_loader({"-j", "-f", u.fw, "-c", u.sim.device(), "--reply-timeout", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Programming stopped: the link to the ECU is lost. ")) << r.err;
    // One message for the stop, not one per block left.
    size_t block_errors = 0;
    for (size_t at = r.err.find("Error in send_block_s12x()"); at != std::string::npos;
         at = r.err.find("Error in send_block_s12x()", at + 1))
        ++block_errors;
    EXPECT_LE(block_errors, 1u) << r.err;
    EXPECT_TRUE(contains(r.err, "Its boot monitor still answers")) << r.err;
    EXPECT_TRUE(contains(r.err, "this run was keeping: pages 2-5, port states):\n")) << r.err;

    // One command, absolute paths, the device as given.
    const auto recover = advised(r.err, "--recover", u.sim.device());
    // The run's own reply bound goes with it.
    ASSERT_EQ(recover.size(), 8u) << r.err;
    EXPECT_EQ(recover[6], "--reply-timeout");
    EXPECT_EQ(recover[7], "1");
    EXPECT_EQ(recover[0], "--recover");
    EXPECT_EQ(recover[1][0], '/') << recover[1];
    EXPECT_TRUE(contains(recover[1], "/kv3-backup-")) << recover[1];
    EXPECT_EQ(recover[2], "-f");
    EXPECT_EQ(recover[3], u.fw);
    usleep(400000);  // the unit's power is back
    u.sim.stop();

    // The recovery itself loses power while it checks the settings it wrote
    // back (its first reads): it advises the very same command, which then
    // finds the pages holding the backup already.
    SimProcess again;
    ASSERT_TRUE(again.start({"--state", u.sim.state_path(), "--start", "monitor", "--fault-on", "C0:2=die=300"}))
        << again.error();
    std::vector<std::string> cut_args = advised(r.err, "--recover", again.device());
    cut_args.insert(cut_args.end(), {"--reply-timeout", "1"});  // the power cut is not waited out
    const auto cut = run_loader(cut_args, "", 60);
    EXPECT_EQ(cut.status, 1);
    EXPECT_TRUE(contains(cut.out, "Recovering from " + recover[1] + ": keeps pages 2-5, port states\n")) << cut.out;
    EXPECT_FALSE(contains(cut.out, "Settings backed up to")) << "the backup given stands";
    EXPECT_EQ(advised(cut.err, "--recover", again.device()), advised(r.err, "--recover", again.device())) << cut.err;
    usleep(400000);
    const auto rr = run_loader(advised(cut.err, "--recover", again.device()), "", 60);
    EXPECT_EQ(rr.status, 0) << rr.err;
    again.stop();

    const SimState s = again.state();
    expect_image(s, u.fw);
    const auto file = file_bytes(u.fw);
    for (uint32_t a = 0x100000; a < 0x102000; ++a) {
        const int page = static_cast<int>((a - 0x100000) >> 10);
        const uint8_t want = page >= 2 && page <= 5 ? static_cast<uint8_t>(0xA0 + page) : file.at(a);
        ASSERT_EQ(s.at(a), want) << std::hex << "at 0x" << a;
    }
    for (uint32_t a = PORTS; a < PORTS + 0x100; ++a) ASSERT_EQ(s.at(a), a == PORTS + 0x22 ? 0xFF : 0x5A) << a;
}

// Powered off and on after the failed run, a unit whose firmware still
// starts runs it: the advised recovery says how to reach the monitor, and,
// once the boot jumper is fitted, the same command does the recovery.
TEST(Recovery, AUnitThatRunsItsFirmwareAgainIsToldToFitTheJumper) {
    Unit u;
    ASSERT_TRUE(u.start({"--fault-on", "C1:20=die=300"})) << u.sim.error();
    const auto r = run_loader({"-j", "-f", u.fw, "-c", u.sim.device(), "--reply-timeout", "1"});
    ASSERT_EQ(advised(r.err, "--recover", u.sim.device()).size(), 8u) << r.err;
    usleep(400000);
    u.sim.stop();
    const SimState left = u.sim.state();

    // Power-on runs what flash holds, as it does on a unit whose reset
    // vector was written before the run ended.
    SimProcess running;
    ASSERT_TRUE(running.start({"--state", u.sim.state_path(), "--start", "firmware"})) << running.error();
    const auto refused = run_loader(advised(r.err, "--recover", running.device()), "", 60);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.err, "The ECU runs its firmware, but a recovery goes through its boot monitor. Power "
                                      "the ECU off, fit the\nboot jumper, power it on and run the same command "
                                      "again.\n"))
        << refused.err;
    running.stop();
    EXPECT_TRUE(running.state().bytes == left.bytes) << "a refused recovery changes nothing";

    SimProcess jumper;
    ASSERT_TRUE(jumper.start({"--state", u.sim.state_path(), "--jumper"})) << jumper.error();
    const auto rr = run_loader(advised(r.err, "--recover", jumper.device()), "", 90);
    EXPECT_EQ(rr.status, 0) << rr.out << rr.err;
    jumper.stop();
    expect_image(jumper.state(), u.fw);
}

// The person replaced the firmware file after the failed run: the recovery
// takes the other file, says so in one line, and keeps the calibrations and
// port states, and the tuning pages only where the backup's data format is
// the new file's.
TEST(Recovery, AnotherFirmwareFileIsTakenWithTheTuningOfItsDataFormatOnly) {
    struct Case {
        const char* name;
        std::vector<std::string> file;  // kv3genfw options; empty: the old firmware
        bool same_path;                 // written over the interrupted run's file
        const char* says;               // after the file's path
        const char* tail;               // after the interrupted run's file, where it is named
        uint32_t kept;
        const char* road = "-j";        // of the interrupted run                  // data pages that come back from the backup
    };
    const Case cases[] = {
        {"another file, same data format", {}, false, ", not the file the interrupted run was writing (",
         "): keeps pages 2-5, port states\n", 0x3C},
        {"another data format", {"--format", "KV3-format-2.00", "--seed", "3"}, false,
         ", not the file the interrupted run was writing (",
         "): keeps pages 2-3, port states; not the tuning pages 4-5: the backup's data format KV3-format-1 is not "
         "the file's\n",
         0x0C},
        {"the same path, other bytes", {"--seed", "4"}, true,
         ", whose bytes are not those the interrupted run was writing: keeps pages 2-5, port states\n", "", 0x3C},
        // Its backup keeps every page: the port states' page brings back the port states.
        {"after a quick reflash", {}, false, ", not the file the interrupted run was writing (",
         "): keeps pages 2-5, port states\n", 0x3C, "-q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget_unfinished_runs();
        Unit u;
        ASSERT_TRUE(u.start({"--fault-on", "C1:20=die=300"})) << u.sim.error();
        const auto r = run_loader({c.road, "-f", u.fw, "-c", u.sim.device(), "--reply-timeout", "1"});
        std::vector<std::string> recover = advised(r.err, "--recover", u.sim.device());
        ASSERT_EQ(recover.size(), 8u) << r.err;
        usleep(400000);
        u.sim.stop();
        std::string other = u.old_fw_path();
        if (!c.file.empty()) {
            std::vector<std::string> opts = kWindowFirmware;
            opts.insert(opts.end(), c.file.begin(), c.file.end());
            other = c.same_path ? u.fw : u.sim.dir() + "/new.s19";
            if (c.same_path) unlink(u.fw.c_str());
            ASSERT_EQ(make_firmware(u.sim.dir(), c.same_path ? "fw.s19" : "new.s19", opts), other);
        }
        recover[3] = other;
        SimProcess back;
        ASSERT_TRUE(back.start({"--state", u.sim.state_path(), "--start", "monitor"})) << back.error();
        recover[5] = back.device();
        const auto rr = run_loader(recover, "", 90);
        EXPECT_EQ(rr.status, 0) << rr.out << rr.err;
        EXPECT_TRUE(contains(rr.out, "Recovering with " + other + c.says + (c.same_path ? "" : u.fw + c.tail)))
            << rr.out;
        back.stop();
        const SimState s = back.state();
        expect_image(s, other);
        const auto file = file_bytes(other);
        for (uint32_t a = 0x100000; a < 0x102000; ++a) {
            const uint32_t page = (a - 0x100000) >> 10;
            const uint8_t want = c.kept >> page & 1 ? own_setting(a) : file.count(a) ? file.at(a) : 0xFF;
            ASSERT_EQ(s.at(a), want) << std::hex << "at 0x" << a;
        }
        for (uint32_t a = PORTS; a < PORTS + 0x100; ++a) ASSERT_EQ(s.at(a), kept_setting(a)) << std::hex << a;
    }
}

// A recovery refuses what it cannot do whole, before the device is opened.
TEST(Recovery, RefusesAPartialBackupAndJumperless) {
    Unit u;
    ASSERT_TRUE(u.start({"--fault-on", "C1:20=die=300"})) << u.sim.error();
    const auto r = run_loader({"-j", "-f", u.fw, "-c", u.sim.device(), "--reply-timeout", "1"});
    const auto recover = advised(r.err, "--recover", u.sim.device());
    ASSERT_EQ(recover.size(), 8u) << r.err;
    const std::string backup = recover[1];
    TempDir dir;
    // The same header with half the area: not whole.
    std::string text = slurp(backup), half;
    std::istringstream lines(text);
    int n = 0;
    for (std::string line; std::getline(lines, line);)
        if (line[1] != '2' || n++ < 1024) half += line + "\n";
    std::ofstream(dir.file("half.s19")) << half;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {"half a backup", {"--recover", dir.file("half.s19"), "-f", u.fw, "-c", u.sim.device()},
         dir.file("half.s19") + " does not hold the whole data-page area 0x100000-0x107FFF: it cannot be recovered "
                                "from.\nExiting.\n"},
        {"-j", {"-j", "--recover", backup, "-f", u.fw, "-c", u.sim.device()},
         "--recover works through the boot monitor, where the interrupted run left the ECU: leave out -j and "
         "-q.\nExiting.\n"},
    };
    const size_t units_before = read_transcript(u.sim.file("t.log")).rx.size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rr = run_loader(c.args);
        EXPECT_EQ(rr.status, 1);
        EXPECT_TRUE(contains(rr.err, c.says)) << rr.err;
    }
    u.sim.stop();
    EXPECT_EQ(read_transcript(u.sim.file("t.log")).rx.size(), units_before) << "the device was opened";
}
