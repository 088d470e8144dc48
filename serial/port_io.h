// The serial device as the operating system has it: one side of the platform
// seam. serial/port and serial/exchange stand on it and know no platform.
// port_io_posix.cpp: a terminal device (termios, an advisory lock and the
// terminal's exclusive mode, the driver's low-latency mode).
// port_io_win32.cpp: a COM port (\\.\COMn, DCB, COMMTIMEOUTS, PurgeComm,
// opened without sharing), with waits that the wake event ends.
#pragma once

namespace kv3 {

// How a blocking read times itself (the terminal's VMIN and VTIME on POSIX,
// COMMTIMEOUTS on Windows):
// Blocking: a read waits for its first byte without limit, then ends after
// 2.1 s without a further byte (callers wait for the first byte themselves);
// Polling: a read ends as soon as a byte is there, or after 1.0 s with none (0).
enum class ReadTiming { Blocking, Polling };

// Opens path, held for this run alone until device_let_go, and sets it up:
// raw, 115200 8N1, no flow control, blocking reads with the Blocking timing.
// The descriptor, or -1 with err set to why not, as an errno value: ENOENT
// (not there), EBUSY (another program holds it), EACCES, ENOTTY (no serial
// device), or another.
int device_open(const char* path, int& err);
// The settings the device had before device_open given back, and closed.
// The hold stays: the next device_open of the same path finds no gap.
void device_close(int fd);
// The hold on the device ends (another program may open it now).
void device_let_go();

void device_set_timing(int fd, ReadTiming timing);
// Non-blocking reads return at once: what is there, or -1 with EAGAIN.
void device_set_nonblocking(int fd, bool on);
// True when a read would wait for its first byte without limit.
bool device_read_unbounded(int fd);

// At most n bytes: how many came, 0 (Polling timing: nothing within its
// second), or -1 with errno (EAGAIN, EINTR, EIO and the like).
long device_read(int fd, unsigned char* buffer, int n);
// What is there already, at most n bytes, without waiting: how many (0 when
// nothing is), or -1 with errno.
long device_read_waiting(int fd, unsigned char* buffer, int n);
// How many bytes went out, or -1 with errno (EAGAIN: the queue is full).
long device_write(int fd, const unsigned char* data, int n);
// Waits until the device can be read (or written), at most timeout_ns:
// > 0 ready (an error or hang-up counts as ready: the read says what went
// wrong), 0 when the time passed, -1 with errno (EINTR: an interrupt woke the
// wait, whenever it came; EBADF: no device).
int device_wait(int fd, bool for_write, long long timeout_ns);
// Discards what came in and, with output_too, what waits to go out.
void device_flush(int fd, bool output_too);
// Errors of a device that went away under the loader (a cut cable, an
// adapter pulled out, the other end of a pty closed).
bool device_gone(int error);
// After such an error: true when the device itself is gone from under fd
// (the driver hung it up: an adapter pulled out, a pty whose other side
// closed), not only the unit behind it.
bool device_left(int fd);

}  // namespace kv3
