// The POSIX side of base/user_dirs: the XDG base-directory rules.
#include "base/user_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kv3 {

namespace {

// Unset, empty and relative values all come back empty. Trailing slashes go, so "/home/a//" gives
// "/home/a", but "/" alone stays.
std::string absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return {};
    std::string s(value);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::string user_state_dir() {
    // A relative XDG_STATE_HOME is to be ignored, as the base-directory rules say.
    const std::string xdg = absolute_env("XDG_STATE_HOME");
    if (!xdg.empty()) return xdg + "/kv3loader";
    const std::string home = absolute_env("HOME");
    if (home.empty()) return {};
    // A HOME of "/" is dropped here, so that the path does not begin with two slashes.
    return (home == "/" ? std::string() : home) + "/.local/state/kv3loader";
}

const char* user_state_dir_missing() { return "HOME is not set"; }

std::string user_log_dir() {
    const std::string state = user_state_dir();
    return state.empty() ? state : state + "/logs";
}

// Works up to the nearest parent that exists, then creates folders on the way back down. A path
// that exists but is no folder gives false.
bool make_dirs(const std::string& dir) {
    if (dir.empty()) return false;
    struct stat st{};
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const std::string::size_type slash = dir.find_last_of('/');
    // A slash at position 0 is the root, which ends the climb, as does a relative name without a
    // slash.
    if (slash != std::string::npos && slash > 0 && !make_dirs(dir.substr(0, slash))) return false;
    if (mkdir(dir.c_str(), 0700) == 0) {
        // The umask may have taken bits the owner needs.
        if (chmod(dir.c_str(), 0700) != 0) return false;
    } else if (errno != EEXIST) {
        return false;
    }
    // Looked at again because EEXIST may mean that something else made the name meanwhile, perhaps
    // as a plain file.
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int close_to_others(const std::string& dir) {
    struct stat st{};
    if (stat(dir.c_str(), &st) != 0) return -1;
    if ((st.st_mode & 077) == 0) return 0;
    // Tested before chmod because root could change another user's folder.
    if (st.st_uid != geteuid()) {
        errno = EPERM;
        return -1;
    }
    // Mode 0755 becomes 0700; the mask also keeps the set-id and sticky bits.
    return chmod(dir.c_str(), st.st_mode & 07700) == 0 ? 1 : -1;
}

}  // namespace kv3
