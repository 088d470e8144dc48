#include "base/run_end.h"

#include "base/console.h"

namespace kv3 {

void end_process(int status) {
    throw RunEnd{status};
}

void (*before_stop)() = nullptr;

void stop_run() {
    if (before_stop) before_stop();
    press_enter();
    end_process(1);
}

}  // namespace kv3
