#include "e2e/e2e_support.h"

#include <gtest/gtest.h>

#include "sim/srec.h"

namespace kv3test {

// Returns the new file's path, or an empty string when the generator exits non-zero, so callers
// check for empty.
std::string make_firmware(const std::string& dir, const std::string& name, const std::vector<std::string>& args) {
    const std::string path = dir + "/" + name;
    std::vector<std::string> all = args;
    all.push_back("-o");
    all.push_back(path);
    const ProcessResult r = run_process(KV3GENFW_PATH, all);
    if (r.status != 0) return "";
    return path;
}

// An unreadable file gives an empty map and no test failure.
std::map<uint32_t, uint8_t> file_bytes(const std::string& path) {
    std::vector<kv3sim::SRecord> records;
    std::string error;
    if (!kv3sim::read_srecord_file(path, records, error)) return {};
    return kv3sim::data_bytes(records);
}

std::vector<kv3sim::SRecord> written_records(const std::string& path) {
    std::vector<kv3sim::SRecord> records, written;
    std::string error;
    // A failed read is recorded without ending the test; the loop still runs on whatever was
    // parsed.
    EXPECT_TRUE(kv3sim::read_srecord_file(path, records, error)) << error;
    for (auto& rec : records) {
        if (rec.type > '3' || rec.data.empty()) continue;
        // Judged by start address alone: 0 and 0x400 stay, 1 and 0x3FF go.
        if (rec.address >= 1 && rec.address <= 0x3FF) continue;
        written.push_back(std::move(rec));
    }
    return written;
}

ProcessResult run_loader(const std::vector<std::string>& args, const std::string& stdin_text, int timeout_s) {
    // The loader writes its settings backups into its working directory:
    // one scratch directory for the whole test program keeps them out of the tree.
    return run_process(KV3LOADER_PATH, args, stdin_text, timeout_s, loader_scratch_dir());
}

const std::string& loader_scratch_dir() {
    static TempDir scratch;
    return scratch.path();
}

ProcessResult run_loader_without_state_folder(const std::vector<std::string>& args, const std::string& stdin_text,
                                              int timeout_s) {
    // A state folder under a device, which no folder can be made under.
    std::vector<std::string> all = {"XDG_STATE_HOME=/dev/null/state", KV3LOADER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return run_process("/usr/bin/env", all, stdin_text, timeout_s, loader_scratch_dir());
}

}  // namespace kv3test
