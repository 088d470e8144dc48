// Interruptions, the settings backup and the way back: signals in and out of
// the critical window, a closed output pipe, backup files and their restore,
// and a power cut mid-programming followed by the advised recovery.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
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
    EXPECT_FALSE(advised(err, "--restore", u.sim.device()).empty()) << err;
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
    EXPECT_FALSE(advised(err, "--restore", u.sim.device()).empty()) << err;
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

TEST(Backup, WrittenBeforeTheEraseWithUniqueNamesAndRestorable) {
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
        if (i == 0) first = r.out.substr(at + 22, r.out.find('\n', at) - at - 22);
        // Printed before the erase begins.
        EXPECT_LT(at, r.out.find("Erasing main flash!"));
    }
    std::vector<std::string> names;
    const auto ls = run_process("/bin/ls", {dir.path()});
    std::istringstream in(ls.out);
    for (std::string n; in >> n;) names.push_back(n);
    ASSERT_EQ(names.size(), 2u) << ls.out;
    // Both hold the port states and the four kept pages, 16 bytes a record.
    for (const std::string& n : names) {
        std::vector<kv3sim::SRecord> recs;
        std::string error;
        ASSERT_TRUE(kv3sim::read_srecord_file(dir.file(n), recs, error)) << error;
        const auto bytes = kv3sim::data_bytes(recs);
        EXPECT_EQ(bytes.size(), 0x100u + 4 * 0x400u) << n;
        EXPECT_EQ(bytes.at(0x100800), 0xA2);
        // As the unit gave it; the first run's write-back then forced it to 0xFF.
        EXPECT_EQ(bytes.at(PORTS + 0x22), dir.file(n) == first ? 0x5A : 0xFF) << n;
    }
}

TEST(Backup, UnwritableDirectoryStopsBeforeTheEraseUnlessTold) {
    Unit u;
    ASSERT_TRUE(u.start({})) << u.sim.error();
    const SimState before = u.sim.state();
    const std::string missing = u.sim.dir() + "/no/such/dir";
    auto r = run_loader({"-j", "-f", u.fw, "-c", u.sim.device(), "--backup-dir", missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Error: could not write the settings backup in " + missing)) << r.err;
    EXPECT_TRUE(contains(r.err, "Stopping before anything is erased")) << r.err;
    EXPECT_TRUE(read_transcript(u.sim.file("t.log")).starting({0xB6}).empty());
    u.sim.stop();
    EXPECT_TRUE(u.sim.state().bytes == before.bytes);

    SimProcess again;
    ASSERT_TRUE(again.start({"--state", u.sim.state_path()})) << again.error();
    r = run_loader({"-j", "-f", u.fw, "-c", again.device(), "--backup-dir", missing, "--backup-optional"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Going on without it.")) << r.err;
    again.stop();
    expect_image(again.state(), u.fw);
}

TEST(Restore, RefusesFilesWithAnythingButDataPageRecords) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* text;
        const char* says;
    };
    const Case cases[] = {
        {"program-flash", "S21470000000112233445566778899AABBCCDDEEFF83\n", "outside the data pages"},
        {"directive", "P 02\nS21410080000000000000000000000000000000000D3\n", "not a data-page record"},
        {"bad-checksum", "S21410080000000000000000000000000000000000D4\n", "not a data-page record"},
        {"empty", "S00600004844521B\n", "nothing to restore"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".s19");
        std::ofstream(path) << c.text;
        // No unit is needed: the file is refused before the device is opened.
        const auto r = run_loader({"--restore", path, "-c", dir.file("no-device")});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    }
}

TEST(Recovery, PowerCutMidProgrammingThenTheAdvisedCommandsBringEverythingBack) {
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

    const auto restore = advised(r.err, "--restore", u.sim.device());
    const auto reflash = advised(r.err, "-f", u.sim.device());
    ASSERT_FALSE(restore.empty());
    ASSERT_FALSE(reflash.empty());
    EXPECT_TRUE(std::find(reflash.begin(), reflash.end(), "-j") == reflash.end());
    usleep(400000);  // the unit's power is back

    const auto rr = run_loader(restore);
    EXPECT_EQ(rr.status, 0) << rr.err;
    EXPECT_TRUE(contains(rr.out, "Restored 4352 bytes from ")) << rr.out;
    const auto rf = run_loader(reflash);
    EXPECT_EQ(rf.status, 0) << rf.err;
    u.sim.stop();

    const SimState s = u.sim.state();
    expect_image(s, u.fw);
    const auto file = file_bytes(u.fw);
    for (uint32_t a = 0x100000; a < 0x102000; ++a) {
        const int page = static_cast<int>((a - 0x100000) >> 10);
        const uint8_t want = page == 2 || page == 3 ? static_cast<uint8_t>(0xA0 + page) : file.at(a);
        ASSERT_EQ(s.at(a), want) << std::hex << "at 0x" << a;
    }
    for (uint32_t a = PORTS; a < PORTS + 0x100; ++a) ASSERT_EQ(s.at(a), a == PORTS + 0x22 ? 0xFF : 0x5A) << a;
}
