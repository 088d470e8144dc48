#include "driver/file_check.h"

#include <cstdio>
#include <cstring>

#include "base/run_end.h"
#include "base/run_log.h"
#include "base/run_note.h"
#include "image/judge.h"
#include "image/srecord.h"
#include "monitor/window.h"

namespace kv3 {

namespace {

// The file whose lines the line store holds; empty once they are released.
std::string held_path;

}  // namespace

bool load_firmware_file(const std::string& path) {
    if (!held_path.empty() && held_path == path && !fileBuf.empty()) return true;
    held_path.clear();
    const S19Verdict verdict = load_s19(path.c_str());
    log_note("firmware file " + absolute_path(path) + ", SHA-256 " + (s19sha256.empty() ? std::string("unknown") : s19sha256));
    if (verdict.open_error != 0) {
        std::fprintf(stderr, "Unable to open %s: %s. Exiting\n", path.c_str(), std::strerror(verdict.open_error));
        return false;
    }
    if (!verdict.flashable) {
        for (const std::string& problem : verdict.problems) std::fprintf(stderr, "%s\n", problem.c_str());
        std::fprintf(stderr, "%s cannot be flashed: nothing was erased or written. Exiting.\n", path.c_str());
        note_failure(path + " cannot be flashed");
        stop_run();
    }
    for (const std::string& warning : verdict.warnings) std::fprintf(stderr, "%s\n", warning.c_str());
    held_path = path;
    return true;
}

}  // namespace kv3
