// The phrase that makes running firmware restart into its boot monitor. The
// loader and the virtual ECU share this one definition.
#pragma once

namespace kv3 {

constexpr char BOOT_PHRASE[] = "!!KV3-REBOOT!!";
constexpr int BOOT_PHRASE_LEN = sizeof(BOOT_PHRASE) - 1;
static_assert(BOOT_PHRASE_LEN == 14, "the firmware expects 14 characters");

}  // namespace kv3
