// Where the per-user state folder is, and the folders made for it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/user_dirs.h"

using namespace kv3;

namespace {

// Holds a variable's value for the length of a scope and puts it back at the end, also when a
// failed ASSERT leaves the test early. had tells an unset variable from an empty one, since old is
// empty for both.
struct EnvGuard {
    std::string name;
    bool had;
    std::string old;
    // had is declared before old and so is initialised first, which old relies on: a std::string
    // must not be built from the null pointer getenv gives for an unset name.
    explicit EnvGuard(const char* n) : name(n), had(std::getenv(n) != nullptr), old(had ? std::getenv(n) : "") {}
    ~EnvGuard() {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

}  // namespace

TEST(UserDirs, StateFolderFollowsXdgThenHome) {
    // Both guards stand outside the loop, which sets and unsets the two variables for each case.
    EnvGuard xdg("XDG_STATE_HOME"), home("HOME");
    struct Case {
        const char* xdg;  // nullptr: unset
        const char* home;
        const char* want;
    };
    const Case cases[] = {
        {"/x/state", "/home/u", "/x/state/kv3loader"},
        {"/x/state/", "/home/u", "/x/state/kv3loader"},
        {"relative/state", "/home/u", "/home/u/.local/state/kv3loader"},  // relative: ignored
        {nullptr, "/home/u", "/home/u/.local/state/kv3loader"},
        {"", "/home/u", "/home/u/.local/state/kv3loader"},
        {nullptr, "/", "/.local/state/kv3loader"},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        if (c.xdg) setenv("XDG_STATE_HOME", c.xdg, 1); else unsetenv("XDG_STATE_HOME");
        if (c.home) setenv("HOME", c.home, 1); else unsetenv("HOME");
        EXPECT_EQ(user_state_dir(), c.want) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
        // With no state folder the log folder must be empty as well, not "/logs" at the root.
        EXPECT_EQ(user_log_dir(), std::string(c.want).empty() ? "" : std::string(c.want) + "/logs");
    }
}

TEST(UserDirs, MakeDirsCreatesEveryParentAndRefusesAFile) {
    char tmpl[] = "/tmp/kv3_dirs_XXXXXX";
    // mkdtemp writes the name it made over the X's, so the template is a writable array and top is
    // copied from it only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string top = tmpl;
    const std::string deep = top + "/a/b/c";
    EXPECT_TRUE(make_dirs(deep));
    struct stat st{};
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(make_dirs(deep));  // already there
    const std::string file = top + "/f";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_FALSE(make_dirs(file));
    EXPECT_FALSE(make_dirs(file + "/under"));
    EXPECT_FALSE(make_dirs(""));
    std::string cmd = "rm -rf '" + top + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// Folders made are 0700 whatever the umask; one open to others is closed to
// them, its owner's bits kept, and one closed already is left alone.
TEST(UserDirs, FoldersAreClosedToOthers) {
    char tmpl[] = "/tmp/kv3_dirs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string top = tmpl;
    const mode_t saved = umask(0);
    // Mask 0277 takes away the owner's write bit too: a plain mkdir with 0700 would give 0500, and
    // an ordinary user could then make no folder inside it.
    for (const mode_t mask : {mode_t{0}, mode_t{0277}}) {
        umask(mask);
        const std::string deep = top + "/m" + std::to_string(mask) + "/a";
        EXPECT_TRUE(make_dirs(deep));
        for (const std::string& d : {deep, deep.substr(0, deep.rfind('/'))}) {
            struct stat st{};
            ASSERT_EQ(stat(d.c_str(), &st), 0);
            // 07777 takes in the set-id and sticky bits as well.
            EXPECT_EQ(st.st_mode & 07777, 0700u) << d << " under umask " << mask;
        }
    }
    umask(saved);
    const std::string open = top + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask, so chmod sets exactly 0755.
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    // The results differ by what was done: 1 when the mode was changed, 0 when there was nothing
    // to close, -1 when the folder does not exist.
    EXPECT_EQ(close_to_others(open), 1);
    struct stat st{};
    ASSERT_EQ(stat(open.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(close_to_others(open), 0);
    EXPECT_EQ(close_to_others(top + "/none"), -1);
    std::string cmd = "rm -rf '" + top + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}
