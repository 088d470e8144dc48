#include "driver/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <string>
#include <unistd.h>

#include "base/run_end.h"
#include "base/settings.h"
#include "driver/verify.h"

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

namespace {

// Long options have no short letter; their codes lie above every character.
enum LongOption {
    OPT_HELP = 0x100,
    OPT_VERSION,
    OPT_VERIFY,
};

const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"verify", no_argument, nullptr, OPT_VERIFY},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

void long_help(const char* program) {
    std::printf("Usage: %s [options]\n", program);
    std::printf("Writes a firmware file (Motorola S-records) into the program flash of a Kavrel-3 ECU.\n"
                "Without options it leads you through an interactive set-up.\n\n");
    std::printf("Options:\n"
                "  -j              jumperless reflash: restart the running firmware into its boot monitor\n"
                "  -f FILE         firmware file (default kv3.s19)\n"
                "  -c DEV          serial device (default /dev/ttyUSB0)\n"
                "  -d N, -v N      debug level 0-5 (default 1)\n"
                "  -n              preserve nothing over the reflash\n"
                "  -s              do not preserve sensor calibrations and port states\n"
                "  -t              do not preserve tuning settings\n"
                "  -q              super-quick reflash: rewrite only the changed 1 KB sectors (implies -j)\n"
                "  -h              the short usage text\n"
                "  --verify        after the reflash, check that the ECU holds the file in every sector it uses\n"
                "  --help          this text\n"
                "  --version       the program's version\n");
    std::printf("\nExit status:\n"
                "  0  a completed reflash, or an orderly end (nothing to do, -h, the person chose to stop)\n"
                "  1  any failure: a refused option or file, a device that does not open, a stop of the run\n");
    std::printf("\nThe manual page: man kv3loader\n");
}

void answer_info_options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") return;
        if (arg == "--help") {
            long_help(argv[0]);
            end_process(0);
        }
        if (arg == "--version") {
            std::printf("kv3loader %s\n", KV3_VERSION);
            end_process(0);
        }
    }
}

void parse_args(int argc, char** argv) {
    // getopt keeps its position between calls; a fresh scan starts at 1.
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "jnf:c:d:v:hqst", LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
        case OPT_HELP:
            long_help(argv[0]);
            end_process(0);
        case OPT_VERSION:
            std::printf("kv3loader %s\n", KV3_VERSION);
            end_process(0);
        case OPT_VERIFY:
            verify = 1;
            break;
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
