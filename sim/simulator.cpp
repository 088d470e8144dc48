/*
 * Runs the virtual unit as a single-threaded event loop between a pseudo-terminal and the
 * simulated memories. start() must succeed before serve(), because it fills the memories, powers
 * the unit on and opens the terminal; finish() then writes the state a last time. Bytes read by
 * the loop go through the line-fault layer, which returns replies to be paced, optionally held
 * back by the latency timer, and written out. The same loop notices silences in the input, saves
 * changed memories and watches a descriptor that tells it to stop.
 */
#include "sim/simulator.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

#include "sim/srec.h"

namespace kv3sim {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

long ms_since(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - t).count());
}

}  // namespace

Simulator::Simulator(const SimOptions& options)
    : options_(options), hold_(options.latency_ms), line_clock_(options.baud) {}

bool Simulator::start(std::string& error, const std::function<void(const std::string&)>& warn) {
    // The lock comes before the load, so the state file is already claimed when its contents are
    // read. A missing file is no error: the unit starts from the memories as constructed.
    if (!options_.state_path.empty() && !state_lock_.take(options_.state_path, error)) return false;
    if (!options_.state_path.empty() && access(options_.state_path.c_str(), F_OK) == 0 &&
        !memories_.load(options_.state_path, error))
        return false;

    if (!options_.load_path.empty()) {
        std::vector<SRecord> records;
        if (!read_srecord_file(options_.load_path, records, error)) return false;
        // A loaded image replaces flash and data instead of merging with the saved state, so
        // nothing stale shows through its gaps.
        memories_.erase(PFLASH_BASE, MONITOR_BASE);
        memories_.erase(DATA_BASE, DATA_END);
        int skipped = place_records(memories_, records);
        if (skipped && warn)
            warn(std::to_string(skipped) + " record(s) of " + options_.load_path +
                 " reach into the monitor's area 0x7FF000-0x7FFFFF and were skipped");
    }
    // Fills, the port value and pokes are applied in this order over state and image, so the later
    // one wins where they overlap. A fill of page 2 covers DATA_BASE + 2 * DATA_PAGE_SIZE up to,
    // not including, DATA_BASE + 3 * DATA_PAGE_SIZE.
    for (const auto& fill : options_.fill_pages)
        for (uint32_t i = 0; i < DATA_PAGE_SIZE; ++i)
            memories_.poke(DATA_BASE + static_cast<uint32_t>(fill.first) * DATA_PAGE_SIZE + i, fill.second);
    if (options_.ports >= 0)
        for (uint32_t i = 0; i < PORTS_SIZE; ++i) memories_.poke(PORTS_BASE + i, static_cast<uint8_t>(options_.ports));
    for (const Poke& p : options_.pokes)
        for (size_t i = 0; i < p.bytes.size(); ++i) memories_.poke(p.address + static_cast<uint32_t>(i), p.bytes[i]);

    EcuConfig config = options_.ecu;

    if (!options_.transcript_path.empty() && !transcript_.open(options_.transcript_path, error)) return false;
    ecu_ = std::make_unique<Ecu>(config, memories_, &transcript_);
    line_ = std::make_unique<Line>(*ecu_, options_.line, &transcript_);
    // Power-on has to follow all the memory set-up: in Reset mode the choice between firmware and
    // monitor depends on what flash holds.
    ecu_->power_on(options_.start);

    if (!pty_.open(error)) return false;
    if (!options_.link_path.empty() && !pty_.make_link(options_.link_path, error)) return false;
    // Saving once here makes an unwritable state path fail at start-up, not after a session's
    // work.
    if (!options_.state_path.empty()) {
        memories_.clear_dirty();
        if (!memories_.save(options_.state_path, error)) return false;
    }
    last_save_ = Clock::now();
    report_events();
    started_ = true;
    return true;
}

bool Simulator::save_state() {
    if (options_.state_path.empty()) {
        memories_.clear_dirty();
        return true;
    }
    std::string error;
    // The dirty mark and the time are reset even if the save then fails. Otherwise serve() would
    // find the save still due and retry it on each pass with a zero timeout.
    memories_.clear_dirty();
    last_save_ = Clock::now();
    if (!memories_.save(options_.state_path, error)) {
        std::fprintf(stderr, "kv3sim: %s\n", error.c_str());
        return false;
    }
    return true;
}

void Simulator::report_events() {
    // Both queues are drained whether or not they are printed, so a quiet run doesn't pile up old
    // events.
    std::vector<std::string> events = ecu_->take_events();
    std::vector<std::string> faults = line_->take_events();
    if (!options_.verbose) {
        for (const std::string& a : ecu_->take_alerts()) std::fprintf(stderr, "kv3sim: %s\n", a.c_str());
        return;
    }
    ecu_->take_alerts();
    for (const std::string& e : events) std::fprintf(stderr, "kv3sim: %s\n", e.c_str());
    for (const std::string& e : faults) std::fprintf(stderr, "kv3sim: %s\n", e.c_str());
}

// Waits up to wait_ms, but a stop request cuts the wait short: a long erase
// must not hold up SIGTERM.
bool Simulator::stop_requested(int wait_ms) {
    if (stopping_) return true;
    struct pollfd p = {stop_fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) > 0) stopping_ = true;
    return stopping_;
}

// Writes bytes to the loader's side; false when the line is gone or the
// loader stopped taking them (then the rest is dropped).
bool Simulator::write_out(const uint8_t* bytes, size_t n) {
    size_t done = 0;
    Clock::time_point stalled_since = Clock::now();
    while (done < n) {
        if (!pty_.is_open()) return false;
        ssize_t w = ::write(pty_.master(), bytes + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            // Progress restarts the stall clock: the limit applies to time without a single byte
            // accepted, not to the whole reply.
            stalled_since = Clock::now();
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (ms_since(stalled_since) > WRITE_STALL_MS) {
            transcript_.note("reply not taken by the loader, " + std::to_string(n - done) + " bytes dropped");
            return false;
        }
        struct pollfd p = {pty_.master(), POLLOUT, 0};
        // The short wait brings the loop back to the stall check even if the loader reads nothing.
        poll(&p, 1, 50);
    }
    return true;
}

void Simulator::release_held() {
    std::vector<uint8_t> out;
    hold_.due(Clock::now(), out);
    if (!out.empty()) write_out(out.data(), out.size());
}

void Simulator::send(const Reply& reply) {
    // A reply starts once the request has crossed the line, or once the
    // unit's own working time has passed.
    Clock::time_point ready = line_clock_.taken();
    if (reply.delay_ms > 0) {
        // A stop during the delay drops the reply. An empty reply still costs its delay, since the
        // check for bytes comes after.
        if (stop_requested(reply.delay_ms)) return;
        ready = Clock::now();
    }
    if (reply.bytes.empty() || !pty_.is_open()) return;
    transcript_.tx(reply.bytes.data(), reply.bytes.size());
    // A paced reply goes out in slices of about 2 ms of line time, each one
    // once its last byte has crossed the line.
    size_t slice = reply.bytes.size();
    // With ten bits on the line per byte, baud / 10 is bytes per second and / 500 a 2 ms share:
    // 115200 baud gives 23 bytes. At 2400 baud the division gives 0, so the minimum of 1 keeps the
    // loop advancing.
    if (line_clock_.paced()) slice = std::max<size_t>(1, static_cast<size_t>(options_.baud / 10 / 500));
    for (size_t done = 0; done < reply.bytes.size();) {
        const size_t n = std::min(slice, reply.bytes.size() - done);
        const uint8_t* bytes = reply.bytes.data() + done;
        done += n;
        Clock::time_point crossed = Clock::now();
        if (line_clock_.paced()) {
            crossed = line_clock_.put(n, ready);
            std::this_thread::sleep_until(crossed);
        }
        if (hold_.active()) {
            // The adapter's timer starts when the bytes reach it.
            std::vector<uint8_t> out;
            hold_.put(bytes, n, crossed, out);
            if (!out.empty() && !write_out(out.data(), out.size())) return;
        } else if (!write_out(bytes, n)) {
            return;
        }
    }
}

void Simulator::handle_input(const uint8_t* data, size_t n) {
    // The unit takes the bytes once they have crossed the line.
    if (line_clock_.paced()) std::this_thread::sleep_until(line_clock_.take(n, Clock::now()));
    std::vector<Reply> replies = line_->receive(data, n);
    for (const Reply& r : replies) send(r);
    report_events();
    // The replies have been sent by now, so they still reach the loader before the close. Testing
    // is_open() makes the close and its save happen once.
    if (line_->cut() && pty_.is_open()) {
        pty_.close();
        if (options_.verbose) std::fprintf(stderr, "kv3sim: link cut\n");
        save_state();
    }
}

void Simulator::serve(int stop_fd) {
    stop_fd_ = stop_fd;
    // A paced line wakes when its bytes have crossed, not up to the 50 us
    // later the kernel may otherwise add to group timers; this thread only.
    if (line_clock_.paced()) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    Clock::time_point last_input = Clock::now();
    while (!stopping_) {
        // One second is the ceiling; the nearest deadline shortens it. With a partial frame 30 ms
        // short of its gap and held bytes due in 12 ms, poll waits 12 ms. A negative held_wait
        // sets no deadline.
        int timeout = 1000;
        if (ecu_->has_partial_input()) timeout = std::max<long>(0, FRAME_GAP_MS - ms_since(last_input));
        if (memories_.dirty()) timeout = std::min<long>(timeout, std::max<long>(0, SAVE_QUIET_MS - ms_since(last_input)));
        const long held_wait = hold_.wait_ms(Clock::now());
        if (held_wait >= 0) timeout = std::min<long>(timeout, held_wait);

        // poll ignores a descriptor of -1, so after a cut the loop goes on serving the stop
        // descriptor and the timers.
        struct pollfd fds[2] = {{stop_fd, POLLIN, 0}, {pty_.is_open() ? pty_.master() : -1, POLLIN, 0}};
        int r = poll(fds, 2, timeout);
        if (r < 0 && errno != EINTR) break;
        if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) break;
        if (r > 0 && (fds[1].revents & POLLIN)) {
            uint8_t buf[4096];
            ssize_t n = ::read(pty_.master(), buf, sizeof buf);
            if (n > 0) {
                last_input = Clock::now();
                handle_input(buf, static_cast<size_t>(n));
            }
        } else if (r > 0 && (fds[1].revents & (POLLHUP | POLLERR))) {
            // Only possible if the device side closed under us; do not spin.
            std::this_thread::sleep_for(milliseconds(10));
        }

        release_held();
        // Silence ends an unfinished input: once the gap has passed, the unit is told that no more
        // is coming.
        if (ecu_->has_partial_input() && ms_since(last_input) >= FRAME_GAP_MS) {
            ecu_->idle();
            report_events();
        }
        // Saves normally wait for a quiet line. The second limit covers steady traffic, which
        // would otherwise put the save off indefinitely.
        if (memories_.dirty() && (ms_since(last_input) >= SAVE_QUIET_MS || ms_since(last_save_) >= SAVE_BUSY_MS))
            save_state();
    }
}

bool Simulator::finish(std::string& error) {
    bool ok = true;
    // A unit that never started must not overwrite a state file it refused.
    if (started_ && !options_.state_path.empty()) {
        memories_.clear_dirty();
        ok = memories_.save(options_.state_path, error);
    }
    // The link is removed even when the save failed; ok carries only the result of the save.
    pty_.remove_link();
    return ok;
}

}  // namespace kv3sim
