// The Win32 side of base/signals: Ctrl-C, Ctrl-Break and the console's close
// through SetConsoleCtrlHandler, and waits that a wake event ends.
//
// Windows runs the handler on a thread of its own, so it can hold that thread
// while the run goes on: a close of the console (or the end of the session)
// ends the process once the handler returns, or a few seconds after the
// close at the latest, so inside the critical window the handler holds its
// thread for as long as Windows lets it, and the run writes on meanwhile.
#include "base/signals.h"
#include "base/signals_win32.h"

#include <windows.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kv3 {

namespace {

bool installed = false;
HANDLE wake = nullptr;
// One interrupt at a time, as the POSIX side blocks the signals while its
// handler runs.
CRITICAL_SECTION one_at_a_time;
const bool section_ready = [] {
    InitializeCriticalSection(&one_at_a_time);
    return true;
}();

int stop_of(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT: return STOP_INT;
    case CTRL_BREAK_EVENT: return STOP_TERM;
    default: return STOP_HUP;  // the console closed, the user logs off, the system shuts down
    }
}

BOOL WINAPI on_console_event(DWORD event) {
    const int sig = stop_of(event);
    EnterCriticalSection(&one_at_a_time);
    // The rules first, the wake after: a wait that wakes finds the interrupt
    // already noted.
    signal_side::take(sig);
    if (wake) SetEvent(wake);
    LeaveCriticalSection(&one_at_a_time);
    if (sig == STOP_HUP) {
        // Windows ends the process as soon as this returns: the run gets the
        // time Windows gives before it ends the process anyway.
        Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

namespace signal_side {

const char* const SECOND_STOP = "Ctrl-C or Ctrl-Break";

long long monotonic_ns() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<long long>(static_cast<double>(now.QuadPart) * 1e9 / static_cast<double>(frequency.QuadPart));
}

void write_stderr(const char* text, unsigned long n) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    while (n > 0) {
        DWORD put = 0;
        if (!WriteFile(err, text, n, &put, nullptr) || put == 0) return;
        text += put;
        n -= put;
    }
}

void exit_at_once(int status) {
    ExitProcess(static_cast<UINT>(status));
}

void remove_file(const char*) {
    // The file is held open without FILE_SHARE_DELETE until the process
    // ends, so Windows cannot remove it from here: the temporary file (its
    // name ends in ".tmp") stays beside its target.
}

void hold_interrupts() {
    EnterCriticalSection(&one_at_a_time);
}

void release_interrupts() {
    LeaveCriticalSection(&one_at_a_time);
}

}  // namespace signal_side

const char* interrupt_name(int sig) {
    switch (sig) {
    case STOP_INT: return "Ctrl-C";
    case STOP_TERM: return "Ctrl-Break";
    case STOP_HUP: return "the console's close";
    default: return "an interrupt";
    }
}

const char* interrupt_reason(int sig) {
    switch (sig) {
    case STOP_INT: return "interrupted (Ctrl-C)";
    case STOP_TERM: return "interrupted (Ctrl-Break)";
    case STOP_HUP: return "the console closed";
    default: return "interrupted";
    }
}

void install_signal_handlers() {
    if (!wake) wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    installed = true;
}

bool signals_installed() {
    return installed;
}

void* wake_event() {
    return wake;
}

void clear_wake() {
    if (wake) ResetEvent(wake);
}

int wait_for_input() {
    // A console or a pipe gives no readiness to wait on that matches what
    // the next read takes, so the question's read itself is the wait; an
    // interrupt meanwhile is taken once the answer is in (or the console's
    // read ends with it).
    if (wake && WaitForSingleObject(wake, 0) == WAIT_OBJECT_0) {
        clear_wake();
        errno = EINTR;
        return -1;
    }
    return 0;
}

int pause_for(long long timeout_ns) {
    if (timeout_ns < 0) timeout_ns = 0;
    // Rounded up: a wait that ends early would come back for the rest.
    const DWORD ms = static_cast<DWORD>((timeout_ns + 999999) / 1000000);
    if (!wake) {
        Sleep(ms);
        return 0;
    }
    if (WaitForSingleObject(wake, ms) == WAIT_OBJECT_0) {
        clear_wake();
        errno = EINTR;
        return -1;
    }
    return 0;
}

}  // namespace kv3
