#include "e2e/e2e_support.h"

#include "sim/srec.h"

namespace kv3test {

std::string make_firmware(const std::string& dir, const std::string& name, const std::vector<std::string>& args) {
    const std::string path = dir + "/" + name;
    std::vector<std::string> all = args;
    all.push_back("-o");
    all.push_back(path);
    const ProcessResult r = run_process(KV3GENFW_PATH, all);
    if (r.status != 0) return "";
    return path;
}

std::map<uint32_t, uint8_t> file_bytes(const std::string& path) {
    std::vector<kv3sim::SRecord> records;
    std::string error;
    if (!kv3sim::read_srecord_file(path, records, error)) return {};
    return kv3sim::data_bytes(records);
}

ProcessResult run_loader(const std::vector<std::string>& args, const std::string& stdin_text, int timeout_s) {
    // The loader writes its settings backups into its working directory:
    // one scratch directory for the whole test program keeps them out of the tree.
    static TempDir scratch;
    return run_process(KV3LOADER_PATH, args, stdin_text, timeout_s, scratch.path());
}

}  // namespace kv3test
