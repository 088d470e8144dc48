#include "driver/state_machine.h"

#include <cstdio>

#include "driver/console.h"
#include "driver/run_end.h"
#include "driver/settings.h"

namespace kv3 {

int testfile(const char* path) {
    FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    std::fclose(f);
    return 1;
}

namespace {

void print_banner() {
    std::printf("Kavrel-%d Firmware Loader 3.46 2017-05-14\n", 3);
    std::printf("%s\n", std::string(75, '-').c_str());
    std::printf("This program rewrites the program flash of your Kavrel-3 ECU.\n");
    std::printf("Keep the ECU powered and the serial cable in place until it says it is done:\n");
    std::printf("an interrupted reflash leaves the ECU without working firmware, and you\n");
    std::printf("then need the boot jumper to load it again. Your calibrations and tuning\n");
    std::printf("are carried over where the firmware allows; keep a copy of them all the same.\n");
    std::printf("%s\n", std::string(77, '-').c_str());
}

}  // namespace

int run(int argc, char** argv) {
    print_banner();
    preserve = PRESERVE_SENSORS | PRESERVE_TUNING;
    int status = 0;
    int state = 10;
    while (state != 0) {
        switch (state) {
        case 10:
            if (argc > 1) {
                interactive = 0;
                parse_args(argc, argv);
                if (s19file.empty()) s19file = "kv3.s19";
                if (commport.empty()) commport = "/dev/ttyUSB0";
                state = 100;
            } else {
                std::fprintf(stderr, "The interactive set-up is not available yet; give options (-h lists them).\n");
                end_process(1);
            }
            break;
        case 100:
            if (!testfile(s19file.c_str())) {
                std::fprintf(stderr, "Unable to open %s. Exiting\n", s19file.c_str());
                status = 1;
                state = 0;
                break;
            }
            std::fprintf(stderr, "ECU communication is not available yet. Nothing was written.\n");
            status = 1;
            state = 0;
            break;
        default:
            state = 0;
            break;
        }
    }
    if (debug) std::printf("Wrote %d bytes\n", 0);
    press_enter();
    commport.clear();
    s19file.clear();
    return status;
}

}  // namespace kv3
