#include "base/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/run_end.h"

namespace kv3 {

volatile sig_atomic_t interrupt_signal = 0;
volatile sig_atomic_t in_critical_window = 0;

namespace {

// Everything the handler touches is plain static storage, written before the
// handler can need it; it calls only async-signal-safe functions.
volatile sig_atomic_t terminal_fd = -1;
struct termios terminal_original;
char emergency_text[2048];
volatile sig_atomic_t emergency_len = 0;
volatile sig_atomic_t run_ending = 0;
volatile sig_atomic_t erase_begun = 0;
// When the first SIGINT or SIGTERM inside the window was answered with the warning.
volatile sig_atomic_t warned = 0;
struct timespec warned_at;

bool installed = false;
// The handler writes a byte here; every wait also waits for it. A signal that
// comes after the last look at the flag, before the wait begins, has left its
// byte, and the wait returns at once.
int wake_pipe[2] = {-1, -1};

const char* signal_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

void write_all(const char* text, size_t n) {
    while (n > 0) {
        const ssize_t put = write(STDERR_FILENO, text, n);
        if (put <= 0) return;
        text += put;
        n -= static_cast<size_t>(put);
    }
}

// The handler's own strlen: it must not depend on what the library promises.
void say(const char* text) {
    size_t n = 0;
    while (text[n]) ++n;
    write_all(text, n);
}

bool within_grace(const struct timespec& now) {
    const long long ns = (static_cast<long long>(now.tv_sec) - warned_at.tv_sec) * 1000000000LL +
                         (now.tv_nsec - warned_at.tv_nsec);
    return ns < static_cast<long long>(FINISH_GRACE_S) * 1000000000LL;
}

// Inside the window of an erased flash: the run finishes unless asked twice.
void in_finishing_window(int sig) {
    if (sig == SIGHUP) {
        // The terminal is gone; what is printed to it from now on is lost,
        // and the run goes on to its end.
        return;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (warned && within_grace(now)) {
        interrupt_signal = sig;
        say("\n");
        say(signal_name(sig));
        say(" again: the programming stops at the next block.\n");
        return;
    }
    warned = 1;
    warned_at = now;
    say("\n");
    say(signal_name(sig));
    say(": stopping now would leave the ECU without firmware, so the programming goes on.\n"
        "A second SIGINT or SIGTERM within 10 s stops it at the next block.\n");
}

extern "C" void on_signal(int sig) {
    const int saved_errno = errno;
    if (wake_pipe[1] >= 0) {
        const char wake = 1;
        // A full pipe already wakes every wait: the byte is not needed then.
        if (write(wake_pipe[1], &wake, 1) < 0) {
        }
    }
    if (in_critical_window == WINDOW_FINISHES && interrupt_signal == 0 && !run_ending) {
        in_finishing_window(sig);
        errno = saved_errno;
        return;
    }
    if (interrupt_signal == 0 && !run_ending) {
        interrupt_signal = sig;
        errno = saved_errno;
        return;
    }
    // Asked again while the run already stops or ends: the person wants out
    // now, whatever the unit is doing.
    if (terminal_fd >= 0) tcsetattr(terminal_fd, TCSANOW, &terminal_original);
    say(interrupt_signal ? "\nInterrupted again: ending at once.\n" : "\nInterrupted: ending at once.\n");
    if (emergency_len > 0) write_all(emergency_text, static_cast<size_t>(emergency_len));
    const int status = 128 + sig;
    char digits[4] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                      static_cast<char>('0' + status % 10), '\0'};
    say("Result: FAILED - ended at once by ");
    say(signal_name(sig));
    say(" (status ");
    say(digits);
    say(")\n");
    _exit(status);
}

}  // namespace

void install_signal_handlers() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    // One handler at a time: a second signal waits until the first is counted.
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGHUP);
    sa.sa_flags = 0;  // no SA_RESTART: the waits must wake up
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) wake_pipe[0] = wake_pipe[1] = -1;
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    installed = true;
}

bool signals_installed() {
    return installed;
}

int wait_for_events(struct pollfd* fds, nfds_t n, const struct timespec* timeout) {
    constexpr nfds_t MAX_FDS = 4;
    if (n > MAX_FDS) {
        errno = EINVAL;
        return -1;
    }
    struct pollfd all[MAX_FDS + 1];
    for (nfds_t i = 0; i < n; ++i) all[i] = fds[i];
    const bool woken_by_pipe = wake_pipe[0] >= 0;
    if (woken_by_pipe) all[n] = {wake_pipe[0], POLLIN, 0};
    // The three signals are let in during the wait even where the caller
    // holds them blocked: one pending is taken by the wait and wakes it.
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    sigdelset(&mask, SIGINT);
    sigdelset(&mask, SIGTERM);
    sigdelset(&mask, SIGHUP);
    const int ready = ppoll(all, n + (woken_by_pipe ? 1 : 0), timeout, &mask);
    for (nfds_t i = 0; i < n; ++i) fds[i].revents = all[i].revents;
    if (ready > 0 && woken_by_pipe && all[n].revents != 0) {
        char drained[64];
        while (read(wake_pipe[0], drained, sizeof drained) > 0) {
        }
        errno = EINTR;
        return -1;
    }
    return ready;
}

void check_interrupt() {
    const int sig = interrupt_signal;
    if (sig == 0 || in_critical_window || run_ending) return;
    std::fflush(stdout);
    if (erase_begun)
        std::fprintf(stderr, "\nInterrupted by %s. Exiting.\n", signal_name(sig));
    else
        std::fprintf(stderr, "\nInterrupted by %s: nothing was erased. Exiting.\n", signal_name(sig));
    end_process(128 + sig);
}

void (*window_entry_hook)() = nullptr;

void enter_critical_window(sig_atomic_t mode) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, &old);
    if (interrupt_signal != 0 && !run_ending) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        check_interrupt();
    }
    if (window_entry_hook) window_entry_hook();
    in_critical_window = mode;
    // A signal held since the look above comes in now, inside the window.
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void mark_erase_begun() {
    erase_begun = 1;
}

void begin_run_end() {
    run_ending = 1;
}

void remember_terminal(int fd, const struct termios& original) {
    terminal_fd = -1;
    terminal_original = original;
    terminal_fd = fd;
}

void restore_terminal() {
    const int fd = terminal_fd;
    if (fd < 0) return;
    terminal_fd = -1;
    tcsetattr(fd, TCSANOW, &terminal_original);
}

void set_emergency_text(const char* text) {
    emergency_len = 0;
    const size_t n = std::min(std::strlen(text), sizeof emergency_text);
    std::memcpy(emergency_text, text, n);
    emergency_len = static_cast<sig_atomic_t>(n);
}

}  // namespace kv3
