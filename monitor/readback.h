// Reading the unit's memory back through the monitor, which must be at its
// prompt: C_READX requests of at most 256 bytes (the length byte holds
// length - 1), each reply triple checked. The settings snapshot, the blank
// check of the extra flash and the checks of what was written read through
// here.
#pragma once
#include <cstdint>

namespace kv3 {

// The longest read one C_READX request asks for.
constexpr int READBACK_CHUNK = 256;

// One C_READX of n bytes (1 to 256) at address into out, the data and its
// reply triple in one exchange. False when the exchange failed or the monitor
// refused (check_status has then said why); out is left alone then.
bool read_chunk(uint32_t address, int n, uint8_t* out);

// length bytes from address into out, in requests of 256 bytes. False at the
// first request that fails, with its address in failed_at when given.
bool read_memory(uint32_t address, uint32_t length, uint8_t* out, uint32_t* failed_at = nullptr);

// What a read-back found against the bytes that should be there.
struct ReadbackResult {
    uint32_t compared = 0;          // bytes read and compared
    uint32_t differing = 0;         // of them, bytes that are not as expected
    uint32_t first_difference = 0;  // address of the first one
    uint32_t unread = 0;            // bytes whose request failed (not compared)
    uint32_t first_unread = 0;      // address of the first one
    bool ok() const { return differing == 0 && unread == 0; }
    // Adds another range's findings (the first addresses kept from the earlier).
    void add(const ReadbackResult& r);
};

// Reads length bytes from address and compares each with expected[i]. A
// request that fails counts its bytes as unread and the rest is still read,
// so that one bad request does not hide a difference further on; once the
// link is lost nothing more is asked for and the rest counts as unread.
// Prints nothing of its own.
ReadbackResult compare_with_unit(uint32_t address, const uint8_t* expected, uint32_t length);

}  // namespace kv3
