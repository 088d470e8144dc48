#include "base/testfile.h"

#include <fcntl.h>
#include <unistd.h>

namespace kv3 {

// Without O_NONBLOCK the open of a FIFO would wait for a writer.
int testfile(const char* path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

}  // namespace kv3
