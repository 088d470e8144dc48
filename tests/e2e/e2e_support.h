// Whole runs: the kv3loader binary against a kv3sim process, with sample
// firmware from kv3genfw, and what the virtual ECU saw and holds afterwards.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/srec.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/sim_transcript.h"

namespace kv3test {

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Standard error without the line that names the run's log, which a failed
// run prints right before its closing line (tests/e2e/run_log_test.cpp checks
// it): for the tests that compare the rest of the text exactly.
inline std::string without_log_line(std::string err) {
    const std::string lead = "The log of this run: ";
    const size_t at = err.rfind("\n" + lead);
    const size_t from = at != std::string::npos ? at + 1 : err.compare(0, lead.size(), lead) == 0 ? 0 : std::string::npos;
    if (from == std::string::npos) return err;
    const size_t end = err.find('\n', from);
    return err.erase(from, end == std::string::npos ? std::string::npos : end + 1 - from);
}

// The last line of text, without its line end.
inline std::string last_line(const std::string& text) {
    const size_t end = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
    const size_t start = text.rfind('\n', end ? end - 1 : 0);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

// Writes a sample firmware file into dir and returns its path.
std::string make_firmware(const std::string& dir, const std::string& name, const std::vector<std::string>& args);

// The bytes a file puts into the unit: global address -> byte, as the monitor
// would place its records (0x8000-0xBFFF folded down), read with the virtual
// ECU's own S-record reader.
std::map<uint32_t, uint8_t> file_bytes(const std::string& path);

// The records of a file that the monitor is sent: data records, but not
// those at 1-0x3FF (register space, passed over).
std::vector<kv3sim::SRecord> written_records(const std::string& path);

// Runs kv3loader with args in a scratch working directory; stdin_text is its
// standard input. A run still going after timeout_s is killed.
ProcessResult run_loader(const std::vector<std::string>& args, const std::string& stdin_text = "",
                         int timeout_s = 240);

// The scratch working directory run_loader runs the loader in.
const std::string& loader_scratch_dir();

// As run_loader, with a state folder that cannot be made: where the backup's
// folder cannot take it, nothing can.
ProcessResult run_loader_without_state_folder(const std::vector<std::string>& args,
                                              const std::string& stdin_text = "", int timeout_s = 240);

// Program-flash bytes of the firmware file that the unit does not hold; -1
// when its state cannot be read.
inline int wrong_bytes(const SimState& s, const std::string& firmware) {
    if (!s.ok()) return -1;
    int wrong = 0;
    for (const auto& [a, b] : file_bytes(firmware))
        if (a >= 0x700000 && s.at(a) != b) ++wrong;
    return wrong;
}

}  // namespace kv3test
