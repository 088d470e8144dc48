// One unit per state file: two kv3sim processes saving into the same file
// would each overwrite what the other's loader wrote. The lock is taken on
// FILE.lock (the state file itself is replaced by a rename at every save) and
// removed at exit.
#pragma once
#include <string>

namespace kv3sim {

class StateLock {
public:
    StateLock() = default;
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    // False, with the reason in error, when another process holds the file.
    bool take(const std::string& state_path, std::string& error);

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace kv3sim
