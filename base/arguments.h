// The command line as UTF-8, as every path inside the loader is: one side of
// the platform seam (arguments_posix.cpp: argv as it is; arguments_win32.cpp:
// the wide command line Windows keeps, made UTF-8, and UTF-8 output on the
// console).
#pragma once

namespace kv3 {

// argv for main to use from here on; argc may change with it. The strings
// live as long as the process.
char** utf8_arguments(int& argc, char** argv);

}  // namespace kv3
