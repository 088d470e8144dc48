// Byte-level exchanges with the ECU: counted reads and writes, one
// request/reply exchange with an optional time-out, probes, drains and dumps.
#pragma once
#include <cstdint>
#include <string>
#include <sys/time.h>

namespace kv3 {

extern unsigned char temp_string[256];  // probe buffer; also the dialogue's default file name

// Bounds on the waits for which a caller gives no time-out record. The
// constants are the loader's choice (reasons in exchange.cpp); the variables
// hold the values in force, which in-process tests may lower.
constexpr int REPLY_WAIT_MS = 30000;  // first reply byte, no record passed
constexpr int REST_WAIT_MS = 2100;    // each further byte on a blocking descriptor
constexpr int WRITE_WAIT_MS = 5000;   // room in a full output queue
extern int reply_wait_ms;
extern int rest_wait_ms;
extern int write_wait_ms;

// A line quiet for this long carries no reply in its middle: the longest gap
// inside a reply (a 16 ms adapter holding its bytes) and the longest reply
// itself (259 bytes, some 40 ms behind such an adapter) both fit in it with
// room to spare. A line that is not quiet after DRAIN_LIMIT_MS is not
// finishing a reply; the drain gives up on it.
constexpr int QUIET_LINE_MS = 100;
constexpr int DRAIN_LIMIT_MS = 2000;
extern int quiet_line_ms;

// 1 once a wait for a first reply byte without a record ran out, or a read or
// write on the device failed: every later
// exchange without a record fails at once instead of waiting again. Cleared by
// a successful open_comm_port.
extern uint8_t link_lost;
// 1 when link_lost came from the device itself failing (unplugged, closed
// at the other end): a unit that only fell silent may answer again, a
// device gone does not come back by asking. Cleared with link_lost.
extern uint8_t device_failed;
void note_device_failed();
// 1 where, besides, the driver hung the device up (device_left): an adapter
// pulled out, a pty whose other side closed; the advice says so. Cleared with
// link_lost.
extern uint8_t device_away;

// A link taken as lost because a reply did not come, on a device still
// there: clears link_lost so that the unit can be asked once more. False
// (and nothing changes) when the device failed or nothing was lost.
bool listen_again_after_silence();

// What a reply wait without a time-out record says it waits for once it has
// gone on for after_ms: by default "a reply from the ECU" after 3 s; a
// caller that knows the wait is long names it for its scope (the erase of
// the main flash shows its time from the first second). worth_waiting_out:
// a unit whose answer did not come within the bound is busy rather than
// gone (an erase runs on once begun), so await_late_answer waits for it.
constexpr int ALIVE_AFTER_MS = 3000;
class WaitingFor {
public:
    WaitingFor(const char* what, int after_ms, bool worth_waiting_out = false);
    ~WaitingFor();
    WaitingFor(const WaitingFor&) = delete;
    WaitingFor& operator=(const WaitingFor&) = delete;

private:
    const char* saved_what_;
    int saved_after_;
    bool saved_worth_;
};

// After a wait worth waiting out ran out its bound: waits, showing it is
// alive, until the late answer comes or four times the bound (at most 600 s)
// have passed since the request, so that what follows (the monitor check of
// the advice, the --reply-timeout advice) knows the unit is busy, not gone.
// The answer's bytes stay unread. True when it came; at once false otherwise.
bool await_late_answer();

// The same wait, asking meanwhile: each second the line stays silent, the
// one byte ask goes out (a request whose answer is answer_len bytes long).
// A unit still busy with the late request answers it first and the asks
// after it, together; a unit that lost the request (a power cut, a reset)
// answers only an ask, at once, which ends the wait. Every byte that came
// is read (the log holds them).
enum class LateAnswer {
    None,      // nothing came within the wait (or it was not worth waiting)
    Came,      // more than one answer came: the late one among them
    Answered,  // exactly one answer: to an ask, or the late one with the asks lost
};
LateAnswer await_late_answer_asking(unsigned char ask, int answer_len);

// True while the last request's reply wait has run out its bound with
// nothing received, and nothing was sent since: no answer came to it.
bool last_reply_never_came();

// Where a reply wait ran out its bound (--reply-timeout) in this run: one
// line on standard error with a bound that would have covered the reply
// (its answer's time where it came late, else a guess four times the bound);
// nothing otherwise. Said once, at the end of the run. Only an answer that
// came late shows a slow unit, and the bound is then part of a command:
// those of the advice above (commands_above), which carry it, or retry, the
// run's own command with it. No answer at all shows no slow unit.
void advise_reply_timeout(bool commands_above, const std::string& retry);

// Where a reply wait ran out its bound and its answer came later: the
// --reply-timeout in seconds that would have covered it (the commands of the
// advice carry it); 0 otherwise (no such wait, or no answer at all: a guess
// is not put into a command).
int covering_reply_timeout_s();

// The reply turnaround of the last exchange that sent a request and got a
// reply: microseconds from the request's last byte written to the reply's
// first byte there to be read; -1 when the last exchange had no such pair.
// monitor/write_pace takes its samples from it.
extern long last_turnaround_us;

int read_serial(int fd, unsigned char* buffer, int n);
int write_serial(int fd, const unsigned char* data, int n);
// timeout may be nullptr: then reply_wait_ms bounds the wait for the first byte.
int command_response(int fd, const unsigned char* command, int command_len,
                     unsigned char* reply, int reply_len, struct timeval* timeout);
// An exchange whose reply the caller acts on byte for byte (monitor reply
// triples, C_READX data, C_DEVICE_INFO): no time-out record, and a reply that
// did not arrive whole is a failed exchange (-1, with a message on standard
// error), never a reply padded with zeros. command_len 0 only reads, for the
// triple that follows C_READX data.
// What is already waiting is discarded before the command goes out, unless
// discard_first is false (the data that follows a request's header).
int monitor_exchange(int fd, const unsigned char* command, int command_len, unsigned char* reply, int reply_len,
                     bool discard_first = true);
int probe_port(unsigned char command_byte, int reply_len);
void clear_line();
void show_buffer(const unsigned char* data, int count);

// Reads and discards what the unit on the open device still sends, until the
// line has been quiet for quiet_line_ms (at most DRAIN_LIMIT_MS in all): a
// reply of an earlier run, or of a request this run stopped waiting for,
// then cannot be taken as the answer to the next request. The number of
// bytes discarded (said at debug 2), -1 when the device failed.
int drain_until_quiet();

// Discards what has already come in on the open device, without waiting (at
// debug 2 it says so, naming what comes next): bytes nobody asked for must not
// be read as the reply to the request that follows.
void discard_waiting(const char* before);

// Discards both queues of the open device (TCIOFLUSH, PurgeComm).
void flush_queues();
// Discards only what came in on the open device (TCIFLUSH, PurgeComm).
void flush_input();
// Non-blocking reads on the open device around single exchanges, blocking after.
void set_nonblocking(bool on);

}  // namespace kv3
