// The interactive set-up of the Windows loader, typed into its console (a
// console of Wine's on a pseudo-terminal): every default taken, with the COM
// port typed into the device menu, gives a jumperless reflash that keeps the
// unit's calibrations, port states and tuning pages, as on Linux
// (tests/e2e/dialogue_test).
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "wine/wine_unit.h"

using namespace kv3test;

TEST(WindowsDialogue, EveryDefaultTypedIntoTheConsoleGivesAJumperlessReflashKeepingEverything) {
    WinUnit u;
    ASSERT_TRUE(u.start_running({})) << u.sim.error();
    TempDir work;
    {
        std::ifstream in(u.fw, std::ios::binary);
        std::ofstream(work.path() + "/kv3.s19", std::ios::binary) << in.rdbuf();
    }
    ConsoleRun run;
    ASSERT_TRUE(run.start({}, work.path()));
    // Each answer typed at its question, as a person would (keys typed in
    // the first moments of the program can be lost to Wine's console while
    // it takes the terminal over; typed later, answers ahead of their
    // questions are kept, as on Windows): the three safety pauses, the
    // debug menu's default, no scan, the COM port, the file found, sensors
    // and tuning kept, the summary's and the end report's Enters.
    const std::string enter = "Press enter to continue...";
    const struct {
        std::string question;
        size_t nth;
        std::string answer;
    } steps[] = {{enter, 1, "\n"},
                 {enter, 2, "\n"},
                 {enter, 3, "\n"},
                 {"Selection (default: 1): ", 1, "\n"},
                 {"automatically? (y/n default y)", 1, "n\n"},
                 {"Or type a COM port (default: ", 1, u.com() + "\n"},
                 {"Do you want to use " + u.com(), 1, "\n"},
                 {"Auto-selected firmware file: kv3.s19 - ok?", 1, "\n"},
                 {"and I/O pin states (y/n, default: y)? ", 1, "\n"},
                 {"Preserve KVQ / tuning settings (y/n, default: y)? ", 1, "\n"},
                 {enter, 4, "\n"},
                 {enter, 5, "\n"}};
    for (const auto& step : steps) {
        ASSERT_TRUE(run.out_shows(step.question, step.nth)) << step.question << "\n" << run.out() << run.err();
        const bool first = &step == &steps[0];
        // Wine's console may still be taking the terminal over at the first
        // question: a moment's wait, and the Enter typed once more where the
        // program has shown nothing new since.
        if (first) usleep(1500000);
        const size_t seen = run.out().size();
        run.type(step.answer);
        if (first && !run.out_shows(enter, 2)) {
            ASSERT_EQ(run.out().size(), seen) << "the first Enter was taken, but the next question never came\n"
                                              << run.out() << run.err();
            run.type(step.answer);
        }
    }
    EXPECT_EQ(run.wait(), 0) << run.out() << run.err();
    const std::string out = run.out();
    EXPECT_TRUE(contains(out, "\nDo you want to scan your serial ports automatically? (y/n default y)\n"
                              "\nSerial device:\n1: COM1\n2: COM3\nOr type a COM port (default: COM1): "))
        << out;
    EXPECT_TRUE(contains(out, "\nDo you want to use " + u.com() + " (y/n default = y)\nKavrel-3 hardware found.\n"))
        << out;
    EXPECT_TRUE(contains(out, "\nAuto-selected firmware file: kv3.s19 - ok? (y/n default = y)\n")) << out;
    EXPECT_TRUE(contains(out, "Settings selected:\nSerial port: " + u.com() + "\nS19 File: kv3.s19\nDebug level: 1\n"
                              "Jumperless reflash enabled\n"
                              "Preserving sensors calibrations, I/O pin states\n"
                              "Preserving KVQ / tuning settings\n"))
        << out;
    EXPECT_TRUE(contains(out, "\nVerified: the ECU holds kv3.s19 (")) << out;
    u.sim.stop();
    const SimState s = u.sim.state();
    EXPECT_EQ(wrong_bytes(s, u.fw), 0);
    for (uint32_t page : {2u, 3u, 4u, 5u}) {
        const uint32_t a = 0x100000 + page * 0x400 + 0x123;
        EXPECT_EQ(s.at(a), own_setting(a)) << "page " << page;
    }
    for (uint32_t k = 0; k < 0x100; ++k) EXPECT_EQ(s.at(PORTS + k), kept_setting(PORTS + k)) << k;
}
