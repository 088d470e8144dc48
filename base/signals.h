// Signals that end or stop a run (on Windows: Ctrl-C, Ctrl-Break and the
// console's close, which stand in for SIGINT, SIGTERM and SIGHUP), the waits
// they wake, and what every way out must give back.
//
// The rules of the window are platform-free (signals.cpp); how an interrupt
// arrives and how a wait is woken is one side of the platform seam:
// signals_posix.cpp (sigaction, a wake pipe, ppoll) and signals_win32.cpp
// (SetConsoleCtrlHandler, a wake event, WaitForMultipleObjects).
#pragma once
#include <csignal>

namespace kv3 {

// The three interrupts, by the numbers the exit status is made of
// (128 + number). On POSIX they are SIGINT, SIGTERM and SIGHUP; on Windows
// Ctrl-C, Ctrl-Break and the console's close (or the session's end).
constexpr int STOP_INT = 2;
constexpr int STOP_TERM = 15;
constexpr int STOP_HUP = 1;

// The interrupt that ends the run, or stops the writing inside the critical
// window; 0 while none has.
extern volatile sig_atomic_t interrupt_signal;

// What an interrupt does while a block must not be cut in half:
// 0: the run ends at once (at the next wait);
// WINDOW_STOPS (a restore writes): the writing stops at the next block boundary;
// WINDOW_FINISHES (from the first erase command to the final reset): the unit
// has no firmware until the run is done, so the first STOP_INT or STOP_TERM only
// warns, a second within FINISH_GRACE_S stops the writing at the next block
// boundary, and STOP_HUP is ignored.
constexpr sig_atomic_t WINDOW_STOPS = 1;
constexpr sig_atomic_t WINDOW_FINISHES = 2;
constexpr int FINISH_GRACE_S = 10;
extern volatile sig_atomic_t in_critical_window;

// The three interrupts are caught as above, one at a time; one that comes once
// the run is already ending or stopping ends the process at once, with the
// advice and the closing line. The handler also wakes every wait
// (wait_for_input, pause_for and the serial device's wait), so that an
// interrupt arriving just before a wait begins still wakes it at once, never
// left for the end of its bound. On POSIX SIGPIPE is ignored: output that
// cannot be written is dropped and the flashing goes on; standard input
// becomes unbuffered, so that a wait on it sees every byte not yet read.
void install_signal_handlers();

// True once install_signal_handlers ran (the real program; not the in-process tests).
bool signals_installed();

// Waits until standard input has a byte or has ended (0), or an interrupt
// woke the wait (-1, errno EINTR). No bound: a question waits for its person.
int wait_for_input();

// Waits timeout_ns, or less when an interrupt wakes the wait, whenever it
// came: 0 when the time passed, -1 with errno EINTR when woken.
int pause_for(long long timeout_ns);

// Ends the run (status 128 + interrupt, one line on standard error) when an
// interrupt came outside the critical window. Called wherever the loader waits.
void check_interrupt();

// Enters the critical window in mode (WINDOW_STOPS or WINDOW_FINISHES), or
// ends the run as check_interrupt does when an interrupt came before. The look
// at the flag and the entry are one step for the interrupts: one that comes at
// any moment after the look is an interrupt inside the window, never one that
// lets the window open as though the run were already stopping.
void enter_critical_window(sig_atomic_t mode);

// Tests only: called by enter_critical_window between its look at the flag
// and the entry, where an interrupt raised is held until the window is open.
extern void (*window_entry_hook)();

// The first erase command is about to go out: a later end by an interrupt no
// longer says that nothing was erased.
void mark_erase_begun();
// Whether mark_erase_begun was called in this process.
bool erase_was_begun();

// From here on the run is ending (reports, advice, the unit given back): an
// interrupt no longer ends it again through check_interrupt, only through the
// handler's immediate end.
void begin_run_end();

// What the handler's immediate end calls first, to give the serial device its
// settings back (safe to call from a signal handler); nullptr for nothing.
void set_device_restorer(void (*restore)());

// The run's log, for the handler's immediate end: what it says is also given
// to write_log (safe inside a signal handler; nullptr: nowhere), and
// closing_text (the log's path) comes right before its closing line.
// Truncated to what the handler's buffer holds.
void set_signal_log(void (*write_log)(const char* text, unsigned long n), const char* closing_text);

// Text the handler writes when an interrupt ends the process at once in the
// critical window (the recovery advice); empty clears it. Truncated to what
// the handler's buffer holds.
void set_emergency_text(const char* text);

// A temporary file being written (the file of --read, a settings backup)
// that the handler removes when it ends the process at once, so that no
// unfinished file is left behind; empty or nullptr: none. Truncated paths
// are not kept (nothing is removed then).
void set_unfinished_file(const char* path);

// The interrupt as the person knows it: "SIGINT" ("Ctrl-C" on Windows).
const char* interrupt_name(int sig);
// Why the writing stopped, for the report: "interrupted (SIGINT)".
const char* interrupt_reason(int sig);

// The platform side, for signals.cpp only.
namespace signal_side {
// Called by the side's handler after it woke the waits; runs the window rules.
void take(int sig);
// Safe inside a signal handler.
long long monotonic_ns();
void write_stderr(const char* text, unsigned long n);
[[noreturn]] void exit_at_once(int status);
// Removes the file at path, safe inside a signal handler.
void remove_file(const char* path);
// The handler waits from hold_interrupts to release_interrupts (POSIX: the
// three signals blocked); one that came meanwhile is taken at the release.
void hold_interrupts();
void release_interrupts();
// "SIGINT or SIGTERM" ("Ctrl-C or Ctrl-Break").
extern const char* const SECOND_STOP;
}  // namespace signal_side

}  // namespace kv3
