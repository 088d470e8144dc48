#include "driver/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "base/run_end.h"
#include "base/settings.h"

namespace kv3 {

void usage(char** argv) {
    std::fprintf(stderr, "Usage:\n");
    std::fprintf(stderr,
                 "%s [-j] [-f <s19file>] [-c <serial dev>] [-d <debug level>] [-n] [-s] [-t] [-h]\n",
                 argv[0]);
    std::fprintf(stderr, "-j: Specify if using jumperless flash\n");
    std::fprintf(stderr, "-f: Specify file to upload\n");
    std::fprintf(stderr, "-c: Specify the serial device\n");
    std::fprintf(stderr, "-d: (or -v) Specify debug level (0-5)\n");
    std::fprintf(stderr, "-n: Do not preserve sensors or tuning data over reflash\n");
    std::fprintf(stderr, "-s: Do not preserve sensors over reflash\n");
    std::fprintf(stderr, "-t: Do not preserve tuning data over reflash\n");
    std::fprintf(stderr, "(Tuning data can only be preserved if the major serial version is the same.)\n");
    std::fprintf(stderr, "-h: Display this help\n");
}

void parse_args(int argc, char** argv) {
    // getopt keeps its position between calls; a fresh scan starts at 1.
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, "jnf:c:d:v:hqst")) != -1) {
        switch (c) {
        case 'j':
            bootmode = 1;
            break;
        case 'n':
            preserve = 0;
            if (debug) std::printf("Fresh flash, not preserving sensors, settings or ports\n");
            break;
        case 'f':
            s19file = optarg;
            break;
        case 'c':
            commport = optarg;
            break;
        case 'd':
        case 'v':
            debug = static_cast<int>(std::strtol(optarg, nullptr, 10));
            if (debug) std::fprintf(stderr, "Enabled debug level %d\n", debug);
            break;
        case 'h':
            usage(argv);
            end_process(0);
        case 'q':
            preserve = PRESERVE_QUICK;
            bootmode = 1;
            if (debug) std::printf("Super-quick reflash\n");
            break;
        case 's':
            preserve &= static_cast<uint8_t>(~PRESERVE_SENSORS);  // leaves PRESERVE_QUICK as it is
            if (debug) std::printf("Resetting sensors to standard\n");
            break;
        case 't':
            preserve &= static_cast<uint8_t>(~PRESERVE_TUNING);
            if (debug) std::printf("Resetting settings to standard\n");
            break;
        default:
            std::fprintf(stderr, "Unrecognized commandline flag -%c\n", c);
            usage(argv);
            end_process(1);
        }
    }
}

}  // namespace kv3
