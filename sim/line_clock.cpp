/*
 * Keeps, for each direction, a start time and a byte count, from which it works out when the last
 * byte has crossed.
 */
#include "sim/line_clock.h"

namespace kv3sim {

LineClock::Clock::duration LineClock::wire_time(long long n) const {
    if (baud_ <= 0) return Clock::duration::zero();
    using std::chrono::nanoseconds;
    // Adding baud_ - 1 rounds the division up: one byte at 9600 baud gives 1041667 ns, not
    // 1041666.
    const long long ns = (n * 10 * 1'000'000'000LL + baud_ - 1) / baud_;
    return std::chrono::ceil<Clock::duration>(nanoseconds(ns));
}

LineClock::Clock::time_point LineClock::add(Wire& w, size_t n, Clock::time_point from) {
    // A wire that has gone idle starts again from when the bytes were there.
    if (from > free_at(w)) {
        w.since = from;
        w.bytes = 0;
    }
    w.bytes += static_cast<long long>(n);
    return free_at(w);
}

LineClock::Clock::time_point LineClock::take(size_t n, Clock::time_point seen) { return add(to_unit_, n, seen); }

LineClock::Clock::time_point LineClock::put(size_t n, Clock::time_point ready) { return add(to_loader_, n, ready); }

}  // namespace kv3sim
