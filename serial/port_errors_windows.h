// How the Win32 serial port's error codes become errno values (serial/
// port_io_win32), kept free of Windows calls so that the table is tested on
// every platform (tests/serial/port_errors_windows_test). The codes are
// Windows' own numbers (winerror.h); the Win32 side checks each against it.
//
// The same code means different things at an open and on a port held open:
// ERROR_ACCESS_DENIED at an open is another program holding the port, while
// on the next read or write after a USB adapter was pulled out it is the
// device gone, as ERROR_BAD_COMMAND, ERROR_GEN_FAILURE, ERROR_DEVICE_REMOVED,
// ERROR_OPERATION_ABORTED and ERROR_FILE_NOT_FOUND are there.
#pragma once

namespace kv3 {

namespace win32_error {
constexpr unsigned long FILE_NOT_FOUND = 2;
constexpr unsigned long PATH_NOT_FOUND = 3;
constexpr unsigned long ACCESS_DENIED = 5;
constexpr unsigned long INVALID_HANDLE = 6;
constexpr unsigned long BAD_UNIT = 20;
constexpr unsigned long NOT_READY = 21;
constexpr unsigned long BAD_COMMAND = 22;
constexpr unsigned long GEN_FAILURE = 31;
constexpr unsigned long SHARING_VIOLATION = 32;
constexpr unsigned long DEV_NOT_EXIST = 55;
constexpr unsigned long INVALID_NAME = 123;
constexpr unsigned long BAD_PATHNAME = 161;
constexpr unsigned long NO_SUCH_DEVICE = 433;
constexpr unsigned long OPERATION_ABORTED = 995;
constexpr unsigned long IO_DEVICE = 1117;
constexpr unsigned long DEVICE_NOT_CONNECTED = 1167;
constexpr unsigned long DEVICE_REMOVED = 1617;
}  // namespace win32_error

// An open that failed: ENOENT (no such port), EBUSY (another program has
// it), ENODEV (a port whose device is not there), EIO otherwise.
int open_errno_of(unsigned long error);

// A read, write or look at the queue of the port held open that failed:
// ENODEV where the device went away (the link is lost), EIO otherwise.
int transfer_errno_of(unsigned long error);

}  // namespace kv3
