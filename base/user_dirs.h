// The per-user folders the loader writes to when nothing else is named: the
// state folder for settings backups that the current folder cannot take, and
// for the logs of every run.
#pragma once

#include <string>

namespace kv3 {

// POSIX: "$XDG_STATE_HOME/kv3loader" when XDG_STATE_HOME is an absolute path, else
// "$HOME/.local/state/kv3loader"; empty when neither can be had (no HOME).
// Windows: "%LOCALAPPDATA%\kv3loader". Nothing is created.
std::string user_state_dir();

// What is missing when user_state_dir() is empty: "HOME is not set" here,
// "LOCALAPPDATA is not set" on Windows.
const char* user_state_dir_missing();

// user_state_dir() + "/logs" ("\logs" on Windows) (empty when the state folder is unknown).
std::string user_log_dir();

// Creates `dir` and every missing parent (mode 0700 for the new ones,
// whatever the umask); true when it exists as a folder afterwards.
bool make_dirs(const std::string& dir);

// A folder open to others (any group or other permission bit) is closed to
// them, its owner's bits kept: 1 when it was, 0 when it was closed already,
// -1 with errno where it cannot be (another user's folder: EPERM). Windows:
// 0 (its folders under %LOCALAPPDATA% inherit the user's own access).
int close_to_others(const std::string& dir);

}  // namespace kv3
