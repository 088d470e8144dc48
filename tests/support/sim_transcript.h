// Reads a kv3sim transcript back: the units the virtual ECU took in, in order.
#pragma once
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kv3test {

struct TranscriptLog {
    std::vector<std::vector<uint8_t>> rx;  // each command, frame or phrase as taken in
    std::vector<std::string> events;       // the "--" lines

    // Units whose first bytes are these.
    std::vector<std::vector<uint8_t>> starting(const std::vector<uint8_t>& head) const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& u : rx)
            if (u.size() >= head.size() && std::equal(head.begin(), head.end(), u.begin())) out.push_back(u);
        return out;
    }
};

inline TranscriptLog read_transcript(const std::string& path) {
    TranscriptLog log;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string time, kind;
        words >> time >> kind;
        if (kind == "RX") {
            std::vector<uint8_t> unit;
            std::string hex;
            while (words >> hex) unit.push_back(static_cast<uint8_t>(std::stoul(hex, nullptr, 16)));
            log.rx.push_back(unit);
        } else if (kind == "--") {
            std::string rest;
            std::getline(words, rest);
            log.events.push_back(rest);
        }
    }
    return log;
}

}  // namespace kv3test
