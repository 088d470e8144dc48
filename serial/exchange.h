// Byte-level exchanges with the ECU: counted reads and writes, one
// request/reply exchange with an optional time-out, probes, drains and dumps.
#pragma once
#include <cstdint>
#include <sys/time.h>

namespace kv3 {

extern unsigned char temp_string[256];  // probe buffer; also the dialogue's default file name

int read_serial(int fd, unsigned char* buffer, int n);
int write_serial(int fd, const unsigned char* data, int n);
// timeout may be nullptr: then the loader's own bound applies (see exchange.cpp).
int command_response(int fd, const unsigned char* command, int command_len,
                     unsigned char* reply, int reply_len, struct timeval* timeout);
int probe_port(unsigned char command_byte, int reply_len);
void clear_line();
void show_buffer(const unsigned char* data, int count);

// Discards both queues of the open device (TCIOFLUSH).
void flush_queues();
// Sets the status flags of the open device (O_NONBLOCK around single exchanges, 0 after).
void set_status_flags(int flags);

}  // namespace kv3
