// The bash completion as bash runs it: every long option of --help, S19 files
// after -f and --restore, devices after -c; and where the install puts it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/process.h"
#include "support/sim_process.h"

using namespace kv3test;

namespace {

const std::string kScript = std::string(KV3_SOURCE_DIR) + "/completion/kv3loader";

// What the completion offers for the words typed so far (the last one being
// completed), one per entry, sorted.
std::set<std::string> offers(const std::vector<std::string>& words) {
    std::string array;
    for (const auto& w : words) array += " '" + w + "'";
    const std::string cmd = "source '" + kScript + "'; COMP_WORDS=(kv3loader" + array + "); COMP_CWORD=" +
                            std::to_string(words.size()) + "; _kv3loader; printf '%s\\n' \"${COMPREPLY[@]}\"";
    const auto r = run_process("/bin/bash", {"--norc", "--noprofile", "-c", cmd}, "", 30);
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty()) out.insert(line);
    return out;
}

}  // namespace

TEST(Completion, OffersEveryLongOptionOfTheHelp) {
    const auto help = run_process(KV3LOADER_PATH, {"--help"}, "", 30);
    std::set<std::string> documented;
    const std::regex option("(^|\\s)(--[a-z-]+)");
    for (std::sregex_iterator it(help.out.begin(), help.out.end(), option), end; it != end; ++it)
        documented.insert((*it)[2]);
    ASSERT_TRUE(documented.count("--read"));
    const auto offered = offers({"--"});
    EXPECT_EQ(offered, documented);
    EXPECT_EQ(offers({"--dr"}), std::set<std::string>{"--dry-run"});
    // The write size's word, and the longest size.
    EXPECT_EQ(offers({"--write-size", "r"}), std::set<std::string>{"records"});
    EXPECT_EQ(offers({"--write-size", ""}), (std::set<std::string>{"256", "records"}));
}

TEST(Completion, FilesForTheirOptionsAndDevicesForC) {
    TempDir dir;
    for (const char* name : {"fw.s19", "OLD.S19", "notes.txt"}) std::ofstream(dir.file(name)) << "x";
    std::ofstream(dir.file("ttyFAKE0")) << "";
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    const std::set<std::string> s19 = {dir.file("OLD.S19"), dir.file("fw.s19"), dir.file("sub")};
    EXPECT_EQ(offers({"-f", dir.path() + "/"}), s19);
    EXPECT_EQ(offers({"-j", "--restore", dir.path() + "/"}), s19);
    EXPECT_EQ(offers({"--read", dir.path() + "/no"}), std::set<std::string>{dir.file("notes.txt")});
    // A path typed out: completed as a path when no serial device fits it.
    EXPECT_EQ(offers({"-c", dir.path() + "/tty"}), std::set<std::string>{dir.file("ttyFAKE0")});
    if (access("/dev/ttyS0", F_OK) == 0) {
        EXPECT_TRUE(offers({"-c", "/dev/ttyS"}).count("/dev/ttyS0"));
    }
    EXPECT_EQ(offers({"-d", ""}), (std::set<std::string>{"0", "1", "2", "3", "4", "5"}));
}
