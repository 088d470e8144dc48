#include "base/safe_file.h"

#include <cerrno>
#include <cstring>

namespace kv3 {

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
