#include "image/eraser.h"
#include "sim/options.h"

namespace kv3sim {

// The very lines the loader writes, so that a reset recognises them; the
// virtual ECU reads them with its own S-record parser.
std::vector<std::string> builtin_eraser_lines() {
    return std::vector<std::string>(kv3::eraser, kv3::eraser + kv3::ERASER_LINES);
}

}  // namespace kv3sim
