// What answers on a device, and which board model it is.
#pragma once
#include <cstdint>

namespace kv3 {

constexpr int ECU_KV2 = 0x0001;
constexpr int ECU_KV3 = 0x0002;
constexpr int ECU_MONITOR = 0x0004;
constexpr int ECU_KVII = 0x0008;
constexpr int ECU_KV3_BASE = 0x0010;
constexpr int ECU_KV3_MAX = 0x0020;
constexpr int ECU_KV2_BOARD = 0x0040;
constexpr int ECU_NIMLET_CASED = 0x0080;
constexpr int ECU_KVFIT2 = 0x0100;
constexpr int ECU_KV2_HW = 0x0200;
constexpr int ECU_NIMLET_MODULE = 0x0400;
constexpr int ECU_KV3_SABLE = 0x1000;
constexpr int ECU_KV3_MAX_NEO = 0x2000;
constexpr int ECU_KV3_MAX_SUMMIT = 0x4000;
constexpr int ECU_MODEL_MASK = 0x75F0;  // every board-model bit except ECU_KV2_HW

extern int ecutype;

int query_port(const char* path);
uint16_t fetch_monver2(const char* path);
void monver2ecutype(unsigned version);
// The board a monitor version names ("Kavrel-3", "KV3-Max Neo"), or nullptr.
const char* board_model(unsigned version);

}  // namespace kv3
