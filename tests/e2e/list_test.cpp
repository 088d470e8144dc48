// --list end to end, inside a private mount namespace: a fresh /dev with
// by-id names for virtual ECUs, an empty sysfs tty class, nothing of the
// machine's own devices in view.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/e2e_support.h"
#include "support/skip.h"

using namespace kv3test;

namespace {

// Tries the real thing with a command that does nothing: status 0 means a mount namespace could be
// made with the rights this process has.
bool namespaces_permitted() {
    return run_process("/usr/bin/unshare", {"--mount", "/bin/true"}, "", 30).status == 0;
}

// Used for the links made in the script and again for finding lines in the output, so the two
// can't drift apart.
const char kById[] = "/dev/serial/by-id/";

// Starts a unit per entry (name under by-id, kv3sim options) and a holder of
// the last one, then runs the loader with loader_args; stdout carries the
// loader's output, then "HOLDER <pid>" and one "TRANSCRIPT <name>" block per unit.
ProcessResult run_listed(const std::vector<std::pair<std::string, std::string>>& units,
                         const std::string& loader_args, const TempDir& work) {
    // With set -e a failed mount ends the script before the loader starts. The empty tmpfs hides
    // the real /dev, so pts, ptmx and null must be made again; null comes before the units because
    // their input and output are redirected to it.
    std::string script =
        "set -e\n"
        "mount -t tmpfs -o mode=755 tmpfs /dev\n"
        "mount -t tmpfs tmpfs /sys/class/tty\n"
        "mkdir -p /dev/pts /dev/serial/by-id\n"
        "mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts\n"
        "ln -s pts/ptmx /dev/ptmx\n"
        "mknod -m 666 /dev/null c 1 3\n"
        "pids=\n";
    for (size_t k = 0; k < units.size(); ++k) {
        const std::string path = kById + units[k].first;
        // The unit's options go in unquoted on purpose: the shell splits "--start firmware
        // --serial old" into four arguments.
        script += "'" + std::string(KV3SIM_PATH) + "' --link " + path + " " + units[k].second + " --transcript '" +
                  work.file(units[k].first + ".log") + "' </dev/null >/dev/null 2>&1 &\n";
        // $! holds the latest background job only, so it is saved before the next one starts.
        script += "pids=\"$pids $!\"\n";
        // Waits for the unit's link to appear, at most 100 * 0.05 = 5 seconds, since the loader
        // could otherwise look before the device exists.
        script += "n=0; while [ ! -e " + path + " ] && [ $n -lt 100 ]; do sleep 0.05; n=$((n+1)); done\n";
    }
    // The sleep keeps the last device open as its standard input, which is what makes it "in use".
    // units must not be empty, and the entry meant to be held must come last.
    script += "sleep 30 < " + std::string(kById) + units.back().first + " &\nholder=$!\n";
    // set +e lets the script outlive a failing loader: its status is kept in rc, the helpers are
    // killed and waited for, and rc becomes the script's own status.
    script += "set +e\n'" + std::string(KV3LOADER_PATH) + "' " + loader_args +
              "\nrc=$?\necho HOLDER $holder\nkill $holder $pids\nwait\nexit $rc\n";
    const std::string path = work.file("list.sh");
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the shell opens it.
    std::ofstream(path) << script;
    return run_process("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", path}, "", 120,
                       work.path());
}

// The line of the output that names a by-id entry.
std::string line_of(const std::string& out, const std::string& name) {
    const size_t at = out.find(kById + name);
    if (at == std::string::npos) return "";
    // On the first line rfind finds no newline and returns npos, and npos + 1 wraps to 0, the
    // start of the text.
    const size_t start = out.rfind('\n', at) + 1;
    return out.substr(start, out.find('\n', at) - start);
}

class ListRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Asked in SetUp, before either test builds its units, so a machine without the rights
        // reports a skip and not a failure.
        if (!namespaces_permitted())
            KV3_SKIP("the --list test needs a private mount namespace (unshare --mount, as root); not permitted here");
    }
};

// Order matters: run_listed() holds the last entry open, and both tests expect that to be
// usb-Held.
const std::vector<std::pair<std::string, std::string>> kUnits = {
    {"usb-Kavrel_A-if00-port0", "--start firmware"},
    {"usb-Kavrel_B-if00-port0", "--start firmware --serial old"},
    {"usb-Kavrel_C-if00-port0", "--jumper"},
    {"usb-Nothing-if00-port0", "--silent"},
    {"usb-Held-if00-port0", "--start firmware"},
};

}  // namespace

TEST_F(ListRun, OneLinePerDeviceAndNoByteSent) {
    TempDir work;
    const auto r = run_listed(kUnits, "--list", work);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // "HOLDER " has 7 characters. For "HOLDER 412" the text starts 7 past the match and its length
    // is 10 - 7 = 3, giving "412".
    const std::string holder = r.out.substr(r.out.find("HOLDER ") + 7, r.out.find('\n', r.out.find("HOLDER ")) -
                                                                         r.out.find("HOLDER ") - 7);
    for (const auto& u : kUnits) {
        const std::string line = line_of(r.out, u.first);
        EXPECT_EQ(line.rfind("/dev/pts/", 0), 0u) << line;
        const bool held = u.first == "usb-Held-if00-port0";
        // Comparing two truth values checks both directions: the held device must name the
        // holder's PID, and the free ones must not.
        EXPECT_EQ(contains(line, "  in use by PID " + holder), held) << line;
        // Nothing reached any unit.
        std::ifstream t(work.file(u.first + ".log"));
        // " RX " marks received bytes in a unit's log, so a plain --list must leave it out of all
        // five logs, the held one included.
        std::string text((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(contains(text, " RX ")) << u.first;
    }
}

TEST_F(ListRun, ProbeSaysWhatAnsweredOnEachFreeDevice) {
    TempDir work;
    const auto r = run_listed(kUnits, "--list --probe", work);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(line_of(r.out, "usb-Kavrel_A-if00-port0"), "  answer: running firmware \"KV3-format-1.00\""))
        << r.out;
    EXPECT_TRUE(contains(line_of(r.out, "usb-Kavrel_B-if00-port0"), "  answer: running firmware \"KV3-format-1.00\""))
        << r.out;
    EXPECT_TRUE(contains(line_of(r.out, "usb-Kavrel_C-if00-port0"), "  answer: a boot monitor")) << r.out;
    EXPECT_TRUE(contains(line_of(r.out, "usb-Nothing-if00-port0"), "  answer: nothing")) << r.out;
    EXPECT_TRUE(contains(line_of(r.out, "usb-Held-if00-port0"), "  not probed (in use)")) << r.out;
    // The message alone would not prove restraint; the unit's own log shows that no probe byte
    // arrived.
    std::ifstream t(work.file("usb-Held-if00-port0.log"));
    std::string text((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(contains(text, " RX ")) << "a device in use was probed";
}
