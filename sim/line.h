// The serial line between loader and unit, with the faults a real line (or a
// dying unit) shows: lost bytes, garbled replies, silence, a cut cable.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/ecu.h"
#include "sim/options.h"

namespace kv3sim {

class Line {
public:
    Line(Ecu& ecu, const LineConfig& config, Transcript* transcript = nullptr);

    // Bytes from the loader; returns what goes back, after the faults.
    std::vector<Reply> receive(const uint8_t* data, size_t n);
    std::vector<Reply> receive(const std::vector<uint8_t>& data) { return receive(data.data(), data.size()); }

    // True once the link has been cut: nothing more is taken or sent.
    bool cut() const { return cut_; }
    long received() const { return received_; }
    Ecu& ecu() { return ecu_; }

    // Faults that struck since the last call, oldest first.
    std::vector<std::string> take_events();

private:
    void deliver(std::vector<uint8_t>& batch, std::vector<Reply>& replies);
    void note(const std::string& text);

    Ecu& ecu_;
    LineConfig config_;
    Transcript* transcript_;
    long received_ = 0;
    long replies_ = 0;
    long sent_ = 0;
    bool cut_ = false;
    std::vector<std::string> events_;
};

}  // namespace kv3sim
