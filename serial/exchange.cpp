#include "serial/exchange.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/console.h"
#include "base/run_log.h"
#include "base/settings.h"
#include "base/signals.h"
#include "serial/port.h"
#include "serial/port_io.h"

namespace kv3 {

unsigned char temp_string[256];

// Bounds on the waits the exchange would otherwise leave open.
//
// REPLY_WAIT_MS (30 s): the first byte of a reply to a request sent without a
// time-out record. The slowest replies the unit gives are the monitor's
// erase-all of the whole 1 MB program flash (a mass erase of each block plus
// its verify: a few seconds at most) and the running firmware's CRC-32 over a
// 64 KB block for the quick reflash (well under a second). 30 s is ten times
// the slowest of them and still short enough that a dead unit is reported
// while the person is watching.
//
// Once that bound has run out, or a read or write on the device failed (a
// cut cable, a port that went away), the unit is taken as gone (link_lost): a
// programming run asks thousands of blocks, and waiting 30 s for each would
// keep a dead run going for a day. Later exchanges without a record then fail
// at once, before anything is sent, as failed exchanges (-1) that their
// callers already report; a successful open_comm_port clears the flag.
// Exchanges with a record (probes, the serial-format query) keep their own
// short bounds and still wait, so identification works after a reconnect.
//
// REST_WAIT_MS (2.1 s): the rest of a reply on a descriptor whose reads would
// wait for a first byte without limit (blocking flags, VMIN 18). The terminal
// already ends a read after 2.1 s without a further byte (VTIME 21), but the
// next read for the remainder would then wait for ever. A reply at 115200
// baud comes as one stream, so the same 2.1 s of silence again means it has
// stopped; the read then ends as a short reply (requested count, missing bytes
// as they were), which the callers judge by content.
//
// WRITE_WAIT_MS (5 s): room in a full output queue of a non-blocking
// descriptor. The queue drains at the line rate (about 11.5 KB/s, a few KB of
// queue); one that accepts nothing for 5 s is not being drained at all.
int reply_wait_ms = REPLY_WAIT_MS;
int rest_wait_ms = REST_WAIT_MS;
int write_wait_ms = WRITE_WAIT_MS;
int quiet_line_ms = QUIET_LINE_MS;
uint8_t link_lost = 0;
uint8_t device_away = 0;
uint8_t device_failed = 0;

void note_device_failed() {
    link_lost = 1;
    device_failed = 1;
}

bool listen_again_after_silence() {
    if (!link_lost || device_failed || commsfd < 0) return false;
    link_lost = 0;
    return true;
}

namespace {

const char DEFAULT_WHAT[] = "a reply from the ECU";
const char* waiting_what = DEFAULT_WHAT;
int waiting_after_ms = ALIVE_AFTER_MS;
bool waiting_worth = false;

// A reply wait that ran out its bound: what it waited for, when the request
// went out, and when its answer came after all (a byte read later in the run).
struct TimedOut {
    bool happened = false;
    std::string what;
    int bound_ms = 0;
    long long request_ns = 0;  // CLOCK_MONOTONIC
    long long late_ms = -1;    // -1: never seen
    bool worth_waiting_out = false;
    // Bytes count as its answer only until the next request goes out.
    bool listening = false;
} timed_out;

constexpr long LATE_FACTOR = 4;
constexpr long MAX_REPLY_TIMEOUT_S = 600;

long long monotonic_ns_now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Bytes arrived: the first after a wait that ran out is its late answer.
void note_arrival() {
    if (timed_out.happened && timed_out.listening && timed_out.late_ms < 0)
        timed_out.late_ms = (monotonic_ns_now() - timed_out.request_ns) / 1000000LL;
}

}  // namespace

WaitingFor::WaitingFor(const char* what, int after_ms, bool worth_waiting_out)
    : saved_what_(waiting_what), saved_after_(waiting_after_ms), saved_worth_(waiting_worth) {
    waiting_what = what;
    waiting_after_ms = after_ms;
    waiting_worth = worth_waiting_out;
}

WaitingFor::~WaitingFor() {
    waiting_what = saved_what_;
    waiting_after_ms = saved_after_;
    waiting_worth = saved_worth_;
}

namespace {

// Half as long again as a late answer took, in whole tens of seconds;
// without one, a guess.
long suggested_reply_timeout_s() {
    const long long s = timed_out.late_ms >= 0 ? (timed_out.late_ms * 3 / 2 + 9999) / 10000 * 10
                                               : static_cast<long long>(timed_out.bound_ms) * LATE_FACTOR / 1000;
    return static_cast<long>(std::min<long long>(s, MAX_REPLY_TIMEOUT_S));
}

}  // namespace

int covering_reply_timeout_s() {
    return timed_out.happened && timed_out.late_ms >= 0 ? static_cast<int>(suggested_reply_timeout_s()) : 0;
}

void advise_reply_timeout(bool commands_above, const std::string& retry) {
    if (!timed_out.happened) return;
    std::fflush(stdout);
    const long s = suggested_reply_timeout_s();
    const bool general = timed_out.what == DEFAULT_WHAT;
    if (timed_out.late_ms >= 0) {
        // A wait for a named command's answer, or for any reply.
        const std::string answer =
            general ? std::string("A reply from the ECU") : "The answer to " + timed_out.what;
        char head[256];
        std::snprintf(head, sizeof head, "%s came %.1f s after the request, past the reply bound of %d s: ",
                      answer.c_str(), timed_out.late_ms / 1000.0, timed_out.bound_ms / 1000);
        char tail[128];
        std::string text = head;
        if (commands_above) {
            std::snprintf(tail, sizeof tail, "the ECU is slow, and the commands above wait up to %ld s for it.\n", s);
            text += tail;
        } else if (!retry.empty()) {
            std::snprintf(tail, sizeof tail, "the ECU is slow. This runs the same command waiting up to %ld s:\n  ", s);
            text += tail + retry + "\n";
        } else {
            std::snprintf(tail, sizeof tail, "the ECU is slow: give --reply-timeout %ld to the next run.\n", s);
            text += tail;
        }
        std::fputs(text.c_str(), stderr);
        log_console_text(2, text);
        return;
    }
    // Silence past the whole bound: a unit that is gone, not a slow one.
    const std::string answer = general ? std::string("No reply from the ECU") : "No answer to " + timed_out.what;
    char text[512];
    std::snprintf(text, sizeof text, "%s came within the reply bound of %d s; if it is gone, check its power and cable.\n",
                  answer.c_str(), timed_out.bound_ms / 1000);
    std::fputs(text, stderr);
    log_console_text(2, text);
}

namespace {

struct timeval ms_to_timeval(int ms) {
    if (ms < 0) ms = 0;
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits until fd is ready, at most *timeout, which is lowered by the time
// waited (callers share one record over several exchanges). A descriptor
// that cannot be waited on (a negative one after a failed open among them)
// fails as the wait itself would. A signal wakes the wait whenever it came,
// even just before it began: it ends the run here, or, inside the critical
// window, the exchange in flight goes on for what is left of the time-out.
int wait_on(int fd, bool for_write, struct timeval* timeout) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    const long long bound_ns = (static_cast<long long>(timeout->tv_sec) * 1000000LL + timeout->tv_usec) * 1000LL;
    const long long start = now_ns();
    for (;;) {
        check_interrupt();
        long long left = bound_ns - (now_ns() - start);
        if (left < 0) left = 0;
        const int ready = device_wait(fd, for_write, left);
        left = bound_ns - (now_ns() - start);
        if (left < 0 || ready == 0) left = 0;
        timeout->tv_sec = static_cast<decltype(timeout->tv_sec)>(left / 1000000000LL);
        timeout->tv_usec = static_cast<decltype(timeout->tv_usec)>(left % 1000000000LL / 1000);
        if (ready < 0 && errno == EINTR) continue;
        // An error or hang-up counts as ready, as select has it: the read or
        // write that follows says what went wrong.
        return ready;
    }
}

// A device that went away under the loader (device_gone): nothing more will
// come over it, so the link counts as lost. Whether the device itself left
// is looked at once, while its descriptor still tells: a USB adapter's
// first failed write can come before the driver hangs the device up, so
// the look waits for that up to DEVICE_LEFT_MS.
constexpr int DEVICE_LEFT_MS = 500;
void note_device_error(int fd) {
    const bool first = !device_failed;
    note_device_failed();
    if (!first || device_away) return;
    for (int waited = 0; !device_left(fd); waited += 20) {
        if (waited >= DEVICE_LEFT_MS) return;
        sleep_ms(20);
    }
    device_away = 1;
}

// The command as text for the error messages: up to its first zero byte and
// never past command_len.
void print_command_error(const char* what, const unsigned char* command, int command_len) {
    const char* text = command ? reinterpret_cast<const char*>(command) : "";
    const int len = command_len > 0 ? static_cast<int>(strnlen(text, static_cast<size_t>(command_len))) : 0;
    std::fprintf(stderr, "Error: could not %s \"%.*s\"\n", what, len, text);
}

}  // namespace

namespace {

// The reading loop of read_serial: the number of bytes that actually arrived
// (fewer than n when the reply stopped short), or -1.
int read_counted(int fd, unsigned char* buffer, int n) {
    int received = 0;
    int empty_reads = 0;
    const bool bounded = n > 0 && device_read_unbounded(fd);
    while (received < n && empty_reads < 10) {
        if (bounded) {
            struct timeval rest = ms_to_timeval(rest_wait_ms);
            const int ready = wait_on(fd, false, &rest);
            if (ready < 0) {
                if (debug >= 5) std::perror("read_serial()");
                return -1;
            }
            if (ready == 0) break;  // the reply stopped short
        }
        const long got = device_read(fd, buffer + received, n - received);
        if (got > 0) {
            note_arrival();
            log_line_bytes('R', buffer + received, static_cast<size_t>(got));
            received += static_cast<int>(got);
        } else if (got == 0) {
            // Only the VMIN 0 setting of clear_line gives this: its 1.0 s passed
            // on a silent line. Counting it as an empty read would stretch the
            // drain to ten seconds; nothing more is coming, so stop here.
            // Otherwise the wait found the device ready with nothing to read:
            // the other end hung up (as a hung-up terminal reads at once).
            if (bounded || device_left(fd)) note_device_error(fd);
            return -1;
        } else if (errno == EINTR) {
            check_interrupt();
        } else if (errno == EAGAIN) {
            ++empty_reads;
            sleep_ms(20);
        } else {
            if (debug >= 5) std::perror("read_serial()");
            if (device_gone(errno)) note_device_error(fd);
            return -1;
        }
    }
    return received;
}

}  // namespace

long last_turnaround_us = -1;

int read_serial(int fd, unsigned char* buffer, int n) {
    return read_counted(fd, buffer, n) < 0 ? -1 : n;
}

int write_serial(int fd, const unsigned char* data, int n) {
    // A new request: what comes from here on answers it, not a wait that ran out.
    if (n > 0) timed_out.listening = false;
    int written = 0;
    while (written < n) {
        const long put = device_write(fd, data + written, n - written);
        if (put > 0) log_line_bytes('T', data + written, static_cast<size_t>(put));
        if (put >= 0) {
            written += static_cast<int>(put);
            continue;
        }
        if (errno == EINTR) {
            check_interrupt();
            continue;
        }
        if (errno == EAGAIN) {
            // Wait for room rather than spin on a full queue; a queue that
            // stays full has no reader and the write fails.
            struct timeval room = ms_to_timeval(write_wait_ms);
            const int ready = wait_on(fd, true, &room);
            if (ready > 0) continue;
            if (ready == 0) errno = ETIMEDOUT;
        }
        if (debug >= 5) std::perror("write_serial()");
        if (device_gone(errno)) note_device_error(fd);
        return -1;
    }
    return n;
}

namespace {

// One request/reply exchange. With whole set, a reply that stops short is a
// failed exchange (-1) instead of one padded with zeros.
int exchange(int fd, const unsigned char* command, int command_len, unsigned char* reply, int reply_len,
             struct timeval* timeout, bool whole) {
    last_turnaround_us = -1;
    if (command_len < 0 || reply_len < 0) return -1;
    // Nothing is sent to a unit taken as gone: the failure comes at once, and
    // a unit that comes back does not find half a run of requests queued up.
    if (!timeout && link_lost) {
        if (debug >= 3) std::fprintf(stderr, "No reply awaited: the link to the ECU is lost.\n");
        return -1;
    }
    if (command_len != 0) {
        if (debug >= 3) {
            std::printf("TX:");
            for (int i = 0; i < command_len; ++i) std::printf(" %02x", command[i]);
            std::printf("\n");
        }
        if (write_serial(fd, command, command_len) < 0) {
            if (debug >= 5) print_command_error("write command", command, command_len);
            return -1;
        }
    }
    const long long request_end = monotonic_ns_now();

    int ready;
    if (timeout) {
        ready = wait_on(fd, false, timeout);
    } else {
        // The loader's own bound, waited a second at a time so that a long
        // wait can say it is alive.
        const long long start = monotonic_ns_now();
        for (;;) {
            const long long waited_ms = (monotonic_ns_now() - start) / 1000000LL;
            const long long left_ms = reply_wait_ms - waited_ms;
            if (left_ms <= 0) {
                ready = 0;
                break;
            }
            if (waited_ms >= waiting_after_ms) show_wait(waiting_what, static_cast<long>(waited_ms), reply_wait_ms);
            struct timeval slice = ms_to_timeval(static_cast<int>(std::min<long long>(left_ms, 1000)));
            ready = wait_on(fd, false, &slice);
            if (ready != 0) break;
        }
        end_wait();
        if (ready == 0) {
            timed_out.happened = true;
            timed_out.what = waiting_what;
            timed_out.bound_ms = reply_wait_ms;
            timed_out.request_ns = start;
            timed_out.late_ms = -1;
            timed_out.worth_waiting_out = waiting_worth;
            timed_out.listening = true;
        }
    }
    if (ready < 0) {
        if (debug >= 5) std::perror("command_response()");
        return -1;
    }
    if (ready == 0) {
        if (timeout) return 0;
        std::fprintf(stderr, "No reply from the ECU within %g seconds.\n", reply_wait_ms / 1000.0);
        link_lost = 1;
        return -1;
    }

    if (command_len != 0 && reply_len > 0)
        last_turnaround_us = static_cast<long>((monotonic_ns_now() - request_end) / 1000);
    if (reply_len > 0) std::memset(reply, 0, static_cast<size_t>(reply_len));
    const int got = read_counted(fd, reply, reply_len);
    if (got < 0) {
        if (debug >= 5) print_command_error("read response to command", command, command_len);
        return -1;
    }
    if (whole && got < reply_len) {
        std::fprintf(stderr, "Short reply from the ECU: %d of %d bytes.\n", got, reply_len);
        return -1;
    }
    return reply_len;
}

}  // namespace

int command_response(int fd, const unsigned char* command, int command_len,
                     unsigned char* reply, int reply_len, struct timeval* timeout) {
    return exchange(fd, command, command_len, reply, reply_len, timeout, false);
}

int monitor_exchange(int fd, const unsigned char* command, int command_len, unsigned char* reply, int reply_len,
                     bool discard_first) {
    if (discard_first && command_len > 0 && !link_lost) {
        char what[32];
        std::snprintf(what, sizeof what, "command 0x%02X", command[0]);
        discard_waiting(what);
    }
    return exchange(fd, command, command_len, reply, reply_len, nullptr, true);
}

namespace {

// Reads what is there without waiting, into scratch: the count, 0 when
// nothing is waiting, -1 when the device failed.
int read_waiting(int fd, unsigned char* scratch, int size) {
    const long got = device_read_waiting(fd, scratch, size);
    if (got > 0) {
        note_arrival();
        log_line_bytes('D', scratch, static_cast<size_t>(got));
    }
    if (got >= 0) return static_cast<int>(got);
    if (device_gone(errno)) note_device_error(fd);
    return -1;
}

}  // namespace

void discard_waiting(const char* before) {
    if (commsfd < 0) return;
    unsigned char scratch[512];
    int total = 0;
    int got;
    while ((got = read_waiting(commsfd, scratch, sizeof scratch)) > 0) total += got;
    if (total > 0 && debug >= 2) std::printf("#Discarded %d byte(s) waiting before %s\n", total, before);
}

int drain_until_quiet() {
    if (commsfd < 0) return -1;
    unsigned char scratch[512];
    int total = 0;
    const long long start = now_ns();
    for (;;) {
        const long long spent_ms = (now_ns() - start) / 1000000LL;
        if (spent_ms >= DRAIN_LIMIT_MS) break;
        struct timeval quiet = ms_to_timeval(static_cast<int>(std::min<long long>(quiet_line_ms, DRAIN_LIMIT_MS - spent_ms)));
        const int ready = wait_on(commsfd, false, &quiet);
        if (ready < 0) return -1;
        if (ready == 0) break;  // quiet for the whole bound
        const int got = read_waiting(commsfd, scratch, sizeof scratch);
        if (got < 0) return -1;
        // Ready but nothing to read: a hang-up or an error the read did not
        // report; nothing more will come.
        if (got == 0) break;
        total += got;
    }
    if (total > 0 && debug >= 2) std::printf("#Drained %d byte(s) the ECU was still sending\n", total);
    return total;
}

int probe_port(unsigned char command_byte, int reply_len) {
    struct timeval second = {1, 0};
    if (reply_len < 0 || reply_len > static_cast<int>(sizeof temp_string)) {
        std::fprintf(stderr, "Error: probe_port(): Could not execute command %c\n", command_byte);
        return -1;
    }
    temp_string[0] = command_byte;
    set_nonblocking(true);
    const int result = command_response(commsfd, temp_string, 1, temp_string, reply_len, &second);
    if (result == -1) {
        std::fprintf(stderr, "Error: probe_port(): Could not execute command %c\n", command_byte);
        return -1;
    }
    set_nonblocking(false);
    if (debug >= 3 && result != 0) show_buffer(temp_string, result);
    return result;
}

void clear_line() {
    unsigned char scratch[5];
    set_comms_nonblocking();
    read_serial(commsfd, scratch, 5);
    set_comms_blocking();
    sleep_ms(200);
    flush_queues();
}

void show_buffer(const unsigned char* data, int count) {
    for (int i = 0; i < count; ++i) {
        std::printf("%02x ", data[i]);
        const int column = i % 16;
        if (column == 15 || i == count - 1) {
            for (int k = 0; k < 15 - column; ++k) std::printf(".. ");
            std::printf("  ");
            for (int j = i - column; j <= i; ++j) {
                const unsigned char c = data[j];
                std::putchar(c >= 0x20 && c <= 0x7E ? c : '.');
            }
            std::printf("\n");
        }
    }
    std::fflush(stdout);
    std::printf(" (%d bytes)\n", count);
    flush_queues();
}

namespace {

// What waits in the input is read before it is thrown away, so that the
// run's log holds every byte the unit sent.
void take_input_for_the_log() {
    if (commsfd < 0 || run_log_path().empty()) return;
    unsigned char scratch[512];
    while (read_waiting(commsfd, scratch, sizeof scratch) > 0) {
    }
}

}  // namespace

void flush_queues() {
    take_input_for_the_log();
    device_flush(commsfd, true);
}

void flush_input() {
    take_input_for_the_log();
    device_flush(commsfd, false);
}

void set_nonblocking(bool on) {
    device_set_nonblocking(commsfd, on);
}

bool await_late_answer() {
    if (!timed_out.happened || timed_out.late_ms >= 0 || !timed_out.worth_waiting_out || !timed_out.listening ||
        !port_open)
        return false;
    const long long bound_ms = std::min<long long>(static_cast<long long>(timed_out.bound_ms) * LATE_FACTOR,
                                                   MAX_REPLY_TIMEOUT_S * 1000LL);
    const std::string what = "the answer to " + timed_out.what;
    bool came = false;
    for (;;) {
        const long long waited_ms = (monotonic_ns_now() - timed_out.request_ns) / 1000000LL;
        if (waited_ms >= bound_ms) break;
        show_wait(what.c_str(), static_cast<long>(waited_ms), static_cast<long>(bound_ms));
        struct timeval slice = ms_to_timeval(static_cast<int>(std::min<long long>(bound_ms - waited_ms, 1000)));
        const int ready = wait_on(commsfd, false, &slice);
        if (ready < 0) break;
        if (ready > 0) {
            note_arrival();
            came = true;
            break;
        }
    }
    end_wait();
    // Asked once: a second look (the advice, then the give-back) does not wait again.
    timed_out.worth_waiting_out = false;
    return came;
}

bool last_reply_never_came() {
    return timed_out.happened && timed_out.listening && timed_out.late_ms < 0;
}

LateAnswer await_late_answer_asking(unsigned char ask, int answer_len) {
    if (!timed_out.happened || timed_out.late_ms >= 0 || !timed_out.worth_waiting_out || !timed_out.listening ||
        !port_open || device_failed)
        return LateAnswer::None;
    const long long request_ns = timed_out.request_ns;
    const long long bound_ms = std::min<long long>(static_cast<long long>(timed_out.bound_ms) * LATE_FACTOR,
                                                   MAX_REPLY_TIMEOUT_S * 1000LL);
    const std::string what = "the answer to " + timed_out.what;
    timed_out.worth_waiting_out = false;  // waited for once
    LateAnswer result = LateAnswer::None;
    int asked = 0;
    for (;;) {
        const long long waited_ms = (monotonic_ns_now() - request_ns) / 1000000LL;
        if (waited_ms >= bound_ms) break;
        // The first ask goes out at once: the reply bound has passed already.
        if (write_serial(commsfd, &ask, 1) != 1) break;
        ++asked;
        show_wait(what.c_str(), static_cast<long>(waited_ms), static_cast<long>(bound_ms));
        struct timeval slice = ms_to_timeval(static_cast<int>(std::min<long long>(bound_ms - waited_ms, 1000)));
        const int ready = wait_on(commsfd, false, &slice);
        if (ready < 0) break;
        if (ready == 0) continue;
        const long long came_ns = monotonic_ns_now();
        const int got = drain_until_quiet();
        if (got <= 0) break;
        if (got > answer_len) {
            // The late answer came with the asks' answers behind it.
            timed_out.late_ms = (came_ns - request_ns) / 1000000LL;
            result = LateAnswer::Came;
        } else {
            // The unit answers at once: it lost the request rather than being
            // slow over it, and no longer bound would have helped.
            result = LateAnswer::Answered;
            timed_out.happened = false;
        }
        break;
    }
    end_wait();
    if (debug >= 2 && asked > 0) std::printf("#Asked %d time(s) while waiting for %s\n", asked, what.c_str());
    return result;
}

}  // namespace kv3
