#include "sim/options.h"

namespace kv3sim {

// The loader's eraser image is not part of this build yet: a reset finds no
// eraser unless one is given with --eraser.
std::vector<std::string> builtin_eraser_lines() { return {}; }

}  // namespace kv3sim
