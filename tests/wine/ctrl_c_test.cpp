// Ctrl-C typed into the Windows loader's console (wine_support.h: a console
// of Wine's on a pseudo-terminal): before the erase it ends the run and gives
// the unit back to its firmware; inside the window a first one only warns and
// the run completes; a second one stops the programming, and the one printed
// command, run in cmd.exe as printed, brings the firmware and the unit's
// settings back. The rules are the Linux signals' (tests/e2e/finish_test,
// clean_line_test); these runs show that the console handler takes them.
#include <gtest/gtest.h>
#include <unistd.h>

#include "wine/wine_unit.h"

using namespace kv3test;

TEST(WindowsCtrlC, BeforeTheEraseEndsTheRunAndGivesTheUnitBack) {
    WinUnit u;
    // Paced as the real line is, so that the snapshot takes a few seconds.
    ASSERT_TRUE(u.start_running({"--baud", "115200"})) << u.sim.error();
    ConsoleRun run;
    ASSERT_TRUE(run.start({"-j", "-f", u.win_fw(), "-c", u.com(), "--backup-optional"}, u.sim.dir()));
    ASSERT_TRUE(u.took("c0 10"));
    usleep(400000);
    run.ctrl_c();
    EXPECT_EQ(run.wait(), 130) << run.out() << run.err();
    const std::string err = run.err();
    EXPECT_TRUE(contains(err, "\nInterrupted by Ctrl-C: nothing was erased. Exiting.\n"
                              "Nothing was erased: the ECU was reset and runs its firmware again.\n"))
        << err;
    EXPECT_TRUE(contains(err, "\nResult: FAILED - stopped during the read-back of the settings to preserve "
                              "(status 130)\n"))
        << err;
    // The next run finds the firmware running at its first probe.
    const auto next = run_windows_loader({"--info", "-c", u.com()});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_TRUE(contains(next.out, ": running its firmware\n")) << next.out;
    u.sim.stop();
    EXPECT_TRUE(u.sim.state().bytes == u.before.bytes) << "nothing changed on the unit";
}

TEST(WindowsCtrlC, OneInsideTheWindowWarnsAndTheRunCompletes) {
    WinUnit u;
    ASSERT_TRUE(u.start_running({"--slow-erase", "1000"})) << u.sim.error();
    ConsoleRun run;
    ASSERT_TRUE(run.start({"-j", "-f", u.win_fw(), "-c", u.com()}, u.sim.dir()));
    ASSERT_TRUE(u.took("b6"));
    run.ctrl_c();
    EXPECT_EQ(run.wait(), 0) << run.out() << run.err();
    EXPECT_TRUE(contains(run.err(), "\nCtrl-C: stopping now would leave the ECU without firmware, so the "
                                    "programming goes on.\nA second Ctrl-C or Ctrl-Break within 10 s stops it "
                                    "at the next block.\n"))
        << run.err();
    EXPECT_TRUE(contains(run.out(), "\nResult: success - wrote ")) << run.out();
    u.sim.stop();
    expect_image(u.sim.state(), u.fw);
}

TEST(WindowsCtrlC, TwoInsideTheWindowStopAndThePrintedRecoverRunsInCmdAsPrinted) {
    WinUnit u;
    // Each reply a little late, so that the programming outlasts two keys.
    ASSERT_TRUE(u.start_running({"--reply-delay", "10"})) << u.sim.error();
    ConsoleRun run;
    ASSERT_TRUE(run.start({"-j", "-f", u.win_fw(), "-c", u.com(), "--backup-dir", windows_path(u.sim.dir())},
                          u.sim.dir()));
    ASSERT_TRUE(u.took("c1"));
    run.ctrl_c();
    ASSERT_TRUE(run.err_shows("so the programming goes on.\n")) << run.err();
    run.ctrl_c();
    EXPECT_EQ(run.wait(), 1) << run.out() << run.err();
    const std::string err = run.err();
    EXPECT_TRUE(contains(err, "Programming stopped: interrupted (Ctrl-C). ")) << err;
    EXPECT_TRUE(contains(err, "The ECU has no complete firmware")) << err;
    const std::string command = advised_line(err, "--recover");
    ASSERT_FALSE(command.empty()) << err;

    const auto fix = run_in_cmd(command);
    EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
    EXPECT_TRUE(contains(fix.out, "\nResult: success")) << fix.out;
    u.sim.stop();
    EXPECT_EQ(wrong_bytes(u.sim.state(), u.fw), 0);
    expect_own_settings_kept(u.sim.state());
}
