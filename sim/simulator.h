// A whole virtual unit on a pseudo-terminal: memories, engine, line faults,
// transcript and the serving loop. kv3sim's main runs one; tests can run one
// in a thread.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "sim/adapter_hold.h"
#include "sim/ecu.h"
#include "sim/line.h"
#include "sim/line_clock.h"
#include "sim/memory.h"
#include "sim/options.h"
#include "sim/pty_transport.h"
#include "sim/state_lock.h"
#include "sim/transcript.h"

namespace kv3sim {

// A partial frame or phrase is dropped after this much silence. The loader's
// framed phrase goes out one byte every 10 ms; the bound is ample beyond that
// so that a host under load, which can stall a writer for a few hundred
// milliseconds, does not break a phrase that was sent whole.
constexpr int FRAME_GAP_MS = 1000;
// The state file is written once the line has been quiet this long after a change...
constexpr int SAVE_QUIET_MS = 50;
// ...and at least this often while the line stays busy.
constexpr int SAVE_BUSY_MS = 1000;
// A reply the loader does not read for this long (the pty is full) is dropped.
constexpr int WRITE_STALL_MS = 2000;

class Simulator {
public:
    explicit Simulator(const SimOptions& options);

    // Prepares the memories (state file, start images), the transcript, the
    // engine and the pseudo-terminal, and saves the starting state. Warnings
    // (records skipped) go to warn, if given.
    bool start(std::string& error, const std::function<void(const std::string&)>& warn = {});
    const std::string& device() const { return pty_.device(); }

    // Serves the line until stop_fd becomes readable.
    void serve(int stop_fd);

    // Saves the state (if start() succeeded) and removes the symlink.
    bool finish(std::string& error);

    Memories& memories() { return memories_; }
    Ecu& ecu() { return *ecu_; }
    bool link_cut() const { return line_ && line_->cut(); }

private:
    void handle_input(const uint8_t* data, size_t n);
    void send(const Reply& reply);
    bool write_out(const uint8_t* bytes, size_t n);
    void release_held();
    bool stop_requested(int wait_ms);
    void report_events();
    bool save_state();

    SimOptions options_;
    StateLock state_lock_;
    Memories memories_;
    Transcript transcript_;
    std::unique_ptr<Ecu> ecu_;
    std::unique_ptr<Line> line_;
    PtyTransport pty_;
    AdapterHold hold_;
    LineClock line_clock_;
    std::chrono::steady_clock::time_point last_save_;
    int stop_fd_ = -1;
    bool stopping_ = false;
    bool started_ = false;
};

}  // namespace kv3sim
