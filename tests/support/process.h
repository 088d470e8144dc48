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

// The per-user state folder of every loader a test starts (its logs land
// there, never in the real home): a folder of this test program's own, the
// same for all its children, removed when the program ends. A test that
// looks at the logs finds them in state_home() + "/kv3loader/logs".
const std::string& state_home();

// In a child about to run the loader: XDG_STATE_HOME names state_home().
// state_home() must have been called before the fork.
void use_state_home_in_child();

}  // namespace kv3test
