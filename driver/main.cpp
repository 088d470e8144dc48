#include "base/run_end.h"
#include "base/signals.h"
#include "driver/state_machine.h"
#include "serial/port.h"

int main(int argc, char** argv) {
    kv3::install_signal_handlers();
    int status;
    try {
        status = kv3::run(argc, argv);
    } catch (const kv3::RunEnd& end) {
        status = end.status;
    }
    kv3::release_port();
    return status;
}
