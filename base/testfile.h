// The file-open test used before a file is read.
#pragma once

namespace kv3 {

// 1 when the file can be opened for reading (opened and closed at once), else 0.
int testfile(const char* path);

}  // namespace kv3
