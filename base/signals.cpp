#include "base/signals.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/run_end.h"

namespace kv3 {

volatile sig_atomic_t interrupt_signal = 0;
volatile sig_atomic_t in_critical_window = 0;

namespace {

// Everything the handler touches is plain static storage, written before the
// handler can need it; it calls only functions safe inside a signal handler.
void (*volatile device_restorer)() = nullptr;
char emergency_text[2048];
volatile sig_atomic_t emergency_len = 0;
volatile sig_atomic_t run_ending = 0;
volatile sig_atomic_t erase_begun = 0;
// When the first STOP_INT or STOP_TERM inside the window was answered with the warning.
volatile sig_atomic_t warned = 0;
long long warned_at_ns = 0;
char unfinished_file[4096];
volatile sig_atomic_t unfinished_set = 0;
void (*volatile log_writer)(const char*, unsigned long) = nullptr;
char log_closing[1024];
volatile sig_atomic_t log_closing_len = 0;

// To standard error and to the run's log.
void say_n(const char* text, unsigned long n) {
    signal_side::write_stderr(text, n);
    if (void (*w)(const char*, unsigned long) = log_writer) w(text, n);
}

// The handler's own strlen: it must not depend on what the library promises.
void say(const char* text) {
    unsigned long n = 0;
    while (text[n]) ++n;
    say_n(text, n);
}

// Inside the window of an erased flash: the run finishes unless asked twice.
void in_finishing_window(int sig) {
    if (sig == STOP_HUP) {
        // The terminal is gone; what is printed to it from now on is lost,
        // and the run goes on to its end.
        return;
    }
    const long long now = signal_side::monotonic_ns();
    if (warned && now - warned_at_ns < static_cast<long long>(FINISH_GRACE_S) * 1000000000LL) {
        interrupt_signal = sig;
        say("\n");
        say(interrupt_name(sig));
        say(" again: the programming stops at the next block.\n");
        return;
    }
    warned = 1;
    warned_at_ns = now;
    say("\n");
    say(interrupt_name(sig));
    say(": stopping now would leave the ECU without firmware, so the programming goes on.\n"
        "A second ");
    say(signal_side::SECOND_STOP);
    say(" within 10 s stops it at the next block.\n");
}

}  // namespace

namespace signal_side {

void take(int sig) {
    if (in_critical_window == WINDOW_FINISHES && interrupt_signal == 0 && !run_ending) {
        in_finishing_window(sig);
        return;
    }
    if (interrupt_signal == 0 && !run_ending) {
        interrupt_signal = sig;
        return;
    }
    // Asked again while the run already stops or ends: the person wants out
    // now, whatever the unit is doing.
    if (sig == STOP_HUP) {
        // The terminal is gone: no person asks to be let out now, and the
        // stop under way gives the unit back within its bounds.
        return;
    }
    if (void (*restore)() = device_restorer) restore();
    if (unfinished_set) remove_file(unfinished_file);
    say(interrupt_signal ? "\nInterrupted again: ending at once.\n" : "\nInterrupted: ending at once.\n");
    if (emergency_len > 0) say_n(emergency_text, static_cast<unsigned long>(emergency_len));
    if (log_closing_len > 0) say_n(log_closing, static_cast<unsigned long>(log_closing_len));
    const int status = 128 + sig;
    char digits[4] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                      static_cast<char>('0' + status % 10), '\0'};
    say("Result: FAILED - ended at once by ");
    say(interrupt_name(sig));
    say(" (status ");
    say(digits);
    say(")\n");
    exit_at_once(status);
}

}  // namespace signal_side

void check_interrupt() {
    const int sig = interrupt_signal;
    if (sig == 0 || in_critical_window || run_ending) return;
    std::fflush(stdout);
    if (erase_begun)
        std::fprintf(stderr, "\nInterrupted by %s. Exiting.\n", interrupt_name(sig));
    else
        std::fprintf(stderr, "\nInterrupted by %s: nothing was erased. Exiting.\n", interrupt_name(sig));
    end_process(128 + sig);
}

void (*window_entry_hook)() = nullptr;

void enter_critical_window(sig_atomic_t mode) {
    signal_side::hold_interrupts();
    if (interrupt_signal != 0 && !run_ending) {
        signal_side::release_interrupts();
        check_interrupt();
    }
    if (window_entry_hook) window_entry_hook();
    in_critical_window = mode;
    // An interrupt held since the look above comes in now, inside the window.
    signal_side::release_interrupts();
}

void mark_erase_begun() {
    erase_begun = 1;
}

bool erase_was_begun() {
    return erase_begun != 0;
}

void begin_run_end() {
    run_ending = 1;
}

void set_device_restorer(void (*restore)()) {
    device_restorer = restore;
}

void set_signal_log(void (*write_log)(const char* text, unsigned long n), const char* closing_text) {
    log_writer = nullptr;
    log_closing_len = 0;
    const size_t n = std::min(std::strlen(closing_text), sizeof log_closing);
    std::memcpy(log_closing, closing_text, n);
    log_closing_len = static_cast<sig_atomic_t>(n);
    log_writer = write_log;
}

void set_unfinished_file(const char* path) {
    unfinished_set = 0;
    const size_t n = path ? std::strlen(path) : 0;
    if (n == 0 || n >= sizeof unfinished_file) return;
    std::memcpy(unfinished_file, path, n + 1);
    unfinished_set = 1;
}

void set_emergency_text(const char* text) {
    emergency_len = 0;
    const size_t n = std::min(std::strlen(text), sizeof emergency_text);
    std::memcpy(emergency_text, text, n);
    emergency_len = static_cast<sig_atomic_t>(n);
}

}  // namespace kv3
