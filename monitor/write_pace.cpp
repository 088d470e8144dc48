#include "monitor/write_pace.h"

#include <cstdio>

#include "base/settings.h"
#include "monitor/window.h"
#include "monitor/write_blocks.h"
#include "serial/exchange.h"

namespace kv3 {

namespace {

long quickest_us = -1;
int samples = 0;
bool chosen = false;
int chosen_limit = 0;

}  // namespace

void note_turnaround(int reply_len) {
    if (chosen || window_open || samples >= TURNAROUND_SAMPLES) return;
    if (reply_len < 1 || reply_len > TURNAROUND_REPLY_MAX || last_turnaround_us < 0) return;
    ++samples;
    if (quickest_us < 0 || last_turnaround_us < quickest_us) quickest_us = last_turnaround_us;
}

int write_block_limit() {
    if (write_size > 0) return write_size;
    if (write_size == WRITE_SIZE_RECORDS) return 0;
    if (chosen) return chosen_limit;
    chosen = true;
    const double ms = quickest_us / 1000.0;
    if (quickest_us >= LATENCY_TIMER_LIKELY_US) {
        chosen_limit = WRITE_SIZE_MAX;
        if (debug >= 1)
            std::printf("Replies take %.1f ms to come back (an adapter's latency timer): writing blocks of up to %d "
                        "bytes, as --write-size %d does\n",
                        ms, WRITE_SIZE_MAX, WRITE_SIZE_MAX);
    } else {
        chosen_limit = 0;
        if (debug >= 2 && quickest_us >= 0)
            std::printf("#Replies take %.1f ms to come back: the records go out as they stand\n", ms);
    }
    return chosen_limit;
}

int kept_block_size() {
    const int limit = write_block_limit();
    return limit > 0 ? limit : KEPT_BLOCK;
}

long quickest_turnaround_us() {
    return quickest_us;
}

void forget_turnaround() {
    quickest_us = -1;
    samples = 0;
    chosen = false;
    chosen_limit = 0;
}

}  // namespace kv3
