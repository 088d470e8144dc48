/*
 * Gives tests a virtual ECU in two forms, a child process or a thread inside the test program,
 * plus the means to inspect what it left behind. The child is started with a state file and
 * announces its device path on standard output; the thread serves until a byte arrives on its stop
 * pipe. In both forms start must succeed before the device can be used, and stop may be repeated
 * because it clears what it has released. At program start the per-user state folder is also
 * redirected to a temporary one.
 */
#include "support/sim_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "serial/port.h"
#include "sim/memory.h"
#include "sim/simulator.h"

#ifndef KV3SIM_PATH
// execv does not search PATH, so this fallback names a file in the current directory.
#define KV3SIM_PATH "kv3sim"
#endif

namespace kv3test {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- SimState

bool SimState::ok() const { return bytes.size() == kv3sim::STATE_FILE_SIZE; }

// The file holds the program flash first and the data pages directly after it, so DATA_BASE is
// found at bytes[PFLASH_SIZE]. A bad address or an unread file fails the test and yields 0, which
// erased() never takes for blank flash.
uint8_t SimState::at(uint32_t address) const {
    if (!ok()) {
        ADD_FAILURE() << "state file not read";
        return 0;
    }
    if (address >= kv3sim::PFLASH_BASE && address < kv3sim::PFLASH_END) return bytes[address - kv3sim::PFLASH_BASE];
    if (address >= kv3sim::DATA_BASE && address < kv3sim::DATA_END)
        return bytes[kv3sim::PFLASH_SIZE + address - kv3sim::DATA_BASE];
    ADD_FAILURE() << "address 0x" << std::hex << address << " is in neither memory";
    return 0;
}

std::vector<uint8_t> SimState::range(uint32_t address, size_t n) const {
    std::vector<uint8_t> r;
    for (size_t i = 0; i < n; ++i) r.push_back(at(address + static_cast<uint32_t>(i)));
    return r;
}

bool SimState::erased(uint32_t address, size_t n) const {
    for (size_t i = 0; i < n; ++i)
        if (at(address + static_cast<uint32_t>(i)) != 0xFF) return false;
    return true;
}

// A missing file and one of the wrong size both come back empty, so ok() is the single check a
// caller needs.
SimState read_sim_state(const std::string& path) {
    SimState s;
    std::ifstream in(path, std::ios::binary);
    if (!in) return s;
    s.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!s.ok()) s.bytes.clear();
    return s;
}

// ---------------------------------------------------------------- TempDir

TempDir::TempDir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array. If it fails,
    // path_ stays empty and the destructor removes nothing.
    char tmpl[] = "/tmp/kv3sim-test-XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // The error_code form reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// ---------------------------------------------------------------- SimProcess

SimProcess::~SimProcess() { stop(); }

bool SimProcess::start(const std::vector<std::string>& args, int wait_ms) {
    if (pid_ > 0) {
        error_ = "already started";
        return false;
    }
    std::vector<std::string> all = args;
    // Both spellings of the option are recognised, "--state=" being the 8 characters cut off, and
    // the last one given wins. Without one, a file in this object's own folder is added.
    state_path_.clear();
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--state" && i + 1 < args.size()) state_path_ = args[i + 1];
        else if (args[i].rfind("--state=", 0) == 0) state_path_ = args[i].substr(8);
    }
    if (state_path_.empty()) {
        state_path_ = dir_.file("state.bin");
        all.push_back("--state");
        all.push_back(state_path_);
    }

    int out[2];
    if (pipe(out) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // Everything the child needs is made before fork: the test process may
    // have threads, and the child may only make async-signal-safe calls.
    std::string log_path = dir_.file("sim.log");
    std::string path = KV3SIM_PATH;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int null_fd = ::open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out[1], 1);
        // The log is opened for appending, so a second start of the same object keeps the first
        // run's messages.
        if (log_fd >= 0) dup2(log_fd, 2);
        ::close(out[0]);
        ::close(out[1]);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and the buffered output
        // copied from the test process.
        _exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
        ::close(out[0]);
        error_ = std::string("fork: ") + std::strerror(errno);
        return false;
    }

    // The device path is the first line on standard output.
    std::string line;
    // One deadline covers the whole line, so a child that trickles out bytes cannot extend the
    // wait.
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(wait_ms);
    bool done = false;
    while (!done) {
        long left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            error_ = "no device line within " + std::to_string(wait_ms) + " ms";
            break;
        }
        struct pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char c;
        ssize_t n = ::read(out[0], &c, 1);
        // End of file shows up here only because the parent has closed its own copy of the write
        // end.
        if (n <= 0) {
            error_ = "kv3sim ended before printing its device";
            break;
        }
        if (c == '\n') done = true;
        else line += c;
    }
    ::close(out[0]);
    if (!done) {
        // Ends and reaps the child, leaving error_ as set above; pid_ returns to -1, so start can
        // be tried again.
        stop(1000);
        return false;
    }
    device_ = line;
    return true;
}

// Asking also reaps: once the child has ended, its status is stored and pid_ cleared, so it is
// waited for only once. A child ended by signal 9 gives 128 + 9 = 137.
bool SimProcess::running() {
    if (pid_ <= 0) return false;
    int ws;
    pid_t r = waitpid(pid_, &ws, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    pid_ = -1;
    return false;
}

int SimProcess::stop(int wait_ms) {
    if (!running()) {
        int s = status_;
        return s;
    }
    kill(pid_, SIGTERM);
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (Clock::now() < until) {
        if (!running()) return status_;
        usleep(5000);
    }
    // SIGKILL cannot be caught or ignored, so the blocking wait that follows needs no time limit.
    kill(pid_, SIGKILL);
    int ws;
    waitpid(pid_, &ws, 0);
    pid_ = -1;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return status_;
}

std::string SimProcess::log() const {
    std::ifstream in(dir_.file("sim.log"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------- SimThread

SimThread::SimThread(const kv3sim::SimOptions& options) : sim_(std::make_unique<kv3sim::Simulator>(options)) {}

SimThread::~SimThread() { stop(); }

bool SimThread::start(std::string* error) {
    std::string why;
    if (pipe(stop_pipe_) != 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    // Keeps programs that the tests execute from inheriting either end of the pipe.
    fcntl(stop_pipe_[0], F_SETFD, FD_CLOEXEC);
    fcntl(stop_pipe_[1], F_SETFD, FD_CLOEXEC);
    // On failure the pipe stays open until stop(), which the destructor calls; running_ is still
    // false, so no join is attempted.
    if (!sim_->start(why)) {
        if (error) *error = why;
        return false;
    }
    device_ = sim_->device();
    running_ = true;
    thread_ = std::thread([this] { sim_->serve(stop_pipe_[0]); });
    return true;
}

void SimThread::stop() {
    if (running_) {
        char c = 1;
        // The pipe holds the byte until it is read, so a stop right after start is not lost. The
        // join must precede finish(), so that the two threads never use the simulator at once.
        ssize_t w = ::write(stop_pipe_[1], &c, 1);
        (void)w;
        thread_.join();
        std::string ignored;
        sim_->finish(ignored);
        running_ = false;
    }
    for (int& fd : stop_pipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

bool run_loader_on_sim_thread(const kv3sim::SimOptions& options, const std::function<void()>& call, Outcome& o,
                              const std::function<void(SimThread&)>& after) {
    SimThread sim(options);
    std::string error;
    if (!sim.start(&error)) {
        ADD_FAILURE() << error;
        return false;
    }
    if (kv3::open_comm_port(sim.device().c_str()) != 1) {
        ADD_FAILURE() << "could not open " << sim.device();
        return false;
    }
    // capture turns a RunEnd into a status, so the port is closed even when the loader ends its
    // run early.
    o = capture(call);
    kv3::close_comm_port();
    sim.stop();
    // Called once the serving thread has ended and finish() has run, so the callback has the
    // simulator to itself.
    after(sim);
    return true;
}

}  // namespace kv3test

namespace kv3test {

const std::string& test_state_home() {
    // Built on first use, so it is ready even when another static initialiser asks for it.
    static TempDir home;
    return home.path();
}

void forget_unfinished_runs() {
    const std::string dir = test_state_home() + "/kv3loader/unfinished";
    // A folder that does not exist yet counts as nothing to forget.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
}

namespace {

// The loader writes backups the current folder cannot take, and logs, into
// the per-user state folder: every test program gives it and its children
// one of their own, never the home of whoever runs the tests.
const bool state_home_set = [] {
    // Runs before main and replaces any inherited value; children started later receive it through
    // their environment.
    setenv("XDG_STATE_HOME", test_state_home().c_str(), 1);
    return true;
}();

}  // namespace

}  // namespace kv3test
