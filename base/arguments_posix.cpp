// The POSIX side of base/arguments: the bytes of argv are the paths.
#include "base/arguments.h"

namespace kv3 {

char** utf8_arguments(int&, char** argv) {
    return argv;
}

}  // namespace kv3
