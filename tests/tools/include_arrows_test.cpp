// The include rule of the loader's tree, checked on the tree itself and on
// small trees that break it, so that the check is known to be able to fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using kv3test::ProcessResult;
using kv3test::run_process;

const std::string kCheck = std::string(KV3_SOURCE_DIR) + "/tools/check_includes.sh";

ProcessResult check(const std::string& root) { return run_process("/bin/bash", {kCheck, root}); }

TEST(IncludeArrows, TheTreePointsDown) {
    const ProcessResult r = check(KV3_SOURCE_DIR);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Every include points down.\n");
}

// One file with one include, in an otherwise empty tree.
class IncludeArrowsIn : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("kv3-arrows-" + std::to_string(::getpid()));
        fs::remove_all(root);
    }
    void TearDown() override { fs::remove_all(root); }
    void put(const std::string& file, const std::string& include) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << "#include <cstdio>\n#include \"" << include << "\"\n";
    }
    fs::path root;
};

TEST_F(IncludeArrowsIn, SidewaysUpwardAndFolderlessIncludesFail) {
    struct Case {
        const char* file;
        const char* include;
        const char* says;
    };
    const Case cases[] = {
        {"monitor/preserve.cpp", "ecu/firmware.h", "monitor/preserve.cpp:2: monitor/ must not include ecu/firmware.h\n"},
        {"ecu/identify.cpp", "monitor/link.h", "ecu/identify.cpp:2: ecu/ must not include monitor/link.h\n"},
        {"image/quick.cpp", "serial/packet.h", "image/quick.cpp:2: image/ must not include serial/packet.h\n"},
        {"protocol/crc32.h", "base/settings.h", "protocol/crc32.h:2: protocol/ must not include base/settings.h\n"},
        {"serial/port.h", "driver/main.h", "serial/port.h:2: serial/ must not include driver/main.h\n"},
        {"sim/memory.cpp", "image/srecord.h", "sim/memory.cpp:2: sim/ must not include image/srecord.h\n"},
        // The virtual ECU runs the eraser on its processor model; it has no
        // need of the loader's eraser lines.
        {"sim/ecu.cpp", "image/eraser_lines.inc", "sim/ecu.cpp:2: sim/ must not include image/eraser_lines.inc\n"},
        {"base/console.h", "settings.h", "base/console.h:2: include \"settings.h\" names no folder\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fs::remove_all(root);
        put(c.file, c.include);
        const ProcessResult r = check(root.string());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, std::string(c.says) + "Includes must point down: see the folder table in ARCHITECTURE.md.\n");
    }
}

TEST_F(IncludeArrowsIn, DownwardIncludesPass) {
    put("driver/state_machine.cpp", "monitor/link.h");
    put("monitor/link.h", "protocol/monitor_codes.h");
    put("image/quick.cpp", "protocol/crc32.h");
    put("ecu/firmware.cpp", "image/srecord.h");
    const ProcessResult r = check(root.string());
    EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
