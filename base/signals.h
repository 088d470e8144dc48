// Signals that end or stop a run, and the serial device's settings that every
// way out must give back.
#pragma once
#include <csignal>
#include <ctime>
#include <poll.h>
#include <termios.h>

namespace kv3 {

// The signal that ends the run, or stops the writing inside the critical
// window; 0 while none has.
extern volatile sig_atomic_t interrupt_signal;

// What a signal does while a block must not be cut in half:
// 0: the run ends at once (at the next wait);
// WINDOW_STOPS (a restore writes): the writing stops at the next block boundary;
// WINDOW_FINISHES (from the first erase command to the final reset): the unit
// has no firmware until the run is done, so the first SIGINT or SIGTERM only
// warns, a second within FINISH_GRACE_S stops the writing at the next block
// boundary, and SIGHUP is ignored.
constexpr sig_atomic_t WINDOW_STOPS = 1;
constexpr sig_atomic_t WINDOW_FINISHES = 2;
constexpr int FINISH_GRACE_S = 10;
extern volatile sig_atomic_t in_critical_window;

// SIGINT, SIGTERM and SIGHUP are caught as above, each blocked while the
// handler runs; a signal that comes once the run is already ending or
// stopping ends the process at once, with the advice and the closing line.
// The handler also wakes every wait (wait_for_events) through a pipe, so that
// a signal arriving just before a wait begins still wakes it at once, never
// left for the end of its bound. SIGPIPE is ignored: output that cannot be
// written is dropped and the flashing goes on. Standard input becomes
// unbuffered, so that a wait on it sees every byte not yet read.
void install_signal_handlers();

// ppoll on fds (at most 4; n may be 0: a pure sleep) that a signal wakes
// whenever it came: -1 with EINTR then, as ppoll. The three signals are let in
// for the wait, also where they are blocked. timeout nullptr: no bound.
int wait_for_events(struct pollfd* fds, nfds_t n, const struct timespec* timeout);

// True once install_signal_handlers ran (the real program; not the in-process tests).
bool signals_installed();

// Ends the run (status 128 + signal, one line on standard error) when a
// signal came outside the critical window. Called wherever the loader waits.
void check_interrupt();

// Enters the critical window in mode (WINDOW_STOPS or WINDOW_FINISHES), or
// ends the run as check_interrupt does when a signal came before. The look at
// the flag and the entry are one step for the signals: one that comes at any
// moment after the look is a signal inside the window, never one that lets
// the window open as though the run were already stopping.
void enter_critical_window(sig_atomic_t mode);

// Tests only: called by enter_critical_window between its look at the flag
// and the entry, where a signal raised is held until the window is open.
extern void (*window_entry_hook)();

// The first erase command is about to go out: a later end by a signal no
// longer says that nothing was erased.
void mark_erase_begun();

// From here on the run is ending (reports, advice, the unit given back): a
// signal no longer ends it again through check_interrupt, only through the
// handler's immediate end.
void begin_run_end();

// The settings the serial device had before the loader changed them, given
// back on close, at the end of the process and by the handler's immediate end.
void remember_terminal(int fd, const struct termios& original);
void restore_terminal();

// Text the handler writes when a signal ends the process at once in the
// critical window (the recovery advice); empty clears it. Truncated to what
// the handler's buffer holds.
void set_emergency_text(const char* text);

}  // namespace kv3
