// Recognises the loader's eraser program in flash, so that a reset runs it.
#pragma once
#include <string>
#include <vector>

namespace kv3sim {

class Memories;

// True when every data byte that the eraser's S-record lines put into program
// flash is in flash as written. Lines outside program flash (the header at
// address 0) take no part. False when the lines hold no such byte or a line does
// not parse: an image that cannot be read is never "found".
bool eraser_in_flash(const Memories& memories, const std::vector<std::string>& eraser_lines);

}  // namespace kv3sim
