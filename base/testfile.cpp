#include "base/testfile.h"

#include <cstdio>

namespace kv3 {

int testfile(const char* path) {
    FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    std::fclose(f);
    return 1;
}

}  // namespace kv3
