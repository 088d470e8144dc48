// Runs the virtual ECU for a test: the kv3sim binary as a child process
// (SimProcess), or the same unit served from a thread of the test itself
// (SimThread), and reads what its memories hold afterwards (SimState).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/options.h"
#include "support/capture.h"

namespace kv3sim {
class Simulator;
}

namespace kv3test {

// The memories as a kv3sim state file holds them: program flash 0x700000-0x7FFFFF
// then data pages 0x100000-0x107FFF, raw.
struct SimState {
    std::vector<uint8_t> bytes;  // empty when the file could not be read whole

    bool ok() const;
    // A byte of program flash or data pages; any other address is a test error
    // and reads as 0x00 (with a failed expectation).
    uint8_t at(uint32_t address) const;
    std::vector<uint8_t> range(uint32_t address, size_t n) const;
    bool erased(uint32_t address, size_t n) const;  // all 0xFF
};

SimState read_sim_state(const std::string& path);

// XDG_STATE_HOME of this test program and of everything it starts (set when
// the program loads): the loader's state folder is test_state_home() + "/kv3loader".
const std::string& test_state_home();

// Removes the records of unfinished runs the loader left in that state
// folder: for a test that puts another unit on the bench, which a record of
// an earlier unit with the same settings would otherwise fit.
void forget_unfinished_runs();

// Makes a private directory under /tmp, removed with everything in it when the
// object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

class SimProcess {
public:
    SimProcess() = default;
    ~SimProcess();  // stops the process if it still runs
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts KV3SIM_PATH with args, adding "--state DIR/state.bin" when args
    // have no --state, and waits up to wait_ms for the device line. False when
    // it did not come (reason in error(), the sim's messages in log()).
    bool start(const std::vector<std::string>& args, int wait_ms = 5000);

    const std::string& device() const { return device_; }
    const std::string& state_path() const { return state_path_; }
    const std::string& error() const { return error_; }
    std::string dir() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    pid_t pid() const { return pid_; }

    // True while the process has not ended.
    bool running();
    // SIGTERM, then up to wait_ms for the end, then SIGKILL. The exit status,
    // 128 + signal when a signal ended it, -1 when nothing was running.
    int stop(int wait_ms = 5000);
    // Everything the sim wrote on standard error so far.
    std::string log() const;
    SimState state() const { return read_sim_state(state_path_); }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string device_, state_path_, error_;
};

// The same unit inside the test process: engine and pty served from a thread.
// Useful where a test wants the unit's memories or engine at hand.
class SimThread {
public:
    explicit SimThread(const kv3sim::SimOptions& options);
    ~SimThread();  // stops the thread
    SimThread(const SimThread&) = delete;
    SimThread& operator=(const SimThread&) = delete;

    bool start(std::string* error = nullptr);
    const std::string& device() const { return device_; }
    // Ends serving and joins the thread; the state file, if any, is saved.
    void stop();
    // Only between stop() and destruction, or before start().
    kv3sim::Simulator& simulator() { return *sim_; }

private:
    std::unique_ptr<kv3sim::Simulator> sim_;
    std::thread thread_;
    int stop_pipe_[2] = {-1, -1};
    std::string device_;
    bool running_ = false;
};

// Serves the unit from a thread, opens the loader's port on it and runs call
// with the output captured into o; then closes the port, stops the unit and
// hands it to after, when memories and transcript are final. False, with a
// failure added, when the unit or the port did not come up.
bool run_loader_on_sim_thread(const kv3sim::SimOptions& options, const std::function<void()>& call, Outcome& o,
                              const std::function<void(SimThread&)>& after);

}  // namespace kv3test
