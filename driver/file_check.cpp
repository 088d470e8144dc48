#include "driver/file_check.h"

#include <cstdio>

#include "base/run_end.h"
#include "image/judge.h"

namespace kv3 {

void check_firmware_file(const std::string& path) {
    const S19Verdict verdict = judge_s19(path.c_str());
    if (verdict.flashable) return;
    for (const std::string& problem : verdict.problems) std::fprintf(stderr, "%s\n", problem.c_str());
    std::fprintf(stderr, "%s cannot be flashed: nothing was erased or written. Exiting.\n", path.c_str());
    stop_run();
}

}  // namespace kv3
