#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/arguments.h"
#include "base/console.h"
#include "base/run_end.h"
#include "base/run_log.h"
#include "driver/run_result.h"
#include "base/signals.h"
#include "driver/state_machine.h"
#include "monitor/window.h"
#include "serial/exchange.h"
#include "serial/port.h"

int main(int argc, char** argv) {
    const auto started = std::chrono::steady_clock::now();
    // Paths are UTF-8 inside the loader, those of the command line too.
    argv = kv3::utf8_arguments(argc, argv);
    // Both streams pass through the run's log from here on.
    kv3::start_run_log(argc, argv, KV3_VERSION);
    // Into a pipe or a file the progress goes as lines, not as redraws.
    kv3::progress_in_lines = !isatty(STDOUT_FILENO);
    kv3::install_signal_handlers();
    int status;
    try {
        status = kv3::run(argc, argv);
    } catch (const kv3::RunEnd& end) {
        status = end.status;
    }
    // A reply bound that ran out: the bound that would have covered it.
    kv3::advise_reply_timeout(kv3::end_gives_commands(), kv3::retry_with_covering_bound());
    kv3::release_port();
    // The very last line, after every report and piece of advice.
    const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - started;
    kv3::print_run_result(status, taken.count());
    kv3::close_run_log();
    return status;
}
