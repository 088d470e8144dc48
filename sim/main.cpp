// kv3sim: a virtual Kavrel-3 unit on a pseudo-terminal. See --help.
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim/options.h"
#include "sim/simulator.h"

namespace {

// The handler writes to end 1 and serve gets end 0, so a signal arrives there as readable data.
int stop_pipe[2] = {-1, -1};

// Only write is called here, because it is async-signal-safe; printing or allocating would not be.
extern "C" void on_stop_signal(int) {
    char c = 1;
    ssize_t w = write(stop_pipe[1], &c, 1);
    (void)w;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    kv3sim::SimOptions options;
    std::string error;
    if (!kv3sim::parse_options(args, options, error)) {
        std::fprintf(stderr, "kv3sim: %s\nTry 'kv3sim --help' for the options.\n", error.c_str());
        return 2;
    }
    if (options.version) {
        std::printf("kv3sim %s\n", KV3_VERSION);
        return 0;
    }
    if (options.help) {
        std::fputs(kv3sim::usage_text().c_str(), stdout);
        return 0;
    }

    // The pipe must exist before the handlers are installed, or an early signal would write to
    // descriptor -1.
    if (pipe(stop_pipe) != 0) {
        std::perror("kv3sim: pipe");
        return 1;
    }
    fcntl(stop_pipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(stop_pipe[1], F_SETFD, FD_CLOEXEC);
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // With SIGPIPE ignored, a write to a closed pipe returns an error instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);

    kv3sim::Simulator sim(options);
    auto warn = [](const std::string& text) { std::fprintf(stderr, "kv3sim: warning: %s\n", text.c_str()); };
    // After a failed start, finish gets its own string so that the start's error is not
    // overwritten.
    if (!sim.start(error, warn)) {
        std::fprintf(stderr, "kv3sim: %s\n", error.c_str());
        std::string ignored;
        sim.finish(ignored);
        return 1;
    }
    // The one line a test harness waits for.
    std::printf("%s\n", sim.device().c_str());
    // Stdout is fully buffered when it is a pipe, so without the flush the harness would keep
    // waiting.
    std::fflush(stdout);

    sim.serve(stop_pipe[0]);

    if (!sim.finish(error)) {
        std::fprintf(stderr, "kv3sim: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
