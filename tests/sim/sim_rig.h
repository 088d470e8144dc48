// A unit on the test bench: memories and engine driven directly, bytes in and
// bytes out, configured through the same options as the kv3sim binary.
#pragma once
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/ecu.h"
#include "sim/mcu.h"
#include "sim/memory.h"
#include "sim/options.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

// "E0 00 3E" -> bytes.
inline Bytes hex(const std::string& text) {
    Bytes b;
    std::istringstream in(text);
    std::string t;
    while (in >> t) b.push_back(static_cast<uint8_t>(std::stoul(t, nullptr, 16)));
    return b;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline uint32_t zcrc(const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

inline void put32(Bytes& b, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(x >> s));
}

// Wraps a payload in the framed-packet form, built here from zlib's CRC.
inline Bytes framed(const Bytes& payload) {
    Bytes f;
    f.reserve(payload.size() + 6);
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<uint8_t>(payload.size()));
    for (uint8_t b : payload) f.push_back(b);
    put32(f, zcrc(payload.data(), payload.size()));
    return f;
}

inline kv3sim::SimOptions options(const std::vector<std::string>& args) {
    kv3sim::SimOptions o;
    std::string error;
    EXPECT_TRUE(kv3sim::parse_options(args, o, error)) << error;
    return o;
}

struct Rig {
    kv3sim::Memories mem;
    kv3sim::SimOptions opt;
    std::unique_ptr<kv3sim::Ecu> ecu;

    explicit Rig(const std::vector<std::string>& args = {}) : opt(options(args)) {}
    // Powers the unit on (after the test has set up its memories).
    Rig& on() {
        ecu = std::make_unique<kv3sim::Ecu>(opt.ecu, mem);
        ecu->power_on(opt.start);
        return *this;
    }
    std::vector<kv3sim::Reply> replies(const Bytes& in) { return ecu->feed(in); }
    // All reply bytes to in, joined.
    Bytes send(const Bytes& in) {
        Bytes out;
        for (auto& r : ecu->feed(in)) out.insert(out.end(), r.bytes.begin(), r.bytes.end());
        return out;
    }
    Bytes read_mem(uint32_t address, size_t n) const {
        Bytes b;
        for (size_t i = 0; i < n; ++i) b.push_back(mem.read(address + static_cast<uint32_t>(i)));
        return b;
    }
    void fill(uint32_t address, size_t n, uint8_t value) {
        for (size_t i = 0; i < n; ++i) mem.poke(address + static_cast<uint32_t>(i), value);
    }
    // Firmware in flash as a sample image holds it: the reset pseudo-vector
    // pointing at the stand-in marker, which the unit runs as its firmware.
    void install_program() {
        for (uint32_t i = 0; i + 1 < sizeof kv3sim::STAND_IN_MARKER; ++i)
            mem.poke(0x7FEF00 + i, static_cast<uint8_t>(kv3sim::STAND_IN_MARKER[i]));
        install_vector(0xEF00);
    }
    // The reset pseudo-vector pointing at `start`: the processor model runs
    // whatever is there.
    void install_vector(uint16_t start) {
        mem.poke(kv3sim::RESET_VECTOR, static_cast<uint8_t>(start >> 8));
        mem.poke(kv3sim::RESET_VECTOR + 1, static_cast<uint8_t>(start));
    }
};

}  // namespace simtest
