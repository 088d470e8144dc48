// The run: start-up, the numbered states and the end report.
#pragma once

namespace kv3 {

// 1 when the file can be opened for reading (opened and closed at once), else 0.
int testfile(const char* path);

// The whole run; returns the exit status of an orderly end. Stops throw RunEnd.
int run(int argc, char** argv);

}  // namespace kv3
