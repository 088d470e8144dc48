// Signals that end or stop a run, and the serial device's settings that every
// way out must give back.
#pragma once
#include <csignal>
#include <termios.h>

namespace kv3 {

// The first SIGINT, SIGTERM or SIGHUP received; 0 while none came.
extern volatile sig_atomic_t interrupt_signal;

// 1 while a signal must not cut a block in half: from the first erase command
// to the final reset, and while a restore writes. A signal then only asks the
// writing to stop at the next block boundary; outside it the run ends at once.
extern volatile sig_atomic_t in_critical_window;

// SIGINT, SIGTERM and SIGHUP set interrupt_signal (a second one ends the
// process at once); SIGPIPE is ignored, so output that cannot be written is
// dropped and the flashing goes on. Installed without SA_RESTART: a wait on
// the ECU or on the console wakes up and looks at the flag.
void install_signal_handlers();

// Ends the run (status 128 + signal, one line on standard error) when a
// signal came outside the critical window. Called wherever the loader waits.
void check_interrupt();

// The settings the serial device had before the loader changed them, given
// back on close, at the end of the process and by the handler's immediate end.
void remember_terminal(int fd, const struct termios& original);
void restore_terminal();

// Text the handler writes when a second signal ends the process at once in
// the critical window (the recovery advice); empty clears it. Truncated to
// what the handler's buffer holds.
void set_emergency_text(const char* text);

}  // namespace kv3
