#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/run_end.h"
#include "driver/run_result.h"
#include "base/signals.h"
#include "driver/state_machine.h"
#include "serial/port.h"

int main(int argc, char** argv) {
    // In a log both streams keep their order: stdout goes out line by line.
    if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    const auto started = std::chrono::steady_clock::now();
    kv3::install_signal_handlers();
    int status;
    try {
        status = kv3::run(argc, argv);
    } catch (const kv3::RunEnd& end) {
        status = end.status;
    }
    kv3::release_port();
    // The very last line, after every report and piece of advice.
    const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - started;
    kv3::print_run_result(status, taken.count());
    return status;
}
