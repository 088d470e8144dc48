// The boot monitor's basic operations: the reply triple decoded and
// reported, the C_READX request, wake-up, version and reset.
#pragma once
#include <string>
#include <cstdint>

#include "protocol/monitor_codes.h"

namespace kv3 {

// Decodes and reports the reply triple in reply[0..2] and reads nothing else
// (after 0xEC those three bytes are the code, FSTAT and FERSTAT). 0 for a good
// reply; otherwise the error code, with 0xFF standing in for a code of 0x00.
uint8_t check_status(const unsigned char* reply);

// What a reply's error code means, in plain words, for the line after a stop
// that names the loader's internals.
std::string monitor_error_text(uint8_t code);

// The 5 request bytes of C_READX: length (1-256) bytes from the global address.
void readx_request(uint32_t address, int length, unsigned char* request);
// What fetch_monver1 returns when no version came back: a value that names no
// board model, so that monver2ecutype adds nothing and announces nothing.
constexpr int MONVER_NONE = 0xFFFF;

// Returns once the monitor answers with its prompt. A wake-up exchange that
// fails is tried once more where the unit only fell silent; after that, or
// on a device that failed, the run stops (nothing goes on from it).
void wakeup_s12();
int fetch_monver1();
void reset_proc();

// One wake-up exchange, bounded by a second, stale input drained first: true
// when the monitor answered with its prompt. No message, no stop: it only
// tells the end of a run what to say, or await_monitor whether to ask again.
bool monitor_answers();

// After a reset that started a program in flash (the eraser), which keeps the
// unit busy and deaf for as long as it runs: wake-up exchanges as
// monitor_answers makes them, 250 ms apart, until the monitor answers or
// bound_ms have passed. Each carriage return sent while the program runs is
// simply lost. True once the monitor answered; no message, no stop: after a
// false the caller's next exchange fails on its own.
bool await_monitor(long bound_ms);

// C_RESET without stopping the run when it cannot be sent: false then.
bool send_reset();

}  // namespace kv3
