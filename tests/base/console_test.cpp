// The progress bar, the spinner and the wait for Enter.
#include <gtest/gtest.h>

#include <string>

#include "base/console.h"
#include "base/settings.h"

using namespace kv3;

namespace {

// The expected drawing for 0 to 68 filled characters: '=' signs, one '>' and blanks, 69 in all
// between the brackets. Above 68 the blank count would go negative and turn huge in the cast.
std::string bar(int filled, const char* pct) {
    return "[" + std::string(static_cast<size_t>(filled), '=') + ">" + std::string(static_cast<size_t>(68 - filled), ' ') +
           "] " + pct + "%\r";
}

std::string captured_progress(uint32_t done, uint32_t total) {
    testing::internal::CaptureStdout();
    progress(done, total);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(Progress, BarTable) {
    debug = 1;
    struct Case {
        uint32_t done, total;
        int filled;
        const char* pct;
    };
    // The filled part is the fraction of 69, cut to a whole number: 50/100 gives 34.5, so 34.
    // 300/250 is drawn as 249/250, which is 99.6% and 68.7, so 68. The last row uses the largest
    // counts, where a 32-bit product would wrap.
    const Case cases[] = {
        {0, 100, 0, "0.0"},
        {50, 100, 34, "50.0"},
        {1, 3, 23, "33.3"},
        {99, 100, 68, "99.0"},
        {300, 250, 68, "99.6"},      // done past total counts as total - 1
        {2250, 2250, 68, "100.0"},   // f exactly 1: the bar stays 69 wide
        {1, 69, 1, "1.4"},
        {68, 69, 68, "98.6"},
        {1, 100, 0, "1.0"},   // 0.69 of a character truncates to none
        {0xFFFFFFFFu, 0xFFFFFFFFu, 68, "100.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.total));
        EXPECT_EQ(captured_progress(c.done, c.total), bar(c.filled, c.pct));
    }
}

TEST(Progress, SilentAtDebugZeroAndDrawnAtFive) {
    debug = 0;
    EXPECT_EQ(captured_progress(50, 100), "");
    debug = 5;
    EXPECT_EQ(captured_progress(50, 100), bar(34, "50.0"));
    // debug is a global shared with other tests, so the level goes back to 1.
    debug = 1;
}

// Into a pipe or a file: the same bar, as a line of its own at every tenth of
// the work, none in between; a new pass (done going back) starts again.
TEST(Progress, InLinesEveryTenthIsOneLine) {
    debug = 1;
    progress_in_lines = true;
    std::string printed;
    for (uint32_t pass = 0; pass < 2; ++pass) {
        testing::internal::CaptureStdout();
        for (uint32_t done = 0; done <= 250; ++done) progress(done, 250);
        printed = testing::internal::GetCapturedStdout();
        std::string want;
        const int filled[] = {0, 6, 13, 20, 27, 34, 41, 48, 55, 62, 68};
        for (int t = 0; t <= 10; ++t) {
            std::string line = bar(filled[t], (std::to_string(t * 10) + ".0").c_str());
            line.back() = '\n';
            want += line;
        }
        EXPECT_EQ(printed, want) << "pass " << pass;
    }
    testing::internal::CaptureStdout();
    spinner(1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    progress_in_lines = false;
}

// The last step of a pass that the bar shows as 100.0% (the blocks' lines
// short of the file's length by its header) is printed as that line too.
TEST(Progress, InLinesALastStepShownAsWholeIsPrinted) {
    debug = 1;
    progress_in_lines = true;
    testing::internal::CaptureStdout();
    progress(8990, 10000);
    progress(9996, 10000);
    std::string last = bar(68, "100.0");
    last.back() = '\n';
    std::string ninety = bar(62, "89.9");
    ninety.back() = '\n';
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ninety + last);
    progress_in_lines = false;
}

// A wait drawn over the bar covers all of it, and its end clears the whole
// line, so that the message after a wait that ran out has no tail of the bar.
TEST(Wait, DrawnOverTheBarLeavesNoTailOfIt) {
    debug = 1;
    progress_in_lines = false;
    testing::internal::CaptureStdout();
    end_progress_line();  // a bar the tests before left
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    progress(1, 250);
    show_wait("a reply from the ECU", 4000, 30000);
    end_wait();
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string drawn = bar(0, "0.4");
    const size_t width = drawn.size() - 1;
    const std::string text = "Waiting for a reply from the ECU: 4 s so far, at most 26 s more";
    ASSERT_LT(text.size(), width);
    EXPECT_EQ(printed, drawn + "\r" + text + std::string(width - text.size(), ' ') + "\r" + std::string(width, ' ') +
                           "\r");
}

// The larger numbers show the wrap: 7 is binary 111, whose low bits give 3, and 30 is 11110, which
// gives 2.
TEST(Spinner, UsesTheTwoLowestBits) {
    const struct {
        int n;
        char c;
    } cases[] = {{0, '|'}, {1, '/'}, {2, '-'}, {3, '\\'}, {4, '|'}, {7, '\\'}, {30, '-'}};
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        spinner(c.n);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("Working - ") + c.c + "\r") << c.n;
    }
}

TEST(PressEnter, ReturnsAtOnceWithoutAPerson) {
    interactive = 0;
    testing::internal::CaptureStdout();
    press_enter();  // would block on the test's standard input if it read
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The first character decides, in either case. A leading blank is not skipped, so " n" counts as
// yes, as do an empty line and an empty string.
TEST(Answers, DefaultYesTakesOnlyNAsNo) {
    EXPECT_TRUE(answer_is_no("n\n"));
    EXPECT_TRUE(answer_is_no("No\n"));
    EXPECT_FALSE(answer_is_no("\n"));
    EXPECT_FALSE(answer_is_no(""));
    EXPECT_FALSE(answer_is_no("y\n"));
    EXPECT_FALSE(answer_is_no(" n\n"));
}
