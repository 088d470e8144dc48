// The one scratch file a file-reading fuzz target writes each input to, so
// that the reader under test opens and reads it as it would a user's file.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kv3fuzz {

inline const std::string& input_path() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/kv3fuzz.XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0) std::abort();
        close(fd);
        return std::string(tmpl);
    }();
    static const int removed_at_exit = std::atexit([] { std::remove(path.c_str()); });
    (void)removed_at_exit;
    return path;
}

// Writes the input to the scratch file and returns its path.
inline const char* write_input(const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(input_path().c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    return input_path().c_str();
}

}  // namespace kv3fuzz
