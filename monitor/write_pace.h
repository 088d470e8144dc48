// The write size chosen by the line. Programming is stop-and-wait: every
// block pays the time its reply takes to come back. A USB-serial adapter that
// holds what it receives for its latency timer (16 ms by default for the
// common chips, and Windows gives a program no way to lower it) makes that
// time many times the line time of a 16-byte record; long blocks then save
// most of a reflash. Here the turnaround of the monitor's first exchanges,
// those a run makes anyway before the erase, is measured, and where it shows
// a latency timer the records are joined into long blocks, as
// --write-size 256 does. An explicit --write-size always wins.
#pragma once

namespace kv3 {

// A reply that fits one packet of an adapter (62 data bytes) waits for its
// latency timer whole; a longer one fills packets that go at once, so only
// short replies show the timer.
constexpr int TURNAROUND_REPLY_MAX = 62;
// Turnarounds from this on are taken for a latency timer: an adapter in
// low-latency mode, or a plain serial port, answers a carriage return in
// about 1 ms; the common timers are 16 ms.
constexpr long LATENCY_TIMER_LIKELY_US = 4000;
// Samples kept (the quickest decides: a busy host only ever adds to them).
constexpr int TURNAROUND_SAMPLES = 8;

// After a monitor exchange that sent a request and got a short reply of
// reply_len bytes: takes its turnaround (serial/exchange's
// last_turnaround_us) as a sample, until the critical window opens.
void note_turnaround(int reply_len);

// The block limit the programming builds with (BlockJoiner, the quick
// reflash's sectors): --write-size N gives N, --write-size records 0 (each
// record as it stands); without the option 0 on a quick line and
// WRITE_SIZE_MAX where the quickest sample reached LATENCY_TIMER_LIKELY_US,
// which is said once at debug 1 with the turnaround measured. Chosen on the
// first call and kept for the run.
int write_block_limit();

// The kept settings' blocks (the port states and the kept pages written
// back): the block limit where there is one, else 16 bytes.
constexpr int KEPT_BLOCK = 16;
int kept_block_size();

// The quickest sample in microseconds, -1 before any.
long quickest_turnaround_us();

// A new run: no samples, nothing chosen.
void forget_turnaround();

}  // namespace kv3
