// Long waits show they are alive, and one that ran out its bound says which
// --reply-timeout would have covered it: the erase of the main flash on a
// unit that takes its time over it (kv3sim --slow-erase), output to a pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "e2e/background_run.h"
#include "e2e/window_support.h"
#include "e2e/e2e_support.h"

using namespace kv3test;

namespace {

const std::vector<std::string> kFirmware = {"--extra-sectors", "1", "--main-kb", "4"};

}  // namespace

TEST(LongWait, TheEraseShowsItsTimeAndABoundRunOutNamesALongerOne) {
    {
        SCOPED_TRACE("an erase of 2.5 s");
        SimProcess sim;
        const std::string fw = make_firmware(sim.dir(), "fw.s19", kFirmware);
        ASSERT_TRUE(sim.start({"--load", fw, "--slow-erase", "2500"})) << sim.error();
        const auto r = run_loader({"-j", "--no-verify", "-f", fw, "-c", sim.device(), "--backup-dir", sim.dir()});
        EXPECT_EQ(r.status, 0) << r.err;
        // Into a pipe: a whole line from the first second, none redrawn.
        EXPECT_TRUE(contains(r.out, "Erasing main flash!\nWaiting for the erase of the main flash: 1 s so far, "
                                    "at most 29 s more\nMain flash erased.\n"))
            << r.out;
        EXPECT_FALSE(contains(r.out, "%\r")) << "no redrawn bar into a pipe";
        EXPECT_FALSE(contains(r.out, "\rWaiting")) << "no redrawn wait into a pipe";
        EXPECT_FALSE(contains(r.err, "--reply-timeout")) << r.err;
    }
    {
        SCOPED_TRACE("an erase of 5 s behind a bound of 2 s");
        SimProcess sim;
        const std::string fw = make_firmware(sim.dir(), "fw.s19", kFirmware);
        ASSERT_TRUE(sim.start({"--load", fw, "--slow-erase", "5000"})) << sim.error();
        const auto r = run_loader({"-j", "-f", fw, "-c", sim.device(), "--backup-dir", sim.dir(), "--reply-timeout", "2"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.out, "Waiting for the erase of the main flash: 1 s so far, at most 1 s more\n")) << r.out;
        // The erase goes on in the unit: its answer is waited for, so that the
        // advice knows the monitor is there and what bound covers the erase.
        EXPECT_TRUE(contains(r.out, "Waiting for the answer to the erase of the main flash: ")) << r.out;
        EXPECT_TRUE(contains(r.err, "Its boot monitor still answers")) << r.err;
        std::smatch m;
        const std::regex advice("The answer to the erase of the main flash came ([0-9.]+) s after the request, past "
                                "the reply bound of 2 s: the ECU is slow, and the commands above wait up to ([0-9]+) s "
                                "for it\\.\n");
        ASSERT_TRUE(std::regex_search(r.err, m, advice)) << r.err;
        EXPECT_GE(std::stod(m[1].str()), 5.0);
        EXPECT_GE(std::stoi(m[2].str()), 8) << "a bound that covers the 5 s erase";
        // Said before the closing lines.
        EXPECT_LT(r.err.find(m[0].str()), r.err.find("Result: FAILED"));
        // The recovery it advises carries that bound, and works as printed.
        const auto recover = advised(r.err, "--recover", sim.device());
        ASSERT_FALSE(recover.empty()) << r.err;
        EXPECT_NE(std::find(recover.begin(), recover.end(), m[2].str()), recover.end()) << r.err;
        const auto again = run_loader(recover);
        EXPECT_EQ(again.status, 0) << again.err;
    }
}

// On a terminal the same wait is one line redrawn in place, cleared once the
// reply came: the next message starts where the wait's line was.
TEST(LongWait, OnATerminalTheWaitStaysOnOneLine) {
    SimProcess sim;
    const std::string fw = make_firmware(sim.dir(), "fw.s19", kFirmware);
    ASSERT_TRUE(sim.start({"--load", fw, "--slow-erase", "3500"})) << sim.error();
    Background loader;
    ASSERT_TRUE(loader.start({"-j", "--no-verify", "-f", fw, "-c", sim.device(), "--backup-dir", sim.dir()}, sim.dir(),
                             true));
    EXPECT_EQ(loader.wait(60), 0) << loader.terminal;
    const std::string& t = loader.terminal;
    const size_t first = t.find("\rWaiting for the erase of the main flash: 1 s so far, at most 29 s more");
    ASSERT_NE(first, std::string::npos) << t;
    EXPECT_TRUE(contains(t, "\rWaiting for the erase of the main flash: 3 s so far, at most 27 s more")) << t;
    const size_t erased = t.find("Main flash erased.", first);
    ASSERT_NE(erased, std::string::npos) << t;
    EXPECT_EQ(t.substr(first, erased - first).find('\n'), std::string::npos) << "the wait kept to its line";
}

// A write whose reply never comes: the end says that no reply came, before
// the closing lines, and suggests no bound: a silent unit is not a slow one.
TEST(LongWait, AReplyThatNeverCameIsSaidSo) {
    SimProcess sim;
    const std::string fw = make_firmware(sim.dir(), "fw.s19", kFirmware);
    ASSERT_TRUE(sim.start({"--load", fw, "--fault-on", "C1:2=silent"})) << sim.error();
    const auto r = run_loader({"-j", "-f", fw, "-c", sim.device(), "--backup-dir", sim.dir(), "--reply-timeout", "1"});
    EXPECT_EQ(r.status, 1) << r.err;
    // Silence past the bound shows no slow unit: no bound is suggested.
    const std::string said =
        "No reply from the ECU came within the reply bound of 1 s; if it is gone, check its power and cable.\n";
    ASSERT_TRUE(contains(r.err, said)) << r.err;
    EXPECT_FALSE(contains(r.err, "run again")) << r.err;
    const std::vector<std::string> recover = advised(r.err, "--recover", sim.device());
    ASSERT_FALSE(recover.empty()) << r.err;
    EXPECT_EQ(recover.back(), "1") << "the run's own bound, not a raised one";
    EXPECT_LT(r.err.find(said), r.err.find("Result: FAILED"));
}
