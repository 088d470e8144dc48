/*
 * Keeps a line log whose only switch is file_: until open() succeeds it is null, and bytes_line()
 * and note() then return without writing. After that both stamp each line with seconds() and flush
 * it, and the destructor closes the file.
 */
#include "sim/transcript.h"

#include <cerrno>
#include <cstring>

namespace kv3sim {

Transcript::~Transcript() {
    if (file_) std::fclose(file_);
}

bool Transcript::open(const std::string& path, std::string& error) {
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) {
        error = "cannot open transcript " + path + ": " + std::strerror(errno);
        return false;
    }
    // Restarts the clock set at construction, so time spent before opening is not counted.
    start_ = std::chrono::steady_clock::now();
    return true;
}

double Transcript::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Transcript::bytes_line(const char* direction, const uint8_t* bytes, size_t n) {
    if (!file_ || n == 0) return;
    std::fprintf(file_, "%.6f %s", seconds(), direction);
    for (size_t i = 0; i < n; ++i) std::fprintf(file_, " %02x", bytes[i]);
    std::fputc('\n', file_);
    // Flushed per line so that a test or a person can follow it live.
    std::fflush(file_);
}

void Transcript::note(const std::string& text) {
    if (!file_) return;
    std::fprintf(file_, "%.6f -- %s\n", seconds(), text.c_str());
    std::fflush(file_);
}

}  // namespace kv3sim
