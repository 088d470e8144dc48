/*
 * Answers whether a path can be read, by opening and closing it.
 */
#include "base/testfile.h"

#include <unistd.h>

#include "base/files.h"

namespace kv3 {

int testfile(const char* path) {
    const int fd = open_for_reading(path);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

}  // namespace kv3
