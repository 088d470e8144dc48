#include "base/console.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/run_end.h"
#include "base/settings.h"
#include "base/signals.h"

namespace kv3 {

namespace {

// Waits until standard input has a byte (or has ended). Only where the
// signal handlers made standard input unbuffered: otherwise a line may
// already wait in the stream's buffer while the descriptor has nothing.
void await_answer() {
    if (!signals_installed()) return;
    for (;;) {
        check_interrupt();
        if (wait_for_input() == 0 || errno != EINTR) return;
    }
}

}  // namespace

void read_answer(char* buf) {
    for (;;) {
        await_answer();
        errno = 0;
        if (std::fgets(buf, 256, stdin)) break;
        // A signal wakes the read: it ends the run here, or the question is
        // asked on. Only a real end of input takes the default answer.
        if (errno == EINTR && !std::feof(stdin)) {
            std::clearerr(stdin);
            check_interrupt();
            continue;
        }
        buf[0] = '\0';
        return;
    }
    // A line longer than the buffer is judged by its start; the rest is thrown
    // away so that it cannot answer the questions after it.
    const size_t n = std::strlen(buf);
    if (n == 255 && buf[n - 1] != '\n') {
        int c;
        do {
            c = std::getchar();
        } while (c != EOF && c != '\n');
    }
}

void stop_for_ended_input() {
    std::fprintf(stderr, "\nStandard input has ended: the set-up cannot go on. Exiting.\n");
    end_process(1);
}

bool answer_is_no(const char* buf) {
    return buf[0] == 'N' || buf[0] == 'n';
}

void press_enter() {
    if (!interactive) return;
    std::printf("Press enter to continue...");
    std::fflush(stdout);
    char line[256];
    read_answer(line);
}

bool progress_in_lines = false;

namespace {

// The width of the terminal line the bar or a wait drew last, so that what is
// drawn over it next (a wait, a message) leaves no tail of it.
size_t line_drawn = 0;

// Lines: the tenth last printed in the pass of last_total.
uint32_t last_total = 0;
uint32_t last_done = 0;
int last_tenth = -1;

// True when the bar for done of total is to be printed as a line.
bool new_tenth(uint32_t done, uint32_t total) {
    if (total != last_total || done < last_done) last_tenth = -1;
    last_total = total;
    last_done = done;
    // Rounded as the bar's figure is, so that a pass whose last step shows
    // 100.0% is printed as that line too.
    const uint64_t permille = (static_cast<uint64_t>(done) * 1000 + total / 2) / total;
    const int tenth = static_cast<int>(permille / 100);
    if (tenth <= last_tenth) return false;
    last_tenth = tenth;
    return true;
}

}  // namespace

void progress(uint32_t done, uint32_t total) {
    if (debug == 0 || total == 0) return;
    if (done > total) done = total - 1;
    if (progress_in_lines && !new_tenth(done, total)) return;
    const float f = static_cast<float>(done) / static_cast<float>(total);
    int n = static_cast<int>(static_cast<double>(f) * 69.0);
    if (n > 68) n = 68;
    if (n < 0) n = 0;
    char bar[72];
    std::memset(bar, ' ', 69);
    std::memset(bar, '=', static_cast<size_t>(n));
    bar[n] = '>';
    bar[69] = '\0';
    const int width =
        std::printf("[%s] %1.1f%%%c", bar, static_cast<double>(f * 100.0f), progress_in_lines ? '\n' : '\r');
    if (!progress_in_lines && width > 1) line_drawn = std::max(line_drawn, static_cast<size_t>(width - 1));
    std::fflush(stdout);
}

void end_progress_line() {
    if (!progress_in_lines) std::printf("\n");
    line_drawn = 0;
}

namespace {

// Whether a wait is drawn on the terminal's line, and the whole seconds last
// printed in lines.
bool wait_drawn = false;
long wait_printed_s = -1;

}  // namespace

void show_wait(const char* what, long waited_ms, long bound_ms) {
    if (debug == 0) return;
    const long waited_s = waited_ms / 1000;
    const long left_s = bound_ms > waited_ms ? (bound_ms - waited_ms + 999) / 1000 : 0;
    char text[160];
    const int n = std::snprintf(text, sizeof text, "Waiting for %s: %ld s so far, at most %ld s more", what, waited_s,
                                left_s);
    if (n <= 0) return;
    if (progress_in_lines) {
        if (wait_printed_s >= 0 && waited_s < wait_printed_s + 5) return;
        wait_printed_s = waited_s;
        std::printf("%s\n", text);
    } else {
        // Padded over a longer text drawn before (the bar, an earlier wait),
        // so that no tail of it stays.
        const size_t len = std::strlen(text);
        std::printf("\r%s%*s", text, static_cast<int>(line_drawn > len ? line_drawn - len : 0), "");
        line_drawn = std::max(line_drawn, len);
        wait_drawn = true;
    }
    std::fflush(stdout);
}

void end_wait() {
    if (wait_drawn) {
        // The whole line, the bar under the wait too: it is drawn again with
        // its next step, and a message after a wait that ran out starts clean.
        std::printf("\r%*s\r", static_cast<int>(line_drawn), "");
        std::fflush(stdout);
        line_drawn = 0;
    }
    wait_drawn = false;
    wait_printed_s = -1;
}

void spinner(int n) {
    if (progress_in_lines) return;
    static const char wheel[4] = {'|', '/', '-', '\\'};
    std::printf("Working - %c\r", wheel[n & 3]);
    std::fflush(stdout);
}

void sleep_ms(unsigned ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        check_interrupt();
        const long long left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return;
        // A signal that came just before the wait still wakes it.
        if (pause_for(left) == 0) return;
    }
}

}  // namespace kv3
