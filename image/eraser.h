// The embedded eraser program, as S-record lines (generated from eraser.s).
#pragma once

namespace kv3 {

constexpr int ERASER_LINES = 67;
extern const char* const eraser[ERASER_LINES];

// Replaces the line store with the eraser's lines, stored as file lines are.
void read_eraser();

}  // namespace kv3
