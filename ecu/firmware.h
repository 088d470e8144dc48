// Requests to running firmware: data format, serial format, boot entry and
// the block-CRC request.
#pragma once
#include <cstdint>
#include <sys/time.h>

namespace kv3 {

extern char xepformat[20];  // the ECU's data-format string
extern uint8_t match;       // 1 when file and ECU data formats agree
extern uint8_t ns;          // 1 for new-serial (framed) firmware
extern uint8_t canid;       // sent in every 'k' request; 0 for the whole run
extern uint8_t boot_entered; // 1 once this run sent the boot-entry phrase

void fetch_format();
void enter_boot_mode();
// timeout bounds the wait for the answer; nullptr: the exchange's own bound.
int do_k(uint8_t table, uint8_t offset_256, uint8_t length_256, struct timeval* timeout = nullptr);

}  // namespace kv3
