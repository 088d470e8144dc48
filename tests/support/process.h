// Runs a program as a child process with given arguments and standard input,
// and collects its exit status and both output streams.
#pragma once
#include <string>
#include <vector>

namespace kv3test {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// stdin_text is written to the child's standard input, which is then closed.
// The child is killed after timeout_s seconds (status 128 + SIGKILL).
ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const std::string& stdin_text = "", int timeout_s = 120,
                          const std::string& workdir = "");

}  // namespace kv3test
