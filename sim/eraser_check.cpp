/*
 * Walks the data records of an S-record image and compares them byte by byte with flash at their
 * load addresses, giving up at the first difference.
 */
#include "sim/eraser_check.h"

#include "sim/memory.h"
#include "sim/srec.h"

namespace kv3sim {

bool eraser_in_flash(const Memories& memories, const std::vector<std::string>& eraser_lines) {
    size_t compared = 0;
    for (const std::string& line : eraser_lines) {
        SRecord r;
        std::string why;
        if (!parse_srecord(line, r, why)) return false;
        if (r.type != '1' && r.type != '2' && r.type != '3') continue;
        uint32_t a = load_address(r.address);
        for (size_t i = 0; i < r.data.size(); ++i) {
            uint32_t at = a + static_cast<uint32_t>(i);
            Region region = region_of(at);
            // Judged for each byte, not each record, so a record that crosses the edge of flash is
            // compared for its inside part.
            if (region != Region::ProgramFlash && region != Region::MonitorArea) continue;
            if (memories.read(at) != r.data[i]) return false;
            ++compared;
        }
    }
    return compared > 0;
}

}  // namespace kv3sim
