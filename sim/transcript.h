// The optional log of everything on the line, one line per item:
//   "%.6f RX hh hh ..."  a command (or stray byte) as the ECU took it in
//   "%.6f TX hh hh ..."  a reply as it went out on the line
//   "%.6f -- text"       an event: mode change, fault, link cut
// Seconds since the transcript was opened; bytes as two lower-case hex digits.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kv3sim {

class Transcript {
public:
    Transcript() = default;               // writes nowhere
    ~Transcript();
    Transcript(const Transcript&) = delete;
    Transcript& operator=(const Transcript&) = delete;

    bool open(const std::string& path, std::string& error);
    bool active() const { return file_ != nullptr; }

    void rx(const std::vector<uint8_t>& bytes) { bytes_line("RX", bytes.data(), bytes.size()); }
    void tx(const uint8_t* bytes, size_t n) { bytes_line("TX", bytes, n); }
    void note(const std::string& text);

private:
    void bytes_line(const char* direction, const uint8_t* bytes, size_t n);
    double seconds() const;
    FILE* file_ = nullptr;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace kv3sim
