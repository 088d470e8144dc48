// The loader in a virtual machine, on the kernel's own serial drivers: the
// USB-serial adapter (ftdi_sio, /dev/ttyUSB0) and the UART (8250, /dev/ttyS1)
// wired to a kv3sim on the host. Each test boots one guest and checks the
// unit's memories on the host afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "drivers/guest.h"
#include "e2e/e2e_support.h"
#include "e2e/window_support.h"
#include "support/skip.h"

using namespace kv3test;

namespace {

const std::vector<std::string> kFirmware = {"--extra-sectors", "4", "--main-kb", "80"};

// A unit on the bench: kv3sim on the host, the firmware files beside it.
struct Unit {
    SimProcess sim;
    std::string fw;

    // Running old firmware of the family (old_args: how it was built beside
    // fw's) with its own settings, or, with monitor set, with the boot jumper
    // fitted.
    bool start(bool monitor, std::vector<std::string> extra = {},
               const std::vector<std::string>& old_args = {"--seed", "2"}) {
        fw = make_firmware(sim.dir(), "fw.s19", kFirmware);
        const std::string old_fw = variant("old.s19", old_args);
        std::vector<std::string> args = {"--load", old_fw, "--transcript", sim.file("t.log")};
        args.insert(args.end(), kOwnSettings.begin(), kOwnSettings.end());
        if (monitor) args.push_back("--jumper");
        args.insert(args.end(), extra.begin(), extra.end());
        return !fw.empty() && !old_fw.empty() && sim.start(args);
    }
    // Firmware of the same family with more arguments, in the unit's folder.
    std::string variant(const std::string& name, std::vector<std::string> more) const {
        std::vector<std::string> args = kFirmware;
        args.insert(args.end(), more.begin(), more.end());
        return make_firmware(sim.dir(), name, args);
    }
};

bool page_filled(const SimState& s, int page, uint8_t fill) {
    const auto bytes = s.range(0x100000 + static_cast<uint32_t>(page) * 0x400, 0x400);
    return std::count(bytes.begin(), bytes.end(), fill) == 0x400;
}

bool page_from_file(const SimState& s, const std::map<uint32_t, uint8_t>& file, int page) {
    const uint32_t base = 0x100000 + static_cast<uint32_t>(page) * 0x400;
    for (uint32_t a = base; a < base + 0x400; ++a) {
        const auto it = file.find(a);
        if (it == file.end() || s.at(a) != it->second) return false;
    }
    return true;
}

// What a reflash keeps: the calibrations and port states always (the
// reflash forces port byte 0x22 to 0xFF), the tuning on the jumperless and
// quick roads (the data formats agree) and the file's on the monitor road.
void expect_reflashed(const Unit& u, const std::string& fw, bool tuning_kept) {
    const SimState s = u.sim.state();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(wrong_bytes(s, fw), 0);
    const auto file = file_bytes(fw);
    for (int page : {2, 3}) EXPECT_TRUE(page_filled(s, page, static_cast<uint8_t>(0xA0 + page))) << page;
    for (int page : {4, 5})
        EXPECT_TRUE(tuning_kept ? page_filled(s, page, static_cast<uint8_t>(0xA0 + page))
                                : page_from_file(s, file, page))
            << page;
    int ports_wrong = 0;
    for (uint32_t k = 0; k < 0x100; ++k) ports_wrong += s.at(0x107C00 + k) != (k == 0x22 ? 0xFF : 0x5A);
    EXPECT_EQ(ports_wrong, 0);
}

#define REQUIRE_GUEST()                                              \
    do {                                                             \
        const std::string why = guest_unavailable();                 \
        if (!why.empty()) KV3_SKIP(why);                             \
    } while (0)

std::string on_failure(const GuestResult& g) {
    return g.status < 0 ? g.console : g.output;
}

struct RoadCase {
    const char* name;
    GuestDevice::Kind kind;
    const char* device;
    const char* option;  // "": the monitor road, the jumper fitted
};

void PrintTo(const RoadCase& c, std::ostream* os) {
    *os << c.name;
}

class Roads : public ::testing::TestWithParam<RoadCase> {};

}  // namespace

// Every road, through each driver: the file in the flash, checked, and the
// settings the road keeps.
TEST_P(Roads, ReflashThroughTheDriverKeepsTheSettings) {
    REQUIRE_GUEST();
    const RoadCase& c = GetParam();
    const bool monitor = std::string(c.option).empty();
    const bool quick = std::string(c.option) == "-q";
    Unit u;
    // The quick reflash is given a file that differs from the unit's in 3 sectors.
    ASSERT_TRUE(quick ? u.start(false, {}, {}) : u.start(monitor)) << u.sim.error();
    const std::string fw = quick ? u.variant("tweaked.s19", {"--tweak", "3"}) : u.fw;
    GuestJob job;
    job.devices = {{c.kind, u.sim.device()}};
    job.wait_for = {c.device};
    job.files = {fw};
    const std::string name = fw.substr(fw.rfind('/') + 1);
    const std::string command =
        std::string("kv3loader ") + c.option + (monitor ? "" : " ") + "-f " + name + " -c " + c.device;
    const GuestResult g = run_in_guest(job, command);
    ASSERT_EQ(g.status, 0) << on_failure(g);
    EXPECT_TRUE(contains(g.output, ", verified\n")) << g.output;
    if (quick) {
        EXPECT_TRUE(contains(g.output, "3 x 1k pages to write.\n")) << g.output;
    }
    u.sim.stop();
    // The quick reflash leaves every data page as it was.
    if (quick) {
        const SimState s = u.sim.state();
        EXPECT_EQ(wrong_bytes(s, fw), 0);
        for (int page : {2, 3, 4, 5}) EXPECT_TRUE(page_filled(s, page, static_cast<uint8_t>(0xA0 + page))) << page;
    } else {
        expect_reflashed(u, fw, !monitor);
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, Roads,
                         ::testing::Values(RoadCase{"FtdiMonitor", GuestDevice::Ftdi, "/dev/ttyUSB0", ""},
                                           RoadCase{"FtdiJumperless", GuestDevice::Ftdi, "/dev/ttyUSB0", "-j"},
                                           RoadCase{"FtdiQuick", GuestDevice::Ftdi, "/dev/ttyUSB0", "-q"},
                                           RoadCase{"UartMonitor", GuestDevice::Uart, "/dev/ttyS1", ""},
                                           RoadCase{"UartJumperless", GuestDevice::Uart, "/dev/ttyS1", "-j"},
                                           RoadCase{"UartQuick", GuestDevice::Uart, "/dev/ttyS1", "-q"}),
                         [](const ::testing::TestParamInfo<RoadCase>& i) { return std::string(i.param.name); });

namespace {

// A job on the FTDI adapter the unit is behind, with the unit's firmware file.
GuestJob ftdi_job(const Unit& u, const std::string& fw) {
    GuestJob job;
    job.devices = {{GuestDevice::Ftdi, u.sim.device()}};
    job.wait_for = {"/dev/ttyUSB0"};
    job.files = {fw};
    return job;
}

// The unit's memories as they were before a run that must touch nothing.
bool untouched(const SimState& before, const SimState& after) {
    return before.ok() && after.ok() && before.bytes == after.bytes;
}

}  // namespace

// With no -c the loader takes /dev/ttyUSB0, where the adapter is.
TEST(Drivers, TheDefaultDeviceIsTheAdapter) {
    REQUIRE_GUEST();
    Unit u;
    ASSERT_TRUE(u.start(false)) << u.sim.error();
    const GuestResult g = run_in_guest(ftdi_job(u, u.fw), "kv3loader -j -f fw.s19");
    ASSERT_EQ(g.status, 0) << on_failure(g);
    EXPECT_TRUE(contains(g.output, "Serial port: /dev/ttyUSB0\n")) << g.output;
    u.sim.stop();
    expect_reflashed(u, u.fw, true);
}

// The set-up's scan goes through the guest's real devices: the unit answers on
// /dev/ttyUSB0, beside a second adapter with nothing on its cable; every
// default then gives the jumperless reflash keeping everything.
TEST(Drivers, TheScanFindsTheUnitBesideASilentAdapter) {
    REQUIRE_GUEST();
    Unit u;
    ASSERT_TRUE(u.start(false)) << u.sim.error();
    GuestJob job = ftdi_job(u, u.fw);
    job.devices.push_back({GuestDevice::Ftdi, ""});
    job.wait_for.push_back("/dev/ttyUSB1");
    // The pauses and the debug menu, the scan, then every default: the device
    // found, the file, what to keep, the summary and the end.
    const GuestResult g =
        run_in_guest(job, "mv fw.s19 kv3.s19 && printf '\\n\\n\\n\\ny\\n\\n\\n\\n\\n\\n\\n' | kv3loader");
    ASSERT_EQ(g.status, 0) << on_failure(g);
    EXPECT_TRUE(contains(g.output, "\nDo you want to use /dev/ttyUSB0 (y/n default = y)\nKavrel-3 hardware found.\n"))
        << g.output;
    EXPECT_TRUE(contains(g.output, "Serial port: /dev/ttyUSB0\n")) << g.output;
    u.sim.stop();
    expect_reflashed(u, u.fw, true);
}

// --list names both adapters with their driver and USB ids; --list --probe
// tells the unit from the adapter that answers nothing. Neither touches the unit.
TEST(Drivers, TheListNamesBothAdaptersAndTheProbeTellsThemApart) {
    REQUIRE_GUEST();
    Unit u;
    ASSERT_TRUE(u.start(false)) << u.sim.error();
    const SimState before = read_sim_state(u.sim.state_path());
    GuestJob job = ftdi_job(u, u.fw);
    job.devices.push_back({GuestDevice::Ftdi, ""});
    job.wait_for.push_back("/dev/ttyUSB1");
    const GuestResult g = run_in_guest(job, "kv3loader --list && echo ---- && kv3loader --list --probe");
    ASSERT_EQ(g.status, 0) << on_failure(g);
    const size_t split = g.output.find("\n----\n");
    ASSERT_NE(split, std::string::npos) << g.output;
    const std::string list = g.output.substr(0, split), probe = g.output.substr(split);
    // The line of device in text, from its start to its end.
    const auto line_of = [](const std::string& text, const std::string& device) {
        const size_t at = text.find("\n" + device + " ");
        return at == std::string::npos ? std::string() : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    };
    const std::pair<const char*, const char*> answers[] = {
        {"/dev/ttyUSB0", "  answer: running firmware \"KV3-format-1.00\""}, {"/dev/ttyUSB1", "  answer: nothing"}};
    for (const auto& [device, answer] : answers) {
        SCOPED_TRACE(device);
        for (const std::string& line : {line_of(list, device), line_of(probe, device)}) {
            EXPECT_TRUE(contains(line, " USB 0403:6001 ")) << g.output;
            EXPECT_TRUE(contains(line, "  driver ftdi_sio")) << g.output;
        }
        EXPECT_FALSE(contains(line_of(list, device), "answer:")) << list;
        const std::string probed = line_of(probe, device);
        EXPECT_EQ(probed.substr(probed.size() - std::min(probed.size(), std::strlen(answer))), answer) << probe;
    }
    u.sim.stop();
    EXPECT_TRUE(untouched(before, u.sim.state()));
}

// ftdi_sio takes the low-latency mode the loader asks for at every open, and
// has it back at every close: each open finds it off again, the next run's too.
TEST(Drivers, LowLatencyModeIsAskedOfFtdiSioAndGivenBack) {
    REQUIRE_GUEST();
    Unit u;
    ASSERT_TRUE(u.start(false)) << u.sim.error();
    const GuestResult g = run_in_guest(ftdi_job(u, u.fw), "kv3loader -d 2 -j -f fw.s19 -c /dev/ttyUSB0 && "
                                                          "echo ---- && kv3loader -d 2 --info -c /dev/ttyUSB0");
    ASSERT_EQ(g.status, 0) << on_failure(g);
    const std::string asked = "#Low-latency mode asked for on /dev/ttyUSB0 (was ";
    const size_t split = g.output.find("\n----\n");
    ASSERT_NE(split, std::string::npos) << g.output;
    int opens = 0;
    for (size_t at = g.output.find(asked); at != std::string::npos; at = g.output.find(asked, at + 1)) {
        EXPECT_EQ(g.output.substr(at, g.output.find('\n', at) - at), asked + "off): on") << g.output;
        opens += at < split ? 1 : 0;
    }
    EXPECT_GE(opens, 2) << g.output;
    EXPECT_NE(g.output.find(asked, split), std::string::npos) << "the next run's open: " << g.output;
    EXPECT_FALSE(contains(g.output, "#Low-latency mode not supported")) << g.output;
    u.sim.stop();
    expect_reflashed(u, u.fw, true);
}

// A program that holds the adapter open without a lock, as a terminal or a
// modem manager left running does, would read the unit's replies as well: the
// loader names it and its PID and sends nothing.
TEST(Drivers, AnAdapterHeldOpenByAnotherProgramIsLeftAlone) {
    REQUIRE_GUEST();
    Unit u;
    ASSERT_TRUE(u.start(false)) << u.sim.error();
    const SimState before = read_sim_state(u.sim.state_path());
    const GuestResult g = run_in_guest(ftdi_job(u, u.fw), "cat /dev/ttyUSB0 > /dev/null & echo \"holder $!\"; "
                                                          "sleep 1; kv3loader -j -f fw.s19 -c /dev/ttyUSB0");
    EXPECT_EQ(g.status, 1) << on_failure(g);
    const size_t at = g.output.find("holder ");
    ASSERT_NE(at, std::string::npos) << g.output;
    const std::string pid = g.output.substr(at + 7, g.output.find('\n', at) - at - 7);
    EXPECT_TRUE(contains(g.output, "\n/dev/ttyUSB0 is in use by another program (PID " + pid +
                                       ", cat): close it and try again.\n"))
        << g.output;
    EXPECT_TRUE(contains(g.output, "Result: FAILED - /dev/ttyUSB0 did not open (status 1)\n")) << g.output;
    u.sim.stop();
    EXPECT_TRUE(read_transcript(u.sim.file("t.log")).rx.empty()) << "the loader reached the unit";
    EXPECT_TRUE(untouched(before, u.sim.state()));
}

// The node as udev makes it (root:dialout 0660) and a user outside that group:
// the loader names the group and the command that adds the user, and once the
// user is in it (what usermod -aG writes into /etc/group) the same command
// reflashes.
TEST(Drivers, AUserOutsideTheDialoutGroupIsToldHowToJoinIt) {
    REQUIRE_GUEST();
    Unit u;
    ASSERT_TRUE(u.start(false)) << u.sim.error();
    const SimState before = read_sim_state(u.sim.state_path());
    GuestJob job = ftdi_job(u, u.fw);
    // What reached the unit by the end of the refused run.
    size_t refused_rx = 0;
    job.on_line = [&](const std::string& line, GuestMonitor&) {
        if (line.rfind("first ", 0) == 0) refused_rx = read_transcript(u.sim.file("t.log")).rx.size() + 1;
    };
    const GuestResult g = run_in_guest(
        job,
        "chown root:dialout /dev/ttyUSB0 && chmod 0660 /dev/ttyUSB0 && cp fw.s19 /home/bench/ && cd /home/bench && "
        "run='kv3loader -j -f fw.s19 -c /dev/ttyUSB0'; su -s /bin/sh bench -c \"$run\"; echo \"first $?\"; "
        "echo ----; sed -i 's/^dialout:x:20:$/dialout:x:20:bench/' /etc/group && su -s /bin/sh bench -c \"$run\"");
    const size_t split = g.output.find("\n----\n");
    ASSERT_NE(split, std::string::npos) << on_failure(g);
    const std::string first = g.output.substr(0, split);
    EXPECT_TRUE(contains(first, "\nPermission denied: this user may not open /dev/ttyUSB0 (it belongs to group "
                                "dialout, mode 660).\nAdd yourself to that group with\n"
                                "    sudo usermod -aG dialout $USER\n"
                                "then log out and log in again for it to take effect.\n"))
        << first;
    EXPECT_TRUE(contains(first, "\nfirst 1")) << first;
    EXPECT_EQ(refused_rx, 1u) << "the refused run reached the unit";
    EXPECT_EQ(g.status, 0) << g.output.substr(split);
    u.sim.stop();
    EXPECT_FALSE(untouched(before, u.sim.state()));
    expect_reflashed(u, u.fw, true);
}

namespace {

// Guest shell lines: the loader's run (its arguments after "kv3loader") in the
// background into run.txt; once its output matches text, a grep pattern
// (within 60 s), meanwhile, and "kv3-unplug" on the console, for the host to
// pull the adapter out; then the run's end, "first STATUS", its output, and
// "kv3-plug" for the host to plug it back in.
std::string pulled_run(const std::string& args, const std::string& text, const std::string& meanwhile = "") {
    return "kv3loader " + args + " > run.txt 2>&1 & pid=$!\n"
           "n=0; until grep -q '" + text + "' run.txt || [ $n -ge 600 ]; do sleep 0.1; n=$((n + 1)); done\n" +
           meanwhile + "\necho kv3-unplug; wait $pid; echo \"first $?\"; cat run.txt; echo kv3-plug\n";
}

// Until path is there again, within 10 s.
std::string wait_for_device(const std::string& path) {
    return "n=0; until [ -e " + path + " ] || [ $n -ge 100 ]; do sleep 0.1; n=$((n + 1)); done\n";
}

// The host's side of pulled_run: the adapter out and back in on the markers.
// While it is out the unit is powered off and on again with its boot jumper
// fitted, as the advice says for a unit that does not answer in its monitor
// (the pull cut a write command short: the monitor waits for its rest).
void plug_on_markers(GuestJob& job, Unit& u) {
    job.on_line = [&u](const std::string& line, GuestMonitor& monitor) {
        if (line == "kv3-unplug") monitor.unplug(0);
        if (line == "kv3-plug") {
            u.sim.stop();
            if (!u.sim.start({"--jumper", "--transcript", u.sim.file("t2.log")})) ADD_FAILURE() << u.sim.error();
            monitor.plug(0, u.sim.device());
        }
    };
}

// Mid-write: the progress of the writing past a fifth (a grep pattern).
const char kMidWrite[] = "] 2[0-9][.][0-9]%";

// The first run's part of the output: from its end to the marker.
std::string first_run(const GuestResult& g) {
    const size_t from = g.output.find("\nfirst ");
    const size_t to = g.output.find("\nkv3-plug\n");
    return from == std::string::npos || to == std::string::npos ? "" : g.output.substr(from, to - from);
}

const char kGoneAdvice[] =
    "The serial device /dev/ttyUSB0 itself went away during the run (an adapter unplugged, or its power or\n"
    "cable lost). Plug it in again, then ";

}  // namespace

// The adapter pulled out while the jumperless reflash writes: the loader ends
// at once, says that the device went away (not only that the unit is silent)
// and what to do once it is back. Plugged back in under its old name, the
// printed command, run as printed, brings back the file and the settings.
TEST(Drivers, AnAdapterPulledOutMidWriteAndPluggedBackRecovers) {
    REQUIRE_GUEST();
    Unit u;
    ASSERT_TRUE(u.start(false)) << u.sim.error();
    GuestJob job = ftdi_job(u, u.fw);
    plug_on_markers(job, u);
    const GuestResult g = run_in_guest(job, pulled_run("-j -f fw.s19 -c /dev/ttyUSB0", kMidWrite) +
                                                wait_for_device("/dev/ttyUSB0") +
                                                "line=$(grep -- ' --recover ' run.txt | head -1)\n"
                                                "echo \"advised: $line\"; eval \"$line\"");
    const std::string first = first_run(g);
    ASSERT_TRUE(contains(first, "\nfirst 1\n")) << on_failure(g);
    EXPECT_TRUE(contains(first, "Programming stopped: the link to the ECU is lost. ")) << first;
    EXPECT_TRUE(contains(first, std::string(kGoneAdvice) +
                                    "run the command below. If it comes back under another\nname, list the serial "
                                    "devices with\n  kv3loader --list\nand put that name after -c instead of "
                                    "/dev/ttyUSB0.\nRecover it with this command"))
        << first;
    EXPECT_TRUE(contains(g.output, "advised:   kv3loader --recover /job/kv3-backup-")) << g.output;
    EXPECT_EQ(g.status, 0) << g.output;
    EXPECT_TRUE(contains(g.output.substr(g.output.find("advised:")), ", verified\n")) << g.output;
    u.sim.stop();
    expect_reflashed(u, u.fw, true);
}

// The same pull, but while another program still holds the old name the
// adapter comes back as /dev/ttyUSB1: --list shows it, and the printed
// command with only its device changed brings back the file and the settings.
TEST(Drivers, AnAdapterPluggedBackUnderANewNameRecoversWithThatName) {
    REQUIRE_GUEST();
    Unit u;
    ASSERT_TRUE(u.start(false)) << u.sim.error();
    GuestJob job = ftdi_job(u, u.fw);
    plug_on_markers(job, u);
    // The holder opens the adapter while the loader writes (root passes its
    // exclusive mode) and reads nothing; the pull waits until it holds it.
    const GuestResult g = run_in_guest(
        job, pulled_run("-j -f fw.s19 -c /dev/ttyUSB0", kMidWrite,
                        "sleep 600 < /dev/ttyUSB0 & h=$!; n=0\n"
                        "until [ \"$(readlink /proc/$h/fd/0)\" = /dev/ttyUSB0 ] || [ $n -ge 50 ]; do sleep 0.1; "
                        "n=$((n + 1)); done") +
                 wait_for_device("/dev/ttyUSB1") +
                 "kv3loader --list | grep ttyUSB\n"
                 "line=$(grep -- ' --recover ' run.txt | head -1)\n"
                 "new=$(echo \"$line\" | sed 's#-c /dev/ttyUSB0#-c /dev/ttyUSB1#')\n"
                 "echo \"advised: $line\"; echo \"ran: $new\"; eval \"$new\"");
    const std::string first = first_run(g);
    ASSERT_TRUE(contains(first, "\nfirst 1\n")) << on_failure(g);
    EXPECT_TRUE(contains(first, kGoneAdvice)) << first;
    EXPECT_TRUE(contains(g.output, "\n/dev/ttyUSB1  USB 0403:6001 ")) << g.output;
    EXPECT_FALSE(contains(g.output, "\n/dev/ttyUSB0  ")) << g.output;
    // Only the device differs between the command printed and the one run.
    const auto after = [&](const std::string& lead) {
        const size_t at = g.output.find("\n" + lead);
        if (at == std::string::npos) return std::string();
        const size_t from = at + 1 + lead.size();
        return g.output.substr(from, g.output.find('\n', from) - from);
    };
    std::string advised = after("advised: "), ran = after("ran: ");
    ASSERT_TRUE(contains(advised, " -c /dev/ttyUSB0")) << g.output;
    advised.replace(advised.find(" -c /dev/ttyUSB0"), 16, " -c /dev/ttyUSB1");
    EXPECT_EQ(advised, ran);
    EXPECT_EQ(g.status, 0) << g.output;
    u.sim.stop();
    expect_reflashed(u, u.fw, true);
}

// Pulled out while the loader waits for the unit's first reply of the settings
// snapshot, before anything is erased: the unit is as it was, and once the
// adapter is back the same command finds it and reflashes.
TEST(Drivers, AnAdapterPulledOutBeforeTheEraseLeavesTheUnitAsItWas) {
    REQUIRE_GUEST();
    Unit u;
    // The first read of the snapshot gets no reply: the loader waits for it.
    ASSERT_TRUE(u.start(true, {"--fault-on", "C0:1=short=0"})) << u.sim.error();
    const SimState before = read_sim_state(u.sim.state_path());
    GuestJob job = ftdi_job(u, u.fw);
    SimState at_first_end;
    job.on_line = [&](const std::string& line, GuestMonitor& monitor) {
        if (line == "kv3-unplug") monitor.unplug(0);
        if (line.rfind("first ", 0) == 0) at_first_end = read_sim_state(u.sim.state_path());
        if (line == "kv3-plug") monitor.plug(0);
    };
    const GuestResult g = run_in_guest(job, pulled_run("-f fw.s19 -c /dev/ttyUSB0", "settings snapshot") +
                                                wait_for_device("/dev/ttyUSB0") +
                                                "kv3loader -f fw.s19 -c /dev/ttyUSB0");
    const std::string first = first_run(g);
    ASSERT_TRUE(contains(first, "\nfirst 1\n")) << on_failure(g);
    EXPECT_TRUE(contains(first, std::string(kGoneAdvice) + "run the same command. If it comes back under "
                                                           "another\nname"))
        << first;
    EXPECT_FALSE(contains(first, "Erasing")) << first;
    EXPECT_TRUE(untouched(before, at_first_end));
    EXPECT_EQ(g.status, 0) << g.output;
    u.sim.stop();
    expect_reflashed(u, u.fw, false);
}
