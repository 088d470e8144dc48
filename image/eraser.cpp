// The eraser program as S-record lines, and loading it into the line store.
#include "image/eraser.h"

#include <cstdio>
#include <string>
#include <vector>

#include "base/settings.h"
#include "image/srecord.h"

namespace kv3 {

const char* const eraser[ERASER_LINES] = {
#include "image/eraser_lines.inc"
};

void read_eraser() {
    count = 0;
    std::vector<std::string>().swap(fileBuf);
    fileBuf.reserve(ERASER_LINES);
    for (const char* text : eraser) {
        if (debug >= 4) std::printf("%s", text);
        // The image lines carry no line end, but they are stored exactly as
        // file lines are.
        char line[256];
        std::snprintf(line, sizeof line, "%s", text);
        remove_line_end(line);
        fileBuf.emplace_back(line);
        ++count;
    }
}

}  // namespace kv3
