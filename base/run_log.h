// The log of a run, for the person to send when asking for help: what the
// run printed, every byte on the line with its time, the command line, the
// version, the firmware file's SHA-256 and the settings backup's path.
//
// Every run that opens a device writes one, in user_log_dir() unless
// --log FILE names the place, or none with --no-log. Until the first device
// opens, what is printed is kept in memory; a run that opens none (a refused
// file, --help) leaves no log. The log never fails a run: one that cannot be
// written is said once and the run goes on without it.
#pragma once
#include <cstddef>
#include <string>

namespace kv3 {

// The largest the logs folder grows to: before a run writes its log there,
// the oldest logs are removed until the rest take up at most LOG_KEEP_BYTES,
// leaving room for the new one under LOG_FOLDER_BYTES.
constexpr long long LOG_FOLDER_BYTES = 100LL * 1024 * 1024;
constexpr long long LOG_KEEP_BYTES = 90LL * 1024 * 1024;

// The command line's choice: log_file (--log FILE), or no log at all (--no-log).
extern std::string log_file;
extern bool log_off;

// At the start of the process: standard output and standard error pass
// through the log from here on (on to their descriptors unchanged), and the
// log's header is noted: version, command line, the start time.
void start_run_log(int argc, char** argv, const char* version);

// The first device is open: the log file is created and what was kept in
// memory goes into it. Later calls do nothing. In-process callers that never
// started the log get nothing.
void open_run_log();

// Text the run printed at its end (the advice, the closing line), which a
// log whose console streams could not be taken (Windows) gets from here, as
// the console has it; where the console passes through the log it is there
// already and nothing more is written.
void log_console_text(int stream, const std::string& text);

// A line of its own in the log ("firmware: ...", "backup: ...").
void log_note(const std::string& text);

// Bytes that crossed the line: 'T' sent to the unit, 'R' received from it,
// 'D' received and thrown away (stale input); with the time since the start.
void log_line_bytes(char direction, const unsigned char* data, size_t n);

// The log's path once it is being written; empty otherwise.
const std::string& run_log_path();

// Flushes and closes the log (the end of the process).
void close_run_log();

// The log files of folder, oldest first, removed until the rest take up at
// most keep_bytes. Only the loader's own logs are touched: files named as it
// names them whose first line is its header.
void prune_logs(const std::string& folder, long long keep_bytes);

}  // namespace kv3
