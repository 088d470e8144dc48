// The POSIX side of base/signals: SIGINT, SIGTERM and SIGHUP through
// sigaction, and waits that a wake pipe ends.
#include "base/signals.h"
#include "base/signals_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kv3 {

static_assert(STOP_INT == SIGINT && STOP_TERM == SIGTERM && STOP_HUP == SIGHUP,
              "the exit statuses are made of the signal numbers");

namespace {

bool installed = false;
// The handler writes a byte here; every wait also waits for it. A signal that
// comes after the last look at the flag, before the wait begins, has left its
// byte, and the wait returns at once.
int wake_pipe[2] = {-1, -1};

extern "C" void on_signal(int sig) {
    const int saved_errno = errno;
    if (wake_pipe[1] >= 0) {
        const char wake = 1;
        // A full pipe already wakes every wait: the byte is not needed then.
        if (write(wake_pipe[1], &wake, 1) < 0) {
        }
    }
    signal_side::take(sig);
    errno = saved_errno;
}

}  // namespace

namespace signal_side {

const char* const SECOND_STOP = "SIGINT or SIGTERM";

long long monotonic_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void write_stderr(const char* text, unsigned long n) {
    while (n > 0) {
        const ssize_t put = write(STDERR_FILENO, text, n);
        if (put <= 0) return;
        text += put;
        n -= static_cast<unsigned long>(put);
    }
}

void exit_at_once(int status) {
    _exit(status);
}

void remove_file(const char* path) {
    unlink(path);
}

namespace {
sigset_t held_from;
}  // namespace

void hold_interrupts() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, &held_from);
}

void release_interrupts() {
    sigprocmask(SIG_SETMASK, &held_from, nullptr);
}

}  // namespace signal_side

const char* interrupt_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

const char* interrupt_reason(int sig) {
    switch (sig) {
    case SIGINT: return "interrupted (SIGINT)";
    case SIGTERM: return "terminated (SIGTERM)";
    case SIGHUP: return "the terminal closed (SIGHUP)";
    default: return "interrupted";
    }
}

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

int wait_for_input() {
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    return wait_for_events(&p, 1, nullptr) >= 0 ? 0 : -1;
}

int pause_for(long long timeout_ns) {
    if (timeout_ns < 0) timeout_ns = 0;
    const struct timespec wait = {static_cast<time_t>(timeout_ns / 1000000000LL),
                                  static_cast<long>(timeout_ns % 1000000000LL)};
    return wait_for_events(nullptr, 0, &wait) < 0 ? -1 : 0;
}

}  // namespace kv3
