// A USB-serial adapter between the unit and the loader: it collects what the
// unit sends and passes it on in one packet when its latency timer runs out
// (the timer starts with the first byte held) or when a packet is full.
#pragma once
#include <chrono>
#include <cstdint>
#include <vector>

namespace kv3sim {

// Data bytes in one full packet of the common adapters (64 bytes, of which 2
// are the adapter's own status).
constexpr size_t ADAPTER_PACKET = 62;

class AdapterHold {
public:
    using Clock = std::chrono::steady_clock;

    // latency_ms 0: no adapter, every byte passes at once.
    explicit AdapterHold(int latency_ms = 0) : latency_(latency_ms) {}
    bool active() const { return latency_.count() > 0; }

    // Takes bytes that reached the adapter at now; appends to out what it
    // passes on at once (full packets, or everything without an adapter).
    void put(const uint8_t* bytes, size_t n, Clock::time_point now, std::vector<uint8_t>& out);
    // Appends to out what is due at now: all that is held once the timer ran out.
    void due(Clock::time_point now, std::vector<uint8_t>& out);
    // Milliseconds until the held bytes are due (0 when they are), -1 when
    // nothing is held.
    long wait_ms(Clock::time_point now) const;
    size_t held() const { return held_.size(); }

private:
    std::chrono::milliseconds latency_;
    std::vector<uint8_t> held_;
    Clock::time_point release_at_;
};

}  // namespace kv3sim
