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

const LineStore& eraser_lines() {
    static LineStore lines;
    if (lines.empty()) {
        for (const char* text : eraser) {
            // The image lines carry no line end, but they are stored exactly
            // as file lines are.
            char line[256];
            std::snprintf(line, sizeof line, "%s", text);
            remove_line_end(line);
            lines.push_back(line);
        }
    }
    if (debug >= 4)
        for (const char* text : eraser) std::printf("%s", text);
    return lines;
}

}  // namespace kv3
