#include "monitor/readback.h"

#include <algorithm>
#include <cstring>

#include "monitor/link.h"
#include "serial/exchange.h"
#include "serial/port.h"

namespace kv3 {

bool read_chunk(uint32_t address, int n, uint8_t* out) {
    if (n < 1 || n > READBACK_CHUNK) return false;
    unsigned char request[5];
    readx_request(address, n, request);
    unsigned char reply[READBACK_CHUNK + REPLY_TRIPLE_LEN];
    if (monitor_exchange(commsfd, request, 5, reply, n + REPLY_TRIPLE_LEN) != n + REPLY_TRIPLE_LEN) return false;
    if (check_status(reply + n) != 0) return false;
    std::memcpy(out, reply, static_cast<size_t>(n));
    return true;
}

bool read_memory(uint32_t address, uint32_t length, uint8_t* out, uint32_t* failed_at) {
    for (uint32_t k = 0; k < length; k += READBACK_CHUNK) {
        const int n = static_cast<int>(std::min<uint32_t>(READBACK_CHUNK, length - k));
        if (!read_chunk(address + k, n, out + k)) {
            if (failed_at) *failed_at = address + k;
            return false;
        }
    }
    return true;
}

void ReadbackResult::add(const ReadbackResult& r) {
    if (differing == 0 && r.differing != 0) first_difference = r.first_difference;
    if (unread == 0 && r.unread != 0) first_unread = r.first_unread;
    compared += r.compared;
    differing += r.differing;
    unread += r.unread;
}

ReadbackResult compare_with_unit(uint32_t address, const uint8_t* expected, uint32_t length) {
    ReadbackResult result;
    uint8_t got[READBACK_CHUNK];
    for (uint32_t k = 0; k < length; k += READBACK_CHUNK) {
        const uint32_t n = std::min<uint32_t>(READBACK_CHUNK, length - k);
        if (link_lost || !read_chunk(address + k, static_cast<int>(n), got)) {
            if (result.unread == 0) result.first_unread = address + k;
            result.unread += n;
            continue;
        }
        result.compared += n;
        for (uint32_t i = 0; i < n; ++i) {
            if (got[i] == expected[k + i]) continue;
            if (result.differing++ == 0) result.first_difference = address + k + i;
        }
    }
    return result;
}

}  // namespace kv3
