#include "base/signals.h"

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "base/run_end.h"

namespace kv3 {

volatile sig_atomic_t interrupt_signal = 0;
volatile sig_atomic_t in_critical_window = 0;

namespace {

// Everything the handler touches is plain static storage, written before the
// handler can need it; it calls only async-signal-safe functions.
volatile sig_atomic_t signals_seen = 0;
volatile sig_atomic_t terminal_fd = -1;
struct termios terminal_original;
char emergency_text[2048];
volatile sig_atomic_t emergency_len = 0;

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

extern "C" void on_signal(int sig) {
    if (signals_seen++ == 0) {
        interrupt_signal = sig;
        return;
    }
    // A second signal: the person wants out now, whatever the unit is doing.
    if (terminal_fd >= 0) tcsetattr(terminal_fd, TCSANOW, &terminal_original);
    static const char now[] = "\nInterrupted again: ending at once.\n";
    write_all(now, sizeof now - 1);
    if (in_critical_window && emergency_len > 0) write_all(emergency_text, static_cast<size_t>(emergency_len));
    _exit(128 + sig);
}

}  // namespace

void install_signal_handlers() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocked reads and waits must wake up
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

void check_interrupt() {
    const int sig = interrupt_signal;
    if (sig == 0 || in_critical_window) return;
    std::fflush(stdout);
    std::fprintf(stderr, "\nInterrupted by %s: nothing was erased. Exiting.\n", signal_name(sig));
    end_process(128 + sig);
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
