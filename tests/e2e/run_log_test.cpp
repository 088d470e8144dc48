// The log of every run that opens a device, end to end: where it goes, what
// it holds (what was printed, every byte on the line with times, the command
// line, the version, the firmware's SHA-256, the backup's path), that a failed
// run names it, and that a log that cannot be written never fails a run.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/run_log.h"
#include "e2e/background_run.h"
#include "e2e/e2e_support.h"

using namespace kv3test;

namespace {

std::set<std::string> files_in(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

std::string log_folder() {
    return test_state_home() + "/kv3loader/logs";
}

// The path a failed run names in its closing lines; empty when it names none.
std::string named_log(const std::string& err) {
    std::smatch m;
    static const std::regex line("The log of this run: (.*)\nResult: FAILED");
    return std::regex_search(err, m, line) ? m[1].str() : "";
}

const std::vector<std::string> kFirmware = {"--extra-sectors", "2", "--main-kb", "12"};

}  // namespace

TEST(RunLog, AReflashLogsWhatItPrintedEveryByteAndWhatItWorkedWith) {
    SimProcess sim;
    const std::string fw = make_firmware(sim.dir(), "fw.s19", kFirmware);
    ASSERT_TRUE(sim.start({"--load", fw})) << sim.error();
    const auto before = files_in(log_folder());
    const auto r = run_loader({"-j", "-f", fw, "-c", sim.device(), "--backup-dir", sim.dir()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err + r.out, "The log of this run")) << "only a failed run names it";

    std::set<std::string> added;
    for (const auto& name : files_in(log_folder()))
        if (!before.count(name)) added.insert(name);
    std::string text;
    for (const auto& name : added) {
        const std::string t = slurp(log_folder() + "/" + name);
        if (contains(t, sim.device())) text = t;
    }
    ASSERT_FALSE(text.empty()) << "no new log names " << sim.device();

    EXPECT_EQ(text.rfind(std::string("kv3loader ") + KV3_VERSION + ", run started ", 0), 0u) << text.substr(0, 200);
    EXPECT_TRUE(contains(text, "\ncommand line: " + std::string(KV3LOADER_PATH) + " -j -f " + fw + " -c " + sim.device()));
    const auto sum = run_process("/usr/bin/sha256sum", {fw});
    ASSERT_EQ(sum.status, 0);
    EXPECT_TRUE(contains(text, "\n# firmware file " + fw + ", SHA-256 " + sum.out.substr(0, 64) + "\n"));
    const std::regex backup("\n# settings backup (" + sim.dir() + "/kv3-backup-[0-9-]+\\.s19)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, backup)) << text.substr(0, 3000);
    EXPECT_EQ(access(m[1].str().c_str(), R_OK), 0);
    // Every byte with its time, as the trace at -d 3 shows them: the probe,
    // the wake-up and its prompt, the reset at the end.
    EXPECT_TRUE(std::regex_search(text, std::regex("\n\\[ *[0-9]+\\.[0-9]{6}\\] TX: 51\n")));
    EXPECT_TRUE(std::regex_search(text, std::regex("\n\\[ *[0-9]+\\.[0-9]{6}\\] TX: 0d\n\\[ *[0-9]+\\.[0-9]{6}\\] RX: e0 00 3e\n")));
    EXPECT_TRUE(std::regex_search(text, std::regex("\n\\[ *[0-9]+\\.[0-9]{6}\\] TX: b4\n")));
    // What was printed, without the redraws of the progress bar.
    EXPECT_TRUE(contains(text, "Sending jumperless flash command\n"));
    EXPECT_FALSE(contains(text, "\r"));
    EXPECT_TRUE(contains(text, "\nResult: success - wrote "));
    // What a cut-short run would advise, once, though the window is opened
    // again for each of the extra-flash sectors erased.
    const std::string cut_short = "\n# if this run is cut short: The ECU has no complete firmware";
    const size_t first = text.find(cut_short);
    EXPECT_NE(first, std::string::npos) << text.substr(0, 3000);
    EXPECT_EQ(text.find(cut_short, first + 1), std::string::npos) << "the block is written more than once";
}

TEST(RunLog, AFailedRunNamesItsLogAndNoLogIsWrittenWhereNoDeviceOpened) {
    SimProcess silent;
    ASSERT_TRUE(silent.start({"--silent"})) << silent.error();
    const std::string fw = make_firmware(silent.dir(), "fw.s19", kFirmware);
    const auto r = run_loader({"-f", fw, "-c", silent.device(), "--reply-timeout", "1"});
    EXPECT_EQ(r.status, 1);
    const std::string path = named_log(r.err);
    ASSERT_FALSE(path.empty()) << r.err;
    EXPECT_EQ(path.rfind(log_folder() + "/kv3loader-", 0), 0u) << path;
    EXPECT_TRUE(contains(slurp(path), "Result: FAILED")) << path;

    // A file that cannot be flashed is refused before any device opens: no log.
    const auto before = files_in(log_folder());
    std::ofstream(silent.file("bad.s19")) << "not an S-record\n";
    const auto bad = run_loader({"-f", silent.file("bad.s19"), "-c", silent.device()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(named_log(bad.err), "") << bad.err;
    EXPECT_EQ(files_in(log_folder()), before);
}

TEST(RunLog, LogAndNoLogChooseThePlaceAndALogThatCannotBeWrittenFailsNoRun) {
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--jumper"})) << sim.error();
    const auto before = files_in(log_folder());

    const std::string chosen = sim.file("my.log");
    auto r = run_loader({"--info", "-c", sim.device(), "--log", chosen});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(slurp(chosen), "Monitor version: 0x0300")) << slurp(chosen);

    r = run_loader({"--info", "-c", sim.device(), "--no-log"});
    EXPECT_EQ(r.status, 0) << r.err;

    // A planted symbolic link is not followed, and the run goes on.
    const std::string victim = sim.file("victim");
    std::ofstream(victim) << "keep\n";
    ASSERT_EQ(symlink(victim.c_str(), sim.file("link.log").c_str()), 0);
    r = run_loader({"--info", "-c", sim.device(), "--log", sim.file("link.log")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(victim), "keep\n");
    const std::string warning = "Warning: no log of this run: " + sim.file("link.log") +
                                ": Too many levels of symbolic links. The run goes on without it.\n";
    EXPECT_TRUE(contains(r.err, warning)) << r.err;
    EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << "said once";
    EXPECT_EQ(files_in(log_folder()), before) << "--log and --no-log leave the folder alone";

    // On a terminal the warning starts a line of its own, not the end of the
    // device's "Trying:" line.
    Background on_terminal;
    ASSERT_TRUE(on_terminal.start({"--info", "-c", sim.device(), "--log", sim.file("none/x.log")}, sim.dir(), true));
    EXPECT_EQ(on_terminal.wait(30), 0) << on_terminal.terminal;
    EXPECT_TRUE(contains(on_terminal.terminal, " ..\r\nWarning: no log of this run: ")) << on_terminal.terminal;
}

TEST(RunLog, PruningKeepsTheNewestLogsUnderTheBound) {
    TempDir dir;
    // Five logs of 30 MB each (sparse, after the header a log begins with),
    // oldest first by their times; older still, two files of a person's own
    // under a log's name, and a file of another name.
    const std::string header = "kv3loader 3.46, run started 2027-01-01 12:00:00 +0000\ncommand line: kv3loader\n";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"kv3loader-20261230-120000-1.log", "my own notes\n"},
        {"kv3loader-20261231-120000-1.log", "kv3loader was run here, by hand\n"},
        {"kv3loader-20270100-120000-1.log", header}, {"kv3loader-20270101-120000-1.log", header},
        {"kv3loader-20270102-120000-1.log", header}, {"kv3loader-20270103-120000-1.log", header},
        {"kv3loader-20270104-120000-1.log", header}};
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string path = dir.file(files[i].first);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, files[i].second.data(), files[i].second.size()),
                  static_cast<ssize_t>(files[i].second.size()));
        ASSERT_EQ(ftruncate(fd, 30LL * 1024 * 1024), 0);
        close(fd);
        const struct timespec times[2] = {{1000000 + static_cast<time_t>(i) * 60, 0},
                                          {1000000 + static_cast<time_t>(i) * 60, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    std::ofstream(dir.file("notes.txt")) << "mine\n";
    kv3::prune_logs(dir.path(), kv3::LOG_KEEP_BYTES);
    // 150 MB of the loader's logs: the two oldest go, the three newest (90 MB)
    // stay; the person's files stay whatever their name.
    EXPECT_EQ(files_in(dir.path()),
              (std::set<std::string>{"kv3loader-20261230-120000-1.log", "kv3loader-20261231-120000-1.log",
                                     "kv3loader-20270102-120000-1.log", "kv3loader-20270103-120000-1.log",
                                     "kv3loader-20270104-120000-1.log", "notes.txt"}));
}

// A run never writes over a file it reads, nor makes its log the file --read
// writes: refused before the device is opened, naming the file, whatever
// spelling or hard link --log gives it. The files are as they were.
TEST(RunLog, TheLogIsNeverAFileTheRunReadsOrWrites) {
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--transcript", sim.file("t.log")})) << sim.error();
    const std::string fw = make_firmware(sim.dir(), "fw.s19", kFirmware);
    ASSERT_FALSE(fw.empty());
    const std::string backup = sim.file("backup.s19");
    std::ofstream(backup) << "S00600004844521B\n";
    ASSERT_EQ(link(backup.c_str(), sim.file("linked.s19").c_str()), 0);
    const std::string fw_text = slurp(fw), backup_text = slurp(backup);
    const std::string reads = ", which this run reads, and a run never writes over a file it reads. Nothing was done.\n";
    struct Case {
        std::vector<std::string> args;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {{"-j", "-f", fw, "--log", fw}, "Refusing --log " + fw + ": it is the firmware file " + fw + reads},
        {{"-f", fw, "--dry-run", "--log", sim.dir() + "/./fw.s19"},
         "Refusing --log " + sim.dir() + "/./fw.s19: it is the firmware file " + fw + reads},
        {{"--recover", backup, "-f", fw, "--log", sim.file("linked.s19")},
         "Refusing --log " + sim.file("linked.s19") + ": it is the settings backup " + backup + reads},
        {{"--recover", backup, "-f", fw, "--log", fw}, "Refusing --log " + fw + ": it is the firmware file " + fw + reads},
        {{"--restore", backup, "--log", backup}, "Refusing --log " + backup + ": it is the settings backup " + backup + reads},
        {{"--read", sim.file("out.s19"), "--log", sim.dir() + "//out.s19"},
         "Refusing --log " + sim.dir() + "//out.s19: it is the file --read writes (" + sim.file("out.s19") +
             "); give the log another name. Nothing was done.\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-c", sim.device()});
        const auto r = run_loader(args);
        EXPECT_EQ(r.status, 1) << c.refusal;
        EXPECT_TRUE(contains(r.err, c.refusal)) << r.err;
        EXPECT_EQ(last_line(r.err), "Result: FAILED - the log would write over a file of this run; nothing was done "
                                    "(status 1)");
        EXPECT_EQ(slurp(fw), fw_text);
        EXPECT_EQ(slurp(backup), backup_text);
        EXPECT_FALSE(std::ifstream(sim.file("out.s19")).good());
    }
    sim.stop();
    EXPECT_TRUE(read_transcript(sim.file("t.log")).rx.empty()) << "nothing reached the unit";
}

// What a run leaves behind holds the unit's settings: backups, --read files
// and logs are the owner's only (0600) even under umask 0, a --log file that
// was open to others too; a logs folder open to others is closed to them
// (0700), which the log notes.
TEST(RunLog, WhatARunWritesIsItsOwnersOnlyWhateverTheUmask) {
    SimProcess sim;
    const std::string fw = make_firmware(sim.dir(), "fw.s19", kFirmware);
    ASSERT_TRUE(sim.start({"--load", fw})) << sim.error();
    ASSERT_EQ(system(("mkdir -p '" + log_folder() + "' && chmod 0755 '" + log_folder() + "'").c_str()), 0);
    const std::string mine = sim.file("mine.log");
    std::ofstream(mine) << "old\n";
    ASSERT_EQ(chmod(mine.c_str(), 0644), 0);
    const auto before = files_in(log_folder());

    const mode_t saved = umask(0);
    const auto reflash = run_loader({"-j", "-f", fw, "-c", sim.device(), "--backup-dir", sim.dir()});
    const auto read = run_loader({"--read", sim.file("unit.s19"), "-j", "-c", sim.device(), "--log", mine});
    umask(saved);
    ASSERT_EQ(reflash.status, 0) << reflash.err;
    ASSERT_EQ(read.status, 0) << read.err;

    auto mode = [](const std::string& path) {
        struct stat st{};
        return stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
    };
    std::smatch m;
    ASSERT_TRUE(std::regex_search(reflash.out, m, std::regex("Settings backed up to (\\S+\\.s19)"))) << reflash.out;
    EXPECT_EQ(mode(m[1].str()), 0600u) << m[1].str();
    EXPECT_EQ(mode(sim.file("unit.s19")), 0600u);
    EXPECT_EQ(mode(mine), 0600u);
    EXPECT_EQ(slurp(mine).rfind("kv3loader ", 0), 0u) << slurp(mine).substr(0, 500);
    EXPECT_EQ(mode(log_folder()), 0700u);
    std::string log;
    for (const auto& name : files_in(log_folder()))
        if (!before.count(name)) log = log_folder() + "/" + name;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(mode(log), 0600u);
    EXPECT_TRUE(contains(slurp(log), "\n# the logs folder was open to others: it is now closed to them\n"));
}
