/*
 * Batches bytes against a clock the caller supplies: put fills the current packet, due empties it
 * once its deadline has passed, and wait_ms tells how long that will take.
 */
#include "sim/adapter_hold.h"

namespace kv3sim {

void AdapterHold::put(const uint8_t* bytes, size_t n, Clock::time_point now, std::vector<uint8_t>& out) {
    if (!active()) {
        out.insert(out.end(), bytes, bytes + n);
        return;
    }
    // Overdue bytes leave first, or the new ones would join their packet.
    due(now, out);
    for (size_t i = 0; i < n; ++i) {
        if (held_.empty()) release_at_ = now + latency_;
        held_.push_back(bytes[i]);
        // With nothing held before, 130 bytes pass on 124 and leave 6 waiting.
        if (held_.size() == ADAPTER_PACKET) {
            out.insert(out.end(), held_.begin(), held_.end());
            held_.clear();
        }
    }
}

void AdapterHold::due(Clock::time_point now, std::vector<uint8_t>& out) {
    if (held_.empty() || now < release_at_) return;
    out.insert(out.end(), held_.begin(), held_.end());
    held_.clear();
}

long AdapterHold::wait_ms(Clock::time_point now) const {
    if (held_.empty()) return -1;
    if (now >= release_at_) return 0;
    // Rounded up, so that a wait of this length finds the bytes due.
    return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(release_at_ - now).count());
}

}  // namespace kv3sim
