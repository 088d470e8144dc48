// The check after a reflash (--verify): the unit must hold the file in every
// 1 KB sector the file uses.
#pragma once
#include <cstdint>

namespace kv3 {

extern uint8_t verify;     // 1: --verify was given
extern uint8_t no_verify;  // 1: --no-verify was given (the check after the reset is on by default)

// Before the final reset, where the unit will not restart into firmware that
// answers block-CRC requests (its monitor, or old-serial firmware): reads the
// used sectors back through the monitor and compares them byte for byte.
void verify_before_reset();

// After the final reset of a jumperless run on new-serial firmware, unless
// --no-verify: waits (bounded) for the new firmware to answer, then compares
// block, piece and sector CRCs with it as the quick reflash does. A unit that
// does not hold the file is sent back to its boot monitor, for the advice.
// Without --verify, firmware that never answers leaves the run unverified,
// not failed: the new firmware may not know the request.
void verify_after_reset();

// The quick reflash found every used block equal: that comparison is the proof.
void verify_unchanged();

// The outcome of a check that ran; both false when none ran.
// check_skipped: the check was asked for but the run gave nothing to check.
bool verify_passed();
bool verify_failed();

}  // namespace kv3
