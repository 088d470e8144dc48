// What a real bench meets first, with the real binaries: a device that does not
// open and says why, a device another program holds, several units flashed
// side by side, and the answers about the programs themselves.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "e2e/e2e_support.h"
#include "support/pty_pair.h"
#include "support/child_process.h"
#include "support/skip.h"

using namespace kv3test;

namespace {

const std::vector<std::string> kFirmware = {"--extra-sectors", "4", "--main-kb", "40"};

bool can_run_as_nobody() {
    return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
}

// Nothing may have been sent to a device the run could not have.
std::string bytes_waiting(int master) {
    const int flags = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    char buf[256];
    const ssize_t n = read(master, buf, sizeof buf);
    fcntl(master, F_SETFL, flags);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Each way a device fails to open, on both roads (-j or not) and at the quiet
// and the normal debug level: the reason on standard error, status 1, and
// never the ECU messages of a device that opened but stayed silent.
TEST(DeviceOpen, EveryReasonIsSaidAndTheRunEnds) {
    TempDir work;
    // The unprivileged rows read the firmware there, and a run may write its
    // settings backup there (the current directory is checked for that first).
    chmod(work.path().c_str(), 01777);
    const std::string fw = make_firmware(work.path(), "kv3.s19", kFirmware);
    ASSERT_FALSE(fw.empty());
    chmod(fw.c_str(), 0644);

    const struct group* dialout = getgrnam("dialout");
    const std::string group = dialout ? "dialout" : "20";
    const gid_t serial_gid = dialout ? dialout->gr_gid : 20;
    PtyPair denied;  // root's, mode 0600: its group has no access
    ASSERT_EQ(chown(denied.path.c_str(), 0, serial_gid), 0);
    chmod(denied.path.c_str(), 0600);
    PtyPair rooted;  // group root, mode 0660: joining root is no advice to give
    ASSERT_EQ(chown(rooted.path.c_str(), 0, 0), 0);
    chmod(rooted.path.c_str(), 0660);
    PtyPair grouped;  // a serial group with access: joining it is the cure
    ASSERT_EQ(chown(grouped.path.c_str(), 0, serial_gid), 0);
    chmod(grouped.path.c_str(), 0660);

    PtyPair locked;  // held by this process, as another serial program would
    const int holder = open(locked.path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

    struct Row {
        std::string name, device;
        std::vector<std::string> expected;
        bool as_nobody = false;
        int master = -1;
    };
    const std::vector<Row> rows = {
        {"missing", work.file("ttyUSB7"),
         {"\n" + work.file("ttyUSB7") + " does not exist.\n", "/dev/ttyUSB*, /dev/ttyACM*"}},
        {"file", fw, {fw + " is not a terminal (it is a regular file): give the path of a serial device.\n"}},
        {"directory", work.path(),
         {work.path() + " is not a terminal (it is a directory): give the path of a serial device.\n"}},
        {"permission", denied.path,
         {"Permission denied: this user may not open " + denied.path + " (owner root, group " + group +
              ", mode 600).\nJoining group " + group + " would not help: it has no read and write access. ",
          "with a udev rule (for example GROUP=\"dialout\", MODE=\"0660\"",
          "or run the loader from a group that has read and write access to it.\n"},
         true, denied.master},
        {"root group", rooted.path,
         {"Permission denied: this user may not open " + rooted.path + " (owner root, group root, mode 660).\n"
          "Joining group root would not help and is not safe: it is the system's own group. "},
         true, rooted.master},
        {"serial group", grouped.path,
         {"Permission denied: this user may not open " + grouped.path + " (it belongs to group " + group +
              ", mode 660).\n",
          "    sudo usermod -aG " + group + " $USER\nthen log out and log in again"},
         true, grouped.master},
        {"locked", locked.path,
         {locked.path + " is in use by another program (PID " + std::to_string(getpid()) + ", "},
         false, locked.master},
    };
    for (const Row& row : rows) {
        if (row.as_nobody && !can_run_as_nobody()) {
            kv3test::skip_part(row.name + ": needs root and setpriv to run the loader as an unprivileged user");
            continue;
        }
        for (const std::vector<std::string>& road :
             {std::vector<std::string>{"-d", "0", "-j"}, std::vector<std::string>{"-d", "1"}}) {
            SCOPED_TRACE(row.name + " " + road.back());
            std::vector<std::string> args = road;
            args.insert(args.end(), {"-f", fw, "-c", row.device});
            ProcessResult r;
            if (row.as_nobody) {
                args.insert(args.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", KV3LOADER_PATH});
                r = run_process("/usr/bin/setpriv", args, "", 60, work.path());
            } else {
                r = run_process(KV3LOADER_PATH, args, "", 60, work.path());
            }
            EXPECT_EQ(r.status, 1) << r.err;
            for (const std::string& part : row.expected) EXPECT_TRUE(contains(r.err, part)) << r.err;
            if (row.name != "serial group") {
                EXPECT_FALSE(contains(r.err, "usermod")) << r.err;
            }
            EXPECT_FALSE(contains(r.err, "normal mode") || contains(r.err, "No ECU found")) << r.err;
            EXPECT_TRUE(contains(r.err, "Result: FAILED - " + row.device + " did not open (status 1)\n")) << r.err;
            EXPECT_FALSE(contains(r.out, "Settings selected")) << r.out;
            if (row.master >= 0) {
                EXPECT_EQ(bytes_waiting(row.master), "") << "bytes sent to a device not ours";
            }
        }
    }
    close(holder);
}

// In the dialogue, a typed device that does not open is explained before the
// help text of a fruitless probe; the scan itself stays quiet.
// The default backup directory is the one the loader was started in: one it
// may not write is followed by the state folder, and where neither takes the
// backup the run is refused before the device is opened, on the command line
// and in the set-up alike (which asks for a folder first), not once the unit
// is in its monitor.
TEST(DeviceOpen, AnUnwritableCurrentDirectoryIsRefusedFirst) {
    if (!can_run_as_nobody()) {
        kv3test::skip_part("needs root and setpriv to run the loader as an unprivileged user");
        return;
    }
    TempDir work;
    chmod(work.path().c_str(), 0755);
    const std::string fw = make_firmware(work.path(), "kv3.s19", kFirmware);
    ASSERT_FALSE(fw.empty());
    chmod(fw.c_str(), 0644);
    PtyPair unit;
    chmod(unit.path.c_str(), 0666);
    const std::string cwd_said = "The current directory " + work.path() +
                                 ": the loader cannot write the settings backup there (Permission denied)\n";
    const std::string said = "No settings backup can be written there: nothing was done. Exiting.\n";
    const std::vector<std::string> nobody = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", KV3LOADER_PATH};
    std::vector<std::string> args = nobody;
    args.insert(args.end(), {"-j", "-f", fw, "-c", unit.path});
    // The test's state folder is root's own: nobody cannot make it.
    ProcessResult r = run_process("/usr/bin/setpriv", args, "", 60, work.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, cwd_said)) << r.err;
    EXPECT_TRUE(contains(r.err, "The state folder " + test_state_home() + "/kv3loader cannot be made")) << r.err;
    EXPECT_TRUE(contains(r.err, said)) << r.err;
    // The set-up says it before its first question, and asks for a folder.
    r = run_process("/usr/bin/setpriv", nobody, "\n\n\n\n", 60, work.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, cwd_said + "The state folder")) << r.err;
    EXPECT_TRUE(contains(r.out, "Folder for the settings backup (empty: exit): ")) << r.out;
    EXPECT_TRUE(contains(r.err, said)) << r.err;
    EXPECT_FALSE(contains(r.out, "debug")) << r.out;
    // A state folder nobody may write takes the backup instead.
    TempDir state;
    chmod(state.path().c_str(), 0777);
    args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/env", "XDG_STATE_HOME=" + state.path(),
            KV3LOADER_PATH, "-j", "-f", fw, "-c", work.file("no-such-tty"), "--reply-timeout", "1"};
    r = run_process("/usr/bin/setpriv", args, "", 60, work.path());
    EXPECT_TRUE(contains(r.err, cwd_said + "The settings backup goes to the state folder " + state.path() +
                                    "/kv3loader instead.\n"))
        << r.err;
    EXPECT_FALSE(contains(r.err, said)) << r.err;
    // The set-up, given a folder it can write, goes on to its questions.
    r = run_process("/usr/bin/setpriv", nobody, "/dev/null/x\n" + state.path() + "\n\n\n\n", 60, work.path());
    EXPECT_TRUE(contains(r.out, "Debug message Level:")) << r.out << r.err;
    // A recovery writes no backup of its own: it runs from wherever the
    // person stands (here it stops at the backup it cannot read instead).
    args = nobody;
    args.insert(args.end(), {"--recover", work.path() + "/kv3-backup-missing.s19", "-f", fw, "-c", unit.path});
    r = run_process("/usr/bin/setpriv", args, "", 60, work.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(contains(r.err, "No settings backup can be written there")) << r.err;
    EXPECT_TRUE(contains(r.err, "kv3-backup-missing.s19")) << r.err;
    // Nothing was sent to the device.
    int flags = fcntl(unit.master, F_GETFL);
    fcntl(unit.master, F_SETFL, flags | O_NONBLOCK);
    char byte;
    EXPECT_LT(read(unit.master, &byte, 1), 1) << "a byte reached the device";
}

TEST(DeviceOpen, TypedDeviceInTheDialogueSaysWhy) {
    TempDir work;
    const std::string missing = work.file("ttyACM3");
    const auto r = run_process(KV3LOADER_PATH, {}, "\n\n\n\nn\n" + missing + "\nn\n", 60, work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "\n" + missing + " does not exist.\n")) << r.err;
    EXPECT_TRUE(contains(r.out, "No valid ports or ECUs found")) << r.out;
}

// The first loader holds the unit across its phases, here while it waits for a
// person between probe and reflash with the device closed: a second loader is
// refused before it sends anything, naming the holder; the first then flashes.
TEST(Exclusive, ASecondLoaderIsRefusedWhileTheFirstHoldsTheUnit) {
    TempDir work;
    SimProcess sim;
    const std::string fw = make_firmware(work.path(), "kv3.s19", kFirmware);
    ASSERT_FALSE(fw.empty());
    ASSERT_TRUE(sim.start({"--start", "firmware", "--transcript", sim.file("t.log")})) << sim.error();

    ChildProcess first;
    ASSERT_TRUE(first.start(KV3LOADER_PATH, {}, work.path()));
    first.write_input("\n\n\n\nn\n" + sim.device() + "\n");
    ASSERT_TRUE(first.wait_for_output("Do you want to use " + sim.device(), 60)) << first.out();
    const size_t seen = read_transcript(sim.file("t.log")).rx.size();

    const auto second = run_loader({"-j", "-f", fw, "-c", sim.device()});
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(contains(second.err, sim.device() + " is in use by another program (PID " +
                                         std::to_string(first.pid()) + ", kv3loader)"))
        << second.err;
    EXPECT_EQ(read_transcript(sim.file("t.log")).rx.size(), seen) << "the refused loader reached the unit";

    // Use the device, the file, keep everything, the summary and the end report.
    first.write_input("\n\n\n\n\n\n");
    const auto r = first.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    sim.stop();
    EXPECT_EQ(wrong_bytes(sim.state(), fw), 0);
}

// A program that has the device open without any lock (a terminal or a modem
// manager left running) would read the unit's replies as well: the loader
// names it and sends nothing. The unit's own end of its pseudo-terminal is no
// such program.
TEST(Exclusive, AProgramHoldingTheDeviceOpenWithoutALockIsNamed) {
    TempDir work;
    SimProcess sim;
    const std::string fw = make_firmware(work.path(), "kv3.s19", kFirmware);
    ASSERT_FALSE(fw.empty());
    ASSERT_TRUE(sim.start({"--start", "firmware", "--transcript", sim.file("t.log")})) << sim.error();
    ChildProcess holder;
    ASSERT_TRUE(holder.start("/bin/sh", {"-c", "exec sleep 60 < " + sim.device()}));
    // Until sleep (not the shell before its exec) holds the device.
    struct stat device;
    ASSERT_EQ(stat(sim.device().c_str(), &device), 0);
    const std::string proc = "/proc/" + std::to_string(holder.pid());
    const auto holds = [&] {
        struct stat in {};
        std::string name;
        std::getline(std::ifstream(proc + "/comm"), name);
        return name == "sleep" && stat((proc + "/fd/0").c_str(), &in) == 0 && in.st_rdev == device.st_rdev;
    };
    for (int i = 0; i < 250 && !holds(); ++i) usleep(20000);
    ASSERT_TRUE(holds());
    const auto r = run_loader({"-j", "-f", fw, "-c", sim.device()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "\n" + sim.device() + " is in use by another program (PID " +
                                    std::to_string(holder.pid()) + ", sleep): close it and try again.\n"))
        << r.err;
    EXPECT_TRUE(read_transcript(sim.file("t.log")).rx.empty()) << "the loader reached the unit";
}

// A workshop flashes units side by side: four loaders at once, one unit each,
// each unit ending with its own image.
TEST(Exclusive, FourUnitsFlashedAtOnce) {
    constexpr int kUnits = 4;
    TempDir work;
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<std::string> images;
    for (int i = 0; i < kUnits; ++i) {
        std::vector<std::string> args = kFirmware;
        args.insert(args.end(), {"--seed", std::to_string(10 + i)});
        images.push_back(make_firmware(work.path(), "fw" + std::to_string(i) + ".s19", args));
        ASSERT_FALSE(images.back().empty());
        sims.push_back(std::make_unique<SimProcess>());
        ASSERT_TRUE(sims.back()->start({"--start", "firmware"})) << sims.back()->error();
    }
    std::vector<std::unique_ptr<ChildProcess>> loaders;
    for (int i = 0; i < kUnits; ++i) {
        loaders.push_back(std::make_unique<ChildProcess>());
        ASSERT_TRUE(loaders.back()->start(KV3LOADER_PATH, {"-j", "-f", images[i], "-c", sims[i]->device()},
                                          work.path()));
    }
    for (int i = 0; i < kUnits; ++i) {
        const auto r = loaders[i]->finish();
        EXPECT_EQ(r.status, 0) << "unit " << i << ": " << r.err;
    }
    for (int i = 0; i < kUnits; ++i) {
        sims[i]->stop();
        EXPECT_EQ(wrong_bytes(sims[i]->state(), images[i]), 0) << "unit " << i;
    }
}

// Two virtual units on one state file would overwrite each other's flash.
TEST(Exclusive, OneStateFileServesOneUnit) {
    SimProcess first, second;
    ASSERT_TRUE(first.start({})) << first.error();
    EXPECT_FALSE(second.start({"--state", first.state_path()}));
    EXPECT_TRUE(contains(second.log(), "--state " + first.state_path() + " is in use by another unit (PID " +
                                           std::to_string(first.pid()) + ")"))
        << second.log();
    first.stop();
    SimProcess again;
    EXPECT_TRUE(again.start({"--state", first.state_path()})) << again.log();
}

TEST(ProgramInfo, VersionAndHelp) {
    for (const char* program : {KV3LOADER_PATH, KV3SIM_PATH}) {
        const auto r = run_process(program, {"--version"}, "", 10);
        EXPECT_EQ(r.status, 0);
        const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
        EXPECT_EQ(r.out, name + " " + KV3_VERSION + "\n");
    }
    const auto help = run_process(KV3LOADER_PATH, {"--help"}, "", 10);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char* part : {"-c DEV", "--version", "Exit status:", "man kv3loader"})
        EXPECT_TRUE(contains(help.out, part)) << part;
    EXPECT_FALSE(contains(help.out, "Kavrel-3 Firmware Loader")) << "the banner before the help";
    const auto usage = run_process(KV3LOADER_PATH, {"-h"}, "", 10);
    EXPECT_EQ(usage.status, 0);
    EXPECT_TRUE(contains(usage.err, "Usage:\n")) << usage.err;
}
