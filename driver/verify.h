// The check after a reflash, on by default on every road that writes: the
// unit must hold the file in every 1 KB sector the file uses, and every
// data-page byte the run wrote. Its answer is one of three: the unit holds
// the file; it differs (the first difference named); or it could not be
// checked (a lost link, requests left unanswered), with the command that
// settles it. Only the first lets the run end with status 0.
#pragma once
#include <cstdint>

namespace kv3 {

extern uint8_t verify;     // 1: --verify was given (the check is the default; it changes nothing)
extern uint8_t no_verify;  // 1: --no-verify was given: the check is left out

// A new run: no check made yet.
void clear_verify();

// Before the final reset: reads back every data-page byte the run wrote
// (the kept settings always, the file's own unless --no-verify) and, where
// the unit will not restart into firmware that answers block-CRC requests
// (its monitor, or old-serial firmware), the used program-flash sectors,
// compared byte for byte. A unit that fails or could not be checked is not
// to be reset (verify_failed).
void verify_before_reset();

// After the final reset of a jumperless run on new-serial firmware, unless
// --no-verify: waits (bounded) for the new firmware to answer, then compares
// block, piece and sector CRCs with it as the quick reflash does, asking a
// sector again whose request went unanswered. A unit that does not hold the
// file is sent back to its boot monitor, for the advice; one that could not
// be checked gets the commands that check it.
void verify_after_reset();

// The quick reflash found every used block equal: that comparison is the proof.
void verify_unchanged();

// The outcome of the check: passed (the unit holds the file), or not passed
// for a run that should have been checked: it differs, or could not be checked.
bool verify_passed();
bool verify_failed();

}  // namespace kv3
