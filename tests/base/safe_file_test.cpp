// Files made whole in one step: never over a file that must stay, never
// through a planted link, and nothing half-written or temporary left behind.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/safe_file.h"
#include "support/sim_process.h"

using namespace kv3;

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

void put(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

}  // namespace

TEST(SafeFile, WholeFileReplacesOnlyWhereAsked) {
    kv3test::TempDir dir;
    const std::string path = dir.file("out.s19");
    std::string why;
    ASSERT_TRUE(write_whole_file(path, "first\n", false, why)) << why;
    EXPECT_EQ(read_text(path), "first\n");

    EXPECT_FALSE(write_whole_file(path, "second\n", false, why));
    EXPECT_EQ(why, "File exists");
    EXPECT_EQ(read_text(path), "first\n");

    ASSERT_TRUE(write_whole_file(path, "third\n", true, why)) << why;
    EXPECT_EQ(read_text(path), "third\n");
    // No temporary file is left beside it, whatever the outcome.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.s19"});

}

// A backup, a read of the unit or a log holds the unit's settings: readable
// and writable by its owner only, whatever the umask, and a file replaced
// loses the mode it had.
TEST(SafeFile, FilesAreTheOwnersOnlyWhateverTheUmask) {
    kv3test::TempDir dir;
    const mode_t saved = umask(0);
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        umask(mask);
        std::string why;
        const std::string whole = dir.file("whole" + std::to_string(mask));
        ASSERT_TRUE(write_whole_file(whole, "x\n", false, why)) << why;
        const std::string stream = dir.file("stream" + std::to_string(mask));
        std::FILE* f = open_new_stream(stream, false, why);
        ASSERT_NE(f, nullptr) << why;
        std::fclose(f);
        const std::string replaced = dir.file("replaced" + std::to_string(mask));
        put(replaced, "old\n");
        ASSERT_EQ(chmod(replaced.c_str(), 0666), 0);
        f = open_new_stream(replaced, true, why);
        ASSERT_NE(f, nullptr) << why;
        std::fclose(f);
        for (const std::string& path : {whole, stream, replaced}) {
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
        }
    }
    umask(saved);
}

TEST(SafeFile, PlantedLinksAreNeverFollowed) {
    kv3test::TempDir dir;
    const std::string victim = dir.file("victim");
    put(victim, "keep me\n");
    const std::string link_path = dir.file("out.log");
    ASSERT_EQ(symlink(victim.c_str(), link_path.c_str()), 0);
    std::string why;

    // A stream is never opened through the link, not even where replacing is allowed.
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replace" : "new");
        EXPECT_EQ(open_new_stream(link_path, replace, why), nullptr);
    }
    // A whole file replaces the link itself, never what it points to.
    EXPECT_FALSE(write_whole_file(link_path, "new\n", false, why));
    ASSERT_TRUE(write_whole_file(link_path, "new\n", true, why)) << why;
    EXPECT_EQ(read_text(victim), "keep me\n");
    struct stat st;
    ASSERT_EQ(lstat(link_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_text(link_path), "new\n");
}

TEST(SafeFile, TemporaryNamesAreUnpredictableAndDiscarded) {
    kv3test::TempDir dir;
    const std::string target = dir.file("kv3-backup.s19");
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        PendingFile file;
        std::string why;
        ASSERT_TRUE(file.open(target, why)) << why;
        const std::set<std::string> names = names_in(dir.path());
        ASSERT_EQ(names.size(), 1u);
        const std::string name = *names.begin();
        EXPECT_EQ(name.rfind(".kv3-backup.s19.", 0), 0u) << name;
        seen.insert(name);
        // Out of scope uncommitted: gone.
    }
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_TRUE(names_in(dir.path()).empty());

    // A commit that finds the name taken keeps the bytes for the next name.
    put(target, "old\n");
    PendingFile file;
    std::string why;
    ASSERT_TRUE(file.open(target, why));
    ASSERT_TRUE(file.write("data\n", why));
    EXPECT_EQ(file.commit(target, false, why), PendingFile::Placed::Exists);
    EXPECT_EQ(file.commit(dir.file("kv3-backup-2.s19"), false, why), PendingFile::Placed::Yes) << why;
    EXPECT_EQ(read_text(target), "old\n");
    EXPECT_EQ(read_text(dir.file("kv3-backup-2.s19")), "data\n");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"kv3-backup.s19", "kv3-backup-2.s19"}));
}
