#include "base/run_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/command_text.h"
#include "base/files.h"
#include "base/run_log_side.h"
#include "base/safe_file.h"
#include "base/signals.h"
#include "base/user_dirs.h"

namespace kv3 {

std::string log_file;
bool log_off = false;

namespace {

const char LOG_PREFIX[] = "kv3loader-";
const char LOG_SUFFIX[] = ".log";
// Every log's first line: "kv3loader VERSION, run started TIME".
const char HEADER_START[] = "kv3loader ";
const char HEADER_MARK[] = ", run started ";
constexpr size_t HEADER_READ = 256;

bool started = false;       // start_run_log ran: this is the real program
bool console_taken = false;  // what the run prints passes through the log
bool opened = false;        // open_run_log ran (whatever it found)
std::FILE* log = nullptr;   // the log file while it is written
std::string pending;        // what came before the log file was open
std::string path;
double start_seconds = 0;

// Standard output and standard error as they reach the log: whether the
// last piece of each ended its line.
struct Tee {
    bool at_line_start = true;
};
Tee out_tee;
Tee err_tee;

double seconds_since_start() {
    return log_side::monotonic_seconds() - start_seconds;
}

// The log failed while being written: said once, and no more is written to it.
void give_up(const char* why) {
    if (!log) return;
    set_signal_log(nullptr, "");
    log_side::set_raw(nullptr);
    std::fclose(log);
    log = nullptr;
    char text[512];
    const int n =
        std::snprintf(text, sizeof text, "Warning: the log of this run could not be written on (%s): it ends here.\n", why);
    if (n > 0) log_side::write_stderr(text, static_cast<unsigned long>(std::min(n, static_cast<int>(sizeof text) - 1)));
}

void put(const char* data, size_t n) {
    if (log) {
        if (std::fwrite(data, 1, n, log) != n) give_up(std::strerror(errno));
    } else if (started && !opened) {
        pending.append(data, n);
    }
}

void put(const std::string& s) {
    put(s.data(), s.size());
}

// What the console was given, as the log keeps it: a line that ends in a
// carriage return is drawn over by the next one (the progress bar, the
// spinner), so only the lines that stay on the screen are kept.
void put_console(Tee& tee, const char* data, size_t n) {
    size_t from = 0;
    for (size_t i = 0; i < n; ++i) {
        if (data[i] == '\r') {
            from = i + 1;  // the redrawn part is dropped
        } else if (data[i] == '\n') {
            put(data + from, i + 1 - from);
            from = i + 1;
            tee.at_line_start = true;
        }
    }
    if (from < n) {
        put(data + from, n - from);
        tee.at_line_start = false;
    }
}

// What the console streams were given, from the platform side.
void take_console(int stream, const char* data, unsigned long n) {
    put_console(stream == 2 ? err_tee : out_tee, data, n);
}

bool is_log_name(const std::string& name) {
    const size_t p = std::strlen(LOG_PREFIX), s = std::strlen(LOG_SUFFIX);
    return name.size() > p + s && name.compare(0, p, LOG_PREFIX) == 0 &&
           name.compare(name.size() - s, s, LOG_SUFFIX) == 0;
}

// A log the loader wrote begins with its header line; a person's own file
// that happens to bear a log's name does not.
bool is_loader_log(const std::string& path) {
    const std::string line = log_side::first_line(path, HEADER_READ);
    return line.compare(0, std::strlen(HEADER_START), HEADER_START) == 0 && line.find(HEADER_MARK) != std::string::npos;
}

}  // namespace

void start_run_log(int argc, char** argv, const char* version) {
    start_seconds = log_side::monotonic_seconds();
    started = true;
    console_taken = log_side::tee_console(take_console);

    char stamp[64];
    const std::tm local = local_time(std::time(nullptr));
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z", &local);
    std::string line = HEADER_START + std::string(version) + HEADER_MARK + stamp + "\ncommand line:";
    // As the platform's shell takes it, as every command the run advises.
    if (argc > 0) line += " " + command_text(argv[0], std::vector<std::string>(argv + 1, argv + argc));
    put(line + "\n");
    if (!console_taken) put("# what the run prints is not in this log: its console streams could not be taken\n");
}

void open_run_log() {
    if (!started || opened) return;
    opened = true;
    if (log_off) {
        pending.clear();
        return;
    }
    std::string why;
    bool folder_closed = false;
    if (!log_file.empty()) {
        path = log_file;
        // The place the person chose: an earlier log there is replaced, but
        // never through a symbolic link.
        log = open_new_stream(path, true, why);
    } else {
        const std::string folder = user_log_dir();
        if (folder.empty()) {
            why = "neither XDG_STATE_HOME nor HOME names a folder for it";
        } else if (!make_dirs(folder)) {
            why = "cannot make " + folder + ": " + std::strerror(errno);
        } else if (const int closed = close_to_others(folder); closed < 0) {
            why = folder + " is open to others and cannot be closed to them: " + std::strerror(errno);
        } else {
            folder_closed = closed == 1;
            prune_logs(folder, LOG_KEEP_BYTES);
            char stamp[32];
            const std::tm local = local_time(std::time(nullptr));
            std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
            path = in_folder(folder, LOG_PREFIX + std::string(stamp) + "-" + std::to_string(process_id()) + LOG_SUFFIX);
            log = open_new_stream(path, false, why);
        }
    }
    if (!log) {
        // On a line of its own, not after a line standard output began.
        std::fflush(stdout);
        if (!out_tee.at_line_start) {
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        std::fprintf(stderr, "Warning: no log of this run: %s%s%s. The run goes on without it.\n",
                     path.empty() ? "" : path.c_str(), path.empty() ? "" : ": ", why.c_str());
        path.clear();
        pending.clear();
        return;
    }
    std::setvbuf(log, nullptr, _IOLBF, BUFSIZ);
    const std::string kept = pending;
    pending.clear();
    put(kept);
    log_side::set_raw(log);
    set_signal_log(log_side::raw_write, ("The log of this run: " + path + "\n").c_str());
    if (folder_closed) log_note("the logs folder was open to others: it is now closed to them");
}

void log_console_text(int stream, const std::string& text) {
    if (console_taken || text.empty()) return;
    take_console(stream, text.data(), text.size());
}

void log_note(const std::string& text) {
    if (!out_tee.at_line_start || !err_tee.at_line_start) put("\n");
    out_tee.at_line_start = err_tee.at_line_start = true;
    put("# " + text + "\n");
}

void log_line_bytes(char direction, const unsigned char* data, size_t n) {
    if (n == 0 || (!log && (opened || !started))) return;
    char head[40];
    const char* what = direction == 'T' ? "TX" : direction == 'R' ? "RX" : "RX (discarded)";
    const int len = std::snprintf(head, sizeof head, "%s[%11.6f] %s:", out_tee.at_line_start && err_tee.at_line_start ? "" : "\n",
                                  seconds_since_start(), what);
    out_tee.at_line_start = err_tee.at_line_start = true;
    std::string line(head, static_cast<size_t>(len));
    static const char hex[] = "0123456789abcdef";
    line.reserve(line.size() + 3 * n + 1);
    for (size_t i = 0; i < n; ++i) {
        line += ' ';
        line += hex[data[i] >> 4];
        line += hex[data[i] & 15];
    }
    line += '\n';
    put(line);
}

const std::string& run_log_path() {
    return path;
}

void close_run_log() {
    if (!log) return;
    std::fflush(stdout);
    std::fflush(stderr);
    if (!log_side::sync(log)) give_up(std::strerror(errno));
    set_signal_log(nullptr, "");
    log_side::set_raw(nullptr);
    if (log) std::fclose(log);
    log = nullptr;
}

void prune_logs(const std::string& folder, long long keep_bytes) {
    std::vector<log_side::LogFile> logs = log_side::list_files(folder, is_log_name);
    logs.erase(std::remove_if(logs.begin(), logs.end(),
                              [&folder](const log_side::LogFile& e) { return !is_loader_log(in_folder(folder, e.name)); }),
               logs.end());
    long long total = 0;
    for (const auto& e : logs) total += e.size;
    // Oldest first: by the time last written, then by name (which starts with the time).
    std::sort(logs.begin(), logs.end(), [](const log_side::LogFile& a, const log_side::LogFile& b) {
        return a.written != b.written ? a.written < b.written : a.name < b.name;
    });
    for (const auto& e : logs) {
        if (total <= keep_bytes) break;
        if (log_side::remove_file(in_folder(folder, e.name))) total -= e.size;
    }
}

}  // namespace kv3
