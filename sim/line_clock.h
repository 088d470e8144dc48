// The timing of a serial line at a given rate, 10 bits a byte, each
// direction a wire of its own: when bytes put on it have crossed. The times
// it gives follow from the line alone, never from when the host woke up: a
// sleep that overran, or a slow write, makes the next bytes late by that
// much, but the lateness does not add up from one slice of a reply to the
// next, nor from a request to its reply.
#pragma once
#include <chrono>
#include <cstddef>

namespace kv3sim {

class LineClock {
public:
    using Clock = std::chrono::steady_clock;

    // baud 0: an unpaced line, crossing takes no time.
    explicit LineClock(long baud = 0) : baud_(baud) {}
    bool paced() const { return baud_ > 0; }

    // n bytes from the loader, already written when the unit's side saw them
    // at seen: when the last of them has reached the unit. They follow what
    // came before on the same wire.
    Clock::time_point take(size_t n, Clock::time_point seen);
    // When the last of the loader's bytes reached the unit (the time take
    // gave last).
    Clock::time_point taken() const { return free_at(to_unit_); }

    // n bytes the unit puts on its wire, which it has ready at ready: when the
    // last of them has reached the loader's end. They follow what the unit
    // put on the wire before.
    Clock::time_point put(size_t n, Clock::time_point ready);

    // The line time of n bytes, rounded up to the clock's tick.
    Clock::duration wire_time(long long n) const;

private:
    // One direction: busy from since for the line time of bytes. Counting
    // bytes rather than adding up rounded times keeps a long stream exact.
    struct Wire {
        Clock::time_point since{};
        long long bytes = 0;
    };
    Clock::time_point free_at(const Wire& w) const { return w.since + wire_time(w.bytes); }
    Clock::time_point add(Wire& w, size_t n, Clock::time_point from);

    long baud_;
    Wire to_unit_;
    Wire to_loader_;
};

}  // namespace kv3sim
