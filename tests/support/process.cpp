/*
 * Runs a program from start to exit on one local ChildProcess; a failed start gives the default
 * result, status -1 and empty streams.
 */
#include "support/process.h"

#include "support/child_process.h"

namespace kv3test {

ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const std::string& stdin_text, int timeout_s, const std::string& workdir) {
    ChildProcess child;
    if (!child.start(path, args, workdir)) return {};
    if (!stdin_text.empty()) child.write_input(stdin_text);
    return child.finish(timeout_s);
}

}  // namespace kv3test
