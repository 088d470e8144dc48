// A signal that arrives at the worst moment of a wait: after the last look at
// the flag, before the wait begins. It must wake the wait at once instead of
// at the end of its bound. Each case runs in a child process of its own,
// since the handlers belong to the whole process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "base/console.h"
#include "base/run_end.h"
#include "base/signals.h"
#include "base/signals_posix.h"
#include "monitor/window.h"
#include "serial/exchange.h"
#include "support/pty_pair.h"

using namespace kv3test;

namespace {

// Runs wait in a child with the loader's handlers and SIGTERM blocked and
// sent: it is pending while the wait looks at the flag and finds it clear,
// and comes in as the wait begins, as a signal between the two would. And a
// signal whose handler ran before the wait (the flag then read by nobody)
// must wake it too: the handler's byte in the wake-up pipe. The child's status:
// the run end's status, or 0 when the wait returned. -1 when the child was
// still waiting after bound_s: the signal did not wake it.
int status_of_a_wait_with_a_pending_signal(const std::function<void()>& wait, int bound_s = 10) {
    const pid_t pid = fork();
    if (pid == 0) {
        kv3::install_signal_handlers();
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        kill(getpid(), SIGTERM);

        int status = 0;
        try {
            wait();
        } catch (const kv3::RunEnd& end) {
            status = end.status;
        }
        _exit(status);
    }
    for (int i = 0; i < bound_s * 100; ++i) {
        int ws = 0;
        if (waitpid(pid, &ws, WNOHANG) == pid) return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace

TEST(SignalRace, APendingSignalEndsEveryKindOfWaitAtOnce) {
    // A pause of the loader's own, as between retries.
    EXPECT_EQ(status_of_a_wait_with_a_pending_signal([] { kv3::sleep_ms(30000); }), 143);
    // A reply that never comes, with the loader's 30 s bound.
    PtyPair pty;
    EXPECT_EQ(status_of_a_wait_with_a_pending_signal([&pty] {
                  const unsigned char request = 0x0D;
                  unsigned char reply[3];
                  kv3::command_response(pty.slave, &request, 1, reply, 3, nullptr);
              }),
              143);
}

TEST(SignalRace, InsideTheWindowAPendingFirstSignalOnlyWarnsAndTheWaitRunsOut) {
    EXPECT_EQ(status_of_a_wait_with_a_pending_signal([] {
                  kv3::in_critical_window = kv3::WINDOW_FINISHES;
                  kv3::sleep_ms(200);
                  if (kv3::interrupt_signal != 0) throw kv3::RunEnd{99};
              }),
              0);
}

TEST(SignalRace, AWaitBegunAfterTheHandlerRanReturnsAtOnce) {
    const pid_t pid = fork();
    if (pid == 0) {
        kv3::install_signal_handlers();
        kill(getpid(), SIGINT);  // the handler runs here, before the wait
        const struct timespec bound = {30, 0};
        const int r = kv3::wait_for_events(nullptr, 0, &bound);
        _exit(r == -1 && errno == EINTR ? 0 : 1);
    }
    int ws = 0;
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
        ended = waitpid(pid, &ws, WNOHANG) == pid;
        if (!ended) usleep(10000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &ws, 0);
        FAIL() << "the wait did not return";
    }
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
}

namespace {

// In a child with the loader's handlers: the window is entered as the
// reflash enters it before its first erase command, with signal sent at the
// moment given. The child's status: 0 when the window is open and the
// writing goes on, 1 when the window opened but the writing counts as
// stopped, the run end's status when the run ended before the window.
enum class SignalAt { BeforeTheLook, BetweenLookAndEntry };

int status_of_entering_the_window(SignalAt when) {
    const pid_t pid = fork();
    if (pid == 0) {
        kv3::install_signal_handlers();
        if (when == SignalAt::BeforeTheLook) kill(getpid(), SIGINT);
        kv3::window_entry_hook = [] { kill(getpid(), SIGINT); };
        if (when == SignalAt::BeforeTheLook) kv3::window_entry_hook = nullptr;
        int status = 0;
        try {
            kv3::enter_critical_window(kv3::WINDOW_FINISHES);
            status = kv3::in_critical_window == kv3::WINDOW_FINISHES && !kv3::writing_stopped() ? 0 : 1;
        } catch (const kv3::RunEnd& end) {
            status = kv3::in_critical_window == 0 ? end.status : 2;
        }
        _exit(status);
    }
    int ws = 0;
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid, &ws, WNOHANG) == pid) return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace

// The erase command goes out right after the window opens: a signal that came
// before the look ends the run with nothing erased, and one that comes between
// the look and the entry is taken as the window's first signal (a warning), so
// that the erase never goes out with the writing already counted as stopped.
TEST(SignalRace, TheWindowOpensWholeWhateverASignalDoesAroundIt) {
    EXPECT_EQ(status_of_entering_the_window(SignalAt::BeforeTheLook), 130);
    EXPECT_EQ(status_of_entering_the_window(SignalAt::BetweenLookAndEntry), 0);
}
