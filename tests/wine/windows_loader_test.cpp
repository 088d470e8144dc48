// The Windows loader end to end: kv3loader.exe under Wine against a kv3sim
// process on a COM port (wine_support.h says how, and where Wine is not
// Windows). The same roads as the Linux tests, checked by what the unit
// holds afterwards: the monitor road, -j, -q, a power cut and the printed
// --recover run in cmd.exe as printed, --read, --info and --dry-run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "e2e/e2e_support.h"
#include "wine/wine_unit.h"

using namespace kv3test;

namespace {

const std::vector<std::string> kSmallFirmware = {"--extra-sectors", "4", "--main-kb", "24"};

// Settings no other test's unit holds: the record of an unfinished run that
// a test leaves behind for a while (the Wine prefix's state folder is shared
// by the tests that run side by side) fits this unit alone.
std::vector<std::string> settings_of_its_own(std::vector<std::string> args) {
    for (const char* page : {"2=37", "3=38", "4=39", "5=3a"}) args.insert(args.end(), {"--fill-page", page});
    args.insert(args.end(), {"--ports", "3b"});
    return args;
}

}  // namespace

TEST(WindowsLoader, HelpAndUsageNameTheExeAndItsComPorts) {
    const auto r = run_windows_loader({"--help"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Usage: kv3loader.exe [options]\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  -c COMn         COM port (default: the first one Windows lists, else COM1)\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "a first Ctrl-C or Ctrl-Break only warns")) << r.out;
    const auto bad = run_windows_loader({"-d", "9"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(contains(bad.err, "Usage:\nkv3loader.exe [-j] [-f <s19file>] [-c <serial dev>]")) << bad.err;
}

TEST(WindowsLoader, MissingComPortIsExplainedByName) {
    WinUnit u;
    ASSERT_TRUE(u.start({"--start", "monitor"})) << u.sim.error();
    const std::string fw = make_firmware(u.sim.dir(), "fw.s19", kSmallFirmware);
    const auto r = run_windows_loader({"-f", windows_path(fw), "-c", "COM249"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "\nCOM249 does not exist.\n")) << r.err;
}

// --list reads the registry's SERIALCOMM map, which Wine fills from the COM
// ports of its own making (COM1 -> /dev/ttyS0 at least), as Windows fills it
// from its serial drivers: every port the map names is listed.
TEST(WindowsLoader, ListShowsTheComPortsOfTheRegistry) {
    const auto map = run_under_wine({"reg", "query", "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM"});
    ASSERT_EQ(map.status, 0) << map.err;
    std::vector<std::string> ports;
    std::istringstream in(map.out);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("REG_SZ");
        if (at == std::string::npos) continue;
        std::istringstream rest(line.substr(at + 6));
        std::string port;
        if (rest >> port) ports.push_back(port);
    }
    ASSERT_FALSE(ports.empty()) << map.out;
    const auto r = run_windows_loader({"--list"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& port : ports) EXPECT_TRUE(contains(r.out, "\n" + port + "\n")) << port << "\n" << r.out;
    EXPECT_TRUE(contains(r.out, "Result: success - the serial devices were listed; nothing was changed\n")) << r.out;
}

// In a folder whose name is not ASCII: the paths reach Windows whole (UTF-8
// inside, wide at its calls), the firmware's and the backup's.
TEST(WindowsLoader, MonitorRoadWritesTheImage) {
    WinUnit u;
    const std::string folder = u.sim.dir() + "/M\xC3\xA4ster";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    u.fw = make_firmware(folder, "fw.s19", kSmallFirmware);
    ASSERT_FALSE(u.fw.empty());
    ASSERT_TRUE(u.start({"--start", "monitor"})) << u.sim.error();
    const auto r = run_windows_loader({"-f", u.win_fw(), "-c", u.com(), "--backup-dir", windows_path(folder)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Jumperless reflash disabled\n")) << r.out;
    // The backup is named with Windows' separator, whole under its name.
    const std::string said = "Settings backed up to " + windows_path(folder) + "\\kv3-backup-";
    ASSERT_TRUE(contains(r.out, said)) << r.out;
    const size_t at = r.out.find(said) + said.size() - std::string("kv3-backup-").size();
    const std::string name = r.out.substr(at, r.out.find(' ', at) - at);
    EXPECT_EQ(access((folder + "/" + name).c_str(), R_OK), 0) << name;
    EXPECT_TRUE(contains(r.out, "\nResult: success - wrote ")) << r.out;
    EXPECT_EQ(u.sim.stop(), 0);
    EXPECT_EQ(wrong_bytes(u.sim.state(), u.fw), 0);
}

TEST(WindowsLoader, JumperlessReflashKeepsTheUnitsSettings) {
    WinUnit u;
    ASSERT_TRUE(u.start_running({})) << u.sim.error();
    const auto r = run_windows_loader({"-j", "-f", u.win_fw(), "-c", u.com(), "--backup-dir", windows_path(u.sim.dir())});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "\nResult: success - wrote ")) << r.out;
    EXPECT_EQ(u.sim.stop(), 0);
    EXPECT_EQ(wrong_bytes(u.sim.state(), u.fw), 0);
    expect_own_settings_kept(u.sim.state());
}

TEST(WindowsLoader, QuickReflashRewritesOnlyTheChangedSectors) {
    WinUnit u;
    ASSERT_TRUE(u.start_running({})) << u.sim.error();
    const auto r = run_windows_loader({"-q", "-f", u.win_fw(), "-c", u.com(), "--backup-dir", windows_path(u.sim.dir())});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "\nResult: success")) << r.out;
    EXPECT_EQ(u.sim.stop(), 0);
    EXPECT_EQ(wrong_bytes(u.sim.state(), u.fw), 0);
    expect_own_settings_kept(u.sim.state());
}

// The unit loses power in the middle of the programming and comes back in
// its monitor; the one printed command, typed into cmd.exe as printed (from a
// folder with a space in its name, so that it carries quotes), brings the
// firmware and the kept settings back.
TEST(WindowsLoader, PowerCutThenThePrintedRecoverRunsInCmdAsPrinted) {
    WinUnit u;
    ASSERT_TRUE(u.start_running({"--fault-on", "C1:20=die=300"})) << u.sim.error();
    const std::string spaced = u.sim.dir() + "/fw folder";
    ASSERT_EQ(mkdir(spaced.c_str(), 0700), 0);
    const std::string fw = spaced + "/fw.s19";
    ASSERT_EQ(rename(u.fw.c_str(), fw.c_str()), 0);
    u.fw = fw;
    const std::string log = u.sim.file("run.log");
    const auto r = run_windows_loader({"-j", "-f", u.win_fw(), "-c", u.com(), "--reply-timeout", "1", "--backup-dir",
                                       windows_path(u.sim.dir()), "--log", windows_path(log)});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Programming stopped: the link to the ECU is lost. ")) << r.err;
    const std::string command = advised_line(r.err, "--recover");
    ASSERT_FALSE(command.empty()) << r.err;
    EXPECT_TRUE(contains(command, " -f \"" + u.win_fw() + "\" -c " + u.com() + " ")) << command;
    EXPECT_FALSE(contains(r.err, "(in PowerShell:")) << "one line runs in both shells: " << r.err;
    // Had the console been closed, the command would be on the disk all the same.
    std::ifstream in(log, std::ios::binary);
    const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string log_text = unix_text(logged);
    EXPECT_TRUE(contains(log_text, "# if this run is cut short:   " + command + "\n")) << logged;
    // Once, though the window opens again for every extra-flash sector.
    const std::string cut_short = "# if this run is cut short: The ECU has no complete firmware";
    EXPECT_EQ(log_text.find(cut_short), log_text.rfind(cut_short)) << logged;
    // The command line as cmd.exe and PowerShell take it, and the end as the
    // console had it: the advice, the log's name and the closing line.
    EXPECT_TRUE(contains(log_text, "\ncommand line: ")) << logged;
    EXPECT_TRUE(contains(log_text, " -f \"" + u.win_fw() + "\" -c " + u.com() + " ")) << logged;
    EXPECT_FALSE(contains(log_text, " -f '")) << logged;
    const std::string advice = r.err.substr(r.err.find("Programming stopped: the link to the ECU is lost. "));
    EXPECT_TRUE(contains(log_text, advice)) << logged;
    EXPECT_EQ(last_line(log_text), last_line(r.err)) << logged;

    usleep(400000);  // the unit's power is back
    u.sim.stop();
    SimProcess again;
    ASSERT_TRUE(again.start({"--state", u.sim.state_path(), "--start", "monitor"})) << again.error();
    ASSERT_TRUE(u.port->lead_to(again.device()));
    const auto fix = run_in_cmd(command);
    EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
    EXPECT_TRUE(contains(fix.out, "\nResult: success")) << fix.out;
    EXPECT_EQ(again.stop(), 0);
    EXPECT_EQ(wrong_bytes(again.state(), u.fw), 0);
    expect_own_settings_kept(again.state());
}

TEST(WindowsLoader, InfoReadAndDryRunChangeNothing) {
    WinUnit u;
    ASSERT_TRUE(u.start_running({})) << u.sim.error();
    u.sim.stop();
    const SimState before = u.sim.state();
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--state", u.sim.state_path()})) << sim.error();
    ComPort port(sim.device());
    ASSERT_FALSE(port.name().empty());

    const auto info = run_windows_loader({"--info", "-c", port.name()});
    EXPECT_EQ(info.status, 0) << info.out << info.err;
    EXPECT_TRUE(contains(info.out, port.name())) << info.out;

    const std::string read = sim.file("unit.s19");
    const auto r = run_windows_loader({"--read", windows_path(read), "-j", "-c", port.name()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Read 32 data pages and ")) << r.out;
    // What the file says the unit holds, it holds.
    const auto bytes = file_bytes(read);
    ASSERT_FALSE(bytes.empty());
    int differ = 0;
    for (const auto& [a, b] : bytes)
        if (before.at(a) != b) ++differ;
    EXPECT_EQ(differ, 0);

    const auto dry = run_windows_loader({"--dry-run", "-j", "-f", u.win_fw(), "-c", port.name()});
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_TRUE(contains(dry.out, "nothing")) << dry.out;
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(sim.state().bytes, before.bytes) << "a look at the unit changed it";
}

// The adapter pulled out mid-programming (the unit's end of the line closes):
// the link is lost at once, and the blocks left are not tried one by one.
TEST(WindowsLoader, APulledOutAdapterIsALostLink) {
    WinUnit u;
    ASSERT_TRUE(u.start_running(settings_of_its_own({"--jumper", "--fault-on", "C1:20=cut"}))) << u.sim.error();
    const auto r = run_windows_loader({"-f", u.win_fw(), "-c", u.com(), "--backup-dir", windows_path(u.sim.dir())});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Programming stopped: the link to the ECU is lost. ")) << r.err;
    const std::string failed = "Error in send_block_s12x()";
    EXPECT_EQ(r.err.find(failed), r.err.rfind(failed)) << "one failed block, then the stop: " << r.err;
    EXPECT_TRUE(contains(r.err, "The ECU has no complete firmware")) << r.err;
    // The adapter plugged in again: the recovery as printed brings the unit
    // back (and ends the record of the unfinished run).
    const std::string command = advised_line(r.err, "--recover");
    ASSERT_FALSE(command.empty()) << r.err;
    u.sim.stop();
    SimProcess again;
    ASSERT_TRUE(again.start({"--state", u.sim.state_path(), "--start", "monitor"})) << again.error();
    ASSERT_TRUE(u.port->lead_to(again.device()));
    const auto fix = run_in_cmd(command);
    EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
    EXPECT_EQ(again.stop(), 0);
    EXPECT_EQ(wrong_bytes(again.state(), u.fw), 0);
}

// The link lost during the check after the reset: the advised check names
// the backup's folder as Windows names it (not ".").
TEST(WindowsLoader, TheAdvisedCheckNamesTheBackupsFolder) {
    WinUnit u;
    ASSERT_TRUE(u.start_running(settings_of_its_own({"--fault-on", "6B:2=cut"}))) << u.sim.error();
    const std::string folder = windows_path(u.sim.dir());
    const auto r = run_windows_loader({"-j", "-f", u.win_fw(), "-c", u.com(), "--backup-dir", folder});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string check = advised_line(r.err, "-q");
    ASSERT_FALSE(check.empty()) << r.err;
    EXPECT_TRUE(contains(check + " ", " --backup-dir " + folder + " ")) << check;
    EXPECT_TRUE(contains(r.out, "Settings backed up to " + folder + "\\kv3-backup-")) << r.out;
    // For a unit that answers only in its monitor, the recovery as printed
    // (which also ends the record of this unfinished run).
    const size_t monitor_part = r.err.find("If it answers only in its boot monitor");
    ASSERT_NE(monitor_part, std::string::npos) << r.err;
    const std::string recover = advised_line(r.err.substr(monitor_part), "--recover");
    ASSERT_FALSE(recover.empty()) << r.err;
    u.sim.stop();
    SimProcess in_monitor;
    ASSERT_TRUE(in_monitor.start({"--state", u.sim.state_path(), "--start", "monitor"})) << in_monitor.error();
    ASSERT_TRUE(u.port->lead_to(in_monitor.device()));
    const auto fix = run_in_cmd(recover);
    EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
    EXPECT_EQ(in_monitor.stop(), 0);
    EXPECT_EQ(wrong_bytes(in_monitor.state(), u.fw), 0);
}
