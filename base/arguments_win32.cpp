// The Win32 side of base/arguments: main's argv is in the ANSI code page,
// where a name outside it is lost; the wide command line holds it whole.
#include "base/arguments.h"

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "base/utf8_win32.h"

namespace kv3 {

char** utf8_arguments(int& argc, char** argv) {
    // What the loader prints is UTF-8 too.
    SetConsoleOutputCP(CP_UTF8);
    int n = 0;
    wchar_t** wide_args = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide_args || n <= 0) return argv;
    static std::vector<std::string> kept;
    static std::vector<char*> pointers;
    kept.clear();
    for (int i = 0; i < n; ++i) kept.push_back(utf8(wide_args[i]));
    LocalFree(wide_args);
    pointers.clear();
    for (std::string& s : kept) pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
    argc = n;
    return pointers.data();
}

}  // namespace kv3
