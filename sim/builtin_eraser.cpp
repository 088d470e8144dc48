#include "sim/options.h"

namespace kv3sim {

namespace {
// The very lines the loader writes, included from the same generated data, so
// that a reset recognises them; the virtual ECU reads them with its own
// S-record parser.
const char* const ERASER_LINES[] = {
#include "image/eraser_lines.inc"
};
}  // namespace

std::vector<std::string> builtin_eraser_lines() {
    return std::vector<std::string>(std::begin(ERASER_LINES), std::end(ERASER_LINES));
}

}  // namespace kv3sim
