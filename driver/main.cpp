#include <cstdio>
#include <unistd.h>

#include "base/run_end.h"
#include "driver/state_machine.h"
#include "serial/port.h"

int main(int argc, char** argv) {
    // In a log both streams keep their order: stdout goes out line by line.
    if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    int status;
    try {
        status = kv3::run(argc, argv);
    } catch (const kv3::RunEnd& end) {
        status = end.status;
    }
    kv3::release_port();
    return status;
}
