// A program running beside the test: its input written piece by piece, its
// output watched while it runs, for runs that must overlap (two loaders on one
// device, several units flashed at once).
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace kv3test {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool start(const std::string& path, const std::vector<std::string>& args, const std::string& workdir = "");
    pid_t pid() const { return pid_; }
    // As much of text as the pipe takes now: a child that never reads its
    // input must not hold up the test.
    void write_input(const std::string& text);
    // Reads both streams until standard output holds text; false when the
    // child ended or timeout_s passed first.
    bool wait_for_output(const std::string& text, int timeout_s);
    // Ends the input, reads both streams to their end and waits for the exit;
    // the child is killed after timeout_s (status 128 + SIGKILL).
    ProcessResult finish(int timeout_s = 120);
    const std::string& out() const { return result_.out; }

private:
    // One poll of both streams, up to wait_ms; false when both have ended.
    bool read_some(int wait_ms);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    ProcessResult result_;
};

}  // namespace kv3test
