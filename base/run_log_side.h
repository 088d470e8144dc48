// The platform side of the run's log (run_log_posix.cpp, run_log_win32.cpp):
// for base/run_log.cpp, and for base/unfinished_run.cpp, which lists and
// removes the records of unfinished runs as the log does its files.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace kv3 {
namespace log_side {

// Replaces the C library's stdout and stderr by streams that write each
// piece to descriptor 1 or 2 and then hand it to take(stream, data, n)
// (stream 1 or 2). False where the streams stay as they were.
bool tee_console(void (*take)(int stream, const char* data, unsigned long n));

// The log's stream for the signal handler: raw_write writes there without
// the C library (safe inside a signal handler); nullptr: nowhere.
void set_raw(std::FILE* log);
void raw_write(const char* text, unsigned long n);

// Writes text to standard error without the C library's stream.
void write_stderr(const char* text, unsigned long n);

// The stream's bytes on the disk: false with errno set.
bool sync(std::FILE* f);

// Seconds since some fixed moment, for the times of the line's bytes.
double monotonic_seconds();

struct LogFile {
    std::string name;  // in the folder
    long long size;
    long long written;  // the time last written, in seconds
};
// The regular files of folder whose names pass is_log (never through links).
std::vector<LogFile> list_files(const std::string& folder, bool (*is_log)(const std::string& name));
bool remove_file(const std::string& path);
// The first line of path (at most max bytes, without its line end), read
// without following a link; empty when it cannot be read.
std::string first_line(const std::string& path, size_t max);

}  // namespace log_side
}  // namespace kv3
