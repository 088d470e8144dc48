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

// Creates `dir` and every missing parent (mode 0700 for the new ones);
// true when it exists as a folder afterwards.
bool make_dirs(const std::string& dir);

}  // namespace kv3
