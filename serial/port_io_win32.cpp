// The Win32 side of serial/port_io: a COM port.
//
// The port is opened as \\.\COMn without sharing, so that no other program
// opens it while this run holds it; the handle is kept from the first open to
// device_let_go, so that the closes and reopens between the phases of a run
// leave no gap.
//
// Reads and writes are plain (not overlapped) calls, bounded by
// COMMTIMEOUTS: a read only ever asks for bytes the input queue already
// holds, or for one byte within a bound. A wait for a reply looks at the
// input queue (ClearCommError, which costs next to nothing) for 2 ms first;
// a reply slower than that is waited for by reads of one byte in slices of
// WAKE_SLICE_MS, with a look at the console handler's wake event between
// them, so that Ctrl-C ends such a wait within a slice. The byte a wait took
// is kept for the next read. (An overlapped read would end at the wake event
// itself, but under Wine each one costs several calls to its server where a
// plain read costs one: a few tenths of a millisecond per exchange.)
#include "serial/port_io.h"

#include <windows.h>

#include <cerrno>
#include <string>

#include "base/signals.h"
#include "base/signals_win32.h"
#include "base/utf8_win32.h"
#include "serial/port_errors_windows.h"

namespace kv3 {

namespace {

constexpr int PORT_FD = 3;  // the one descriptor handed out
// How long a wait looks at the input queue before it starts a read.
constexpr long long SPIN_NS = 2000000;
// A wait past the look at the queue reads in slices this long, looking at
// the wake event between them.
constexpr DWORD WAKE_SLICE_MS = 50;

HANDLE held = INVALID_HANDLE_VALUE;
std::string held_path;
DCB original_dcb;
COMMTIMEOUTS original_timeouts;
bool original_saved = false;
ReadTiming timing = ReadTiming::Blocking;
bool nonblocking = false;
int kept_byte = -1;  // taken by a wait, not yet read
DWORD bound_set = 0, per_byte_set = 0;  // the read bound in force

long long clock_ns() {
    static LARGE_INTEGER frequency = {};
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const long long f = frequency.QuadPart;
    return now.QuadPart / f * 1000000000LL + now.QuadPart % f * 1000000000LL / f;
}

// "COM7" -> "\\.\COM7", which also reaches COM10 and above.
std::string device_name(const char* path) {
    const std::string p = path;
    if (p.rfind("\\\\.\\", 0) == 0) return p;
    return "\\\\.\\" + p;
}

// The numbers the rules of port_errors_windows stand on (ERROR_NO_SUCH_DEVICE,
// 433, is not in every SDK's winerror.h).
static_assert(win32_error::FILE_NOT_FOUND == ERROR_FILE_NOT_FOUND && win32_error::PATH_NOT_FOUND == ERROR_PATH_NOT_FOUND &&
              win32_error::ACCESS_DENIED == ERROR_ACCESS_DENIED && win32_error::INVALID_HANDLE == ERROR_INVALID_HANDLE &&
              win32_error::BAD_UNIT == ERROR_BAD_UNIT && win32_error::NOT_READY == ERROR_NOT_READY &&
              win32_error::BAD_COMMAND == ERROR_BAD_COMMAND && win32_error::GEN_FAILURE == ERROR_GEN_FAILURE &&
              win32_error::SHARING_VIOLATION == ERROR_SHARING_VIOLATION &&
              win32_error::DEV_NOT_EXIST == ERROR_DEV_NOT_EXIST && win32_error::INVALID_NAME == ERROR_INVALID_NAME &&
              win32_error::BAD_PATHNAME == ERROR_BAD_PATHNAME &&
              win32_error::OPERATION_ABORTED == ERROR_OPERATION_ABORTED && win32_error::IO_DEVICE == ERROR_IO_DEVICE &&
              win32_error::DEVICE_NOT_CONNECTED == ERROR_DEVICE_NOT_CONNECTED &&
              win32_error::DEVICE_REMOVED == ERROR_DEVICE_REMOVED,
              "the error numbers of serial/port_errors_windows.h are Windows' own");

// Every read sets its own bound: a total time-out only, the one form of
// COMMTIMEOUTS that ends a read on time under Wine as well as on Windows
// (the "return at the first byte" form is never used).
void set_read_bound(DWORD ms, DWORD per_byte = 0) {
    if (ms == bound_set && per_byte == per_byte_set) return;
    bound_set = ms;
    per_byte_set = per_byte;
    COMMTIMEOUTS t = {};
    t.ReadTotalTimeoutConstant = ms;
    t.ReadTotalTimeoutMultiplier = per_byte;
    // Room in the output queue: as WRITE_WAIT_MS on the POSIX side.
    t.WriteTotalTimeoutConstant = 5000;
    SetCommTimeouts(held, &t);
}

void restore_settings() {
    if (held != INVALID_HANDLE_VALUE && original_saved) {
        SetCommState(held, &original_dcb);
        SetCommTimeouts(held, &original_timeouts);
    }
}

// One read or write: what moved, in done. A read whose bound ran out is no
// failure: what came by then counts (Wine reports the time-out as an error,
// Windows as a short read).
bool transfer(bool write, void* buffer, DWORD n, DWORD& done) {
    done = 0;
    const BOOL ok = write ? WriteFile(held, buffer, n, &done, nullptr) : ReadFile(held, buffer, n, &done, nullptr);
    if (ok) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_TIMEOUT || error == ERROR_SEM_TIMEOUT || error == WAIT_TIMEOUT) return true;
    errno = transfer_errno_of(error);
    return false;
}

bool woken() {
    const HANDLE wake = static_cast<HANDLE>(wake_event());
    if (!wake || WaitForSingleObject(wake, 0) != WAIT_OBJECT_0) return false;
    clear_wake();
    return true;
}

// What is there already, at most n bytes, the kept byte first: how many, or
// -1 with errno when the device failed before anything was read.
long read_now(unsigned char* buffer, int n) {
    long got = 0;
    if (n > 0 && kept_byte >= 0) {
        buffer[got++] = static_cast<unsigned char>(kept_byte);
        kept_byte = -1;
    }
    DWORD errors = 0;
    COMSTAT status = {};
    if (!ClearCommError(held, &errors, &status)) {
        if (got > 0) return got;
        errno = transfer_errno_of(GetLastError());
        return -1;
    }
    const DWORD want = static_cast<DWORD>(n - got) < status.cbInQue ? static_cast<DWORD>(n - got) : status.cbInQue;
    if (want == 0) return got;
    // The bytes are there: whatever bound is in force is never reached.
    DWORD done = 0;
    if (!transfer(false, buffer + got, want, done) && got == 0) return -1;
    return got + static_cast<long>(done);
}

// One byte within bound_ms, kept for the next read: 1, 0 when none came,
// -1 with errno (EINTR: the wake event ended the wait).
int read_one(DWORD bound_ms) {
    for (;;) {
        if (woken()) {
            errno = EINTR;
            return -1;
        }
        const DWORD slice = bound_ms < WAKE_SLICE_MS ? bound_ms : WAKE_SLICE_MS;
        set_read_bound(slice);
        unsigned char byte = 0;
        DWORD done = 0;
        if (!transfer(false, &byte, 1, done)) return -1;
        if (done == 1) {
            kept_byte = byte;
            return 1;
        }
        bound_ms -= slice;
        if (bound_ms == 0) return 0;
    }
}

}  // namespace

int device_open(const char* path, int& err) {
    err = 0;
    if (held == INVALID_HANDLE_VALUE || held_path != path) {
        device_let_go();
        held = CreateFileW(wide(device_name(path)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
        if (held == INVALID_HANDLE_VALUE) {
            err = open_errno_of(GetLastError());
            return -1;
        }
        held_path = path;
        original_saved = false;
    }
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    if (GetFileType(held) != FILE_TYPE_CHAR || !GetCommState(held, &dcb)) {
        err = ENOTTY;
        return -1;
    }
    if (!original_saved) {
        original_dcb = dcb;
        GetCommTimeouts(held, &original_timeouts);
        original_saved = true;
        set_device_restorer(restore_settings);
    }
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    SetCommState(held, &dcb);
    timing = ReadTiming::Blocking;
    nonblocking = false;
    kept_byte = -1;
    bound_set = per_byte_set = 0;
    set_read_bound(100);
    return PORT_FD;
}

void device_close(int) {
    restore_settings();
    kept_byte = -1;
}

void device_let_go() {
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    held = INVALID_HANDLE_VALUE;
    held_path.clear();
    original_saved = false;
    set_device_restorer(nullptr);
}

void device_set_timing(int, ReadTiming t) {
    timing = t;
}

void device_set_nonblocking(int, bool on) {
    nonblocking = on;
}

bool device_read_unbounded(int) {
    return !nonblocking && timing == ReadTiming::Blocking;
}

long device_read(int fd, unsigned char* buffer, int n) {
    if (fd != PORT_FD || held == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    if (n <= 0) return 0;
    if (nonblocking || timing == ReadTiming::Polling) {
        long got = read_now(buffer, n);
        if (got != 0) return got;
        if (nonblocking) {
            errno = EAGAIN;
            return -1;
        }
        // Polling: the first byte within 1.0 s, then what is there.
        const int one = read_one(1000);
        if (one <= 0) return one;
        return read_now(buffer, n);
    }
    // Blocking: the caller waited for the first byte (kept, or in the
    // queue): what is there now; the caller waits again for the rest.
    const long got = read_now(buffer, n);
    if (got != 0) return got;
    // Nothing after all (the queue was purged meanwhile): the first byte
    // within the 2.1 s a byte may take.
    const int one = read_one(2100);
    if (one <= 0) return one;
    return read_now(buffer, n);
}

long device_read_waiting(int fd, unsigned char* buffer, int n) {
    if (fd != PORT_FD || held == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    return n <= 0 ? 0 : read_now(buffer, n);
}

long device_write(int fd, const unsigned char* data, int n) {
    if (fd != PORT_FD || held == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    DWORD done = 0;
    if (!transfer(true, const_cast<unsigned char*>(data), static_cast<DWORD>(n), done)) return -1;
    if (done == 0 && n > 0) {
        errno = ETIMEDOUT;  // nothing left the queue within the write bound
        return -1;
    }
    return static_cast<long>(done);
}

int device_wait(int fd, bool for_write, long long timeout_ns) {
    if (fd != PORT_FD || held == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    // Writes wait inside device_write, bounded by the write time-out.
    if (for_write || kept_byte >= 0) return 1;
    // Bytes already there: no read is started (nor its bound set) for them.
    DWORD errors = 0;
    COMSTAT status = {};
    if (!ClearCommError(held, &errors, &status)) return 1;  // the read says what went wrong
    if (status.cbInQue > 0) return 1;
    if (timeout_ns <= 0) return 0;
    // Many replies come within a millisecond or two, when a look at the
    // queue finds them sooner than a read started now would end with them:
    // the queue is looked at for that long first (an interrupt then waits
    // that long at most), giving the processor away between looks.
    const long long start = clock_ns();
    const long long look_ns = timeout_ns < SPIN_NS ? timeout_ns : SPIN_NS;
    for (;;) {
        SwitchToThread();
        if (!ClearCommError(held, &errors, &status)) return 1;
        if (status.cbInQue > 0) return 1;
        if (clock_ns() - start >= look_ns) break;
    }
    if (timeout_ns <= look_ns) return 0;
    timeout_ns -= look_ns;
    // Rounded up, and below MAXDWORD, which would mean "no bound".
    const long long ms = (timeout_ns + 999999) / 1000000;
    const int one = read_one(static_cast<DWORD>(ms < 0xFFFFFFF0LL ? ms : 0xFFFFFFF0LL));
    if (one < 0 && errno != EINTR) return 1;  // the read says what went wrong
    return one;
}

void device_flush(int, bool output_too) {
    if (held == INVALID_HANDLE_VALUE) return;
    PurgeComm(held, PURGE_RXCLEAR | (output_too ? PURGE_TXCLEAR : 0));
    kept_byte = -1;
}

bool device_gone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE;
}

bool device_left(int fd) {
    // A COM port whose adapter was pulled out refuses even the look at its state.
    if (fd != PORT_FD || held == INVALID_HANDLE_VALUE) return false;
    DWORD errors = 0;
    COMSTAT stat;
    return ClearCommError(held, &errors, &stat) == 0;
}

}  // namespace kv3
