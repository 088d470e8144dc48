// The embedded eraser program, as S-record lines (generated from eraser.s).
#pragma once
#include "image/srecord.h"

namespace kv3 {

constexpr int ERASER_LINES = 67;
extern const char* const eraser[ERASER_LINES];

// The eraser's lines, stored as file lines are, in a store of their own: the
// firmware file's lines stay as they were read and checked.
const LineStore& eraser_lines();

}  // namespace kv3
