#include "base/safe_file.h"

#include <cerrno>
#include <cstring>

#include "base/safe_file_side.h"
#include "base/signals.h"

namespace kv3 {

namespace {

// The temporary files are attempted under this many names before the folder is
// given up on: a clash of 64 random bits means something else is wrong.
constexpr int TEMP_ATTEMPTS = 8;

}  // namespace

PendingFile::~PendingFile() {
    discard();
}

bool PendingFile::open(const std::string& target, std::string& why) {
    discard();
    folder_ = folder_of(target);
    int err = 0;
    for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
        const std::string name = safe_file_side::temp_name(target);
        fd_ = safe_file_side::create_new(name, err);
        if (fd_ >= 0) {
            temp_ = name;
            set_unfinished_file(temp_.c_str());
            synced_ = false;
            return true;
        }
        if (err != EEXIST) break;
    }
    why = std::strerror(err);
    return false;
}

bool write_whole_file(const std::string& path, const std::string& text, bool replace, std::string& why) {
    PendingFile file;
    if (!file.open(path, why) || !file.write(text, why)) return false;
    switch (file.commit(path, replace, why)) {
    case PendingFile::Placed::Yes: return true;
    case PendingFile::Placed::Exists: why = std::strerror(EEXIST); return false;
    case PendingFile::Placed::Failed: return false;
    }
    return false;
}

}  // namespace kv3
