// The embedded eraser program, as S-record lines (generated from eraser.s).
#pragma once
#include "image/srecord.h"

namespace kv3 {

constexpr int ERASER_LINES = 67;

// From the reset that starts the eraser to the monitor's return, at most.
// The eraser erases every program-flash sector outside the monitor's 4 KB
// that is not blank, 1020 of them when the old firmware left them all dirty
// (the whole extra flash and more). A sector erase takes 20020 flash-clock
// cycles; at 0.8 MHz, the slowest flash clock the flash module accepts and
// so the slowest the eraser can run at whatever divider the monitor left,
// that is 25 ms, some 26 s for all of them with the blank checks. 40 s
// leaves half as much again.
constexpr unsigned ERASER_DONE_MS = 40000;
extern const char* const eraser[ERASER_LINES];

// The eraser's lines, stored as file lines are, in a store of their own: the
// firmware file's lines stay as they were read and checked.
const LineStore& eraser_lines();

}  // namespace kv3
