// The check after a reflash (--verify): the unit must hold the file in every
// 1 KB sector the file uses.
#pragma once
#include <cstdint>

namespace kv3 {

extern uint8_t verify;  // 1: --verify was given

// Before the final reset, where the unit will not restart into firmware that
// answers block-CRC requests (its monitor, or old-serial firmware): reads the
// used sectors back through the monitor and compares them byte for byte.
void verify_before_reset();

// After the final reset of a jumperless run on new-serial firmware: waits
// (bounded) for the new firmware to answer, then compares block, piece and
// sector CRCs with it as the quick reflash does.
void verify_after_reset();

// The quick reflash found every used block equal: that comparison is the proof.
void verify_unchanged();

// The outcome of a check that ran; both false when none ran.
bool verify_passed();
bool verify_failed();

}  // namespace kv3
