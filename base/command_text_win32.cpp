// The Win32 side of base/command_text. The advice is typed into cmd.exe or
// PowerShell, and the line must run in both:
// - a word of letters, digits and _ . : \ / = + - ~ needs no quotes in either;
// - any other word goes in double quotes, which both shells strip and pass on
//   as one argument (the program's own parser then takes it whole; backslashes
//   before a closing quote are doubled for it), unless it holds " % $ ` or !,
//   which one of the two shells would expand or end the quotes at;
// - the program itself must stand bare: PowerShell takes a quoted first word
//   for a string, not a command. A program path that needs quotes is given by
//   its short (8.3) name where the file system has one.
// Where no line runs in both, the command is given twice: the cmd.exe line,
// then the PowerShell line (& and single quotes, in which nothing expands).
#include "base/command_text.h"

#include <windows.h>

#include <cctype>
#include <vector>

#include "base/utf8_win32.h"

namespace kv3 {

namespace {

bool plain(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!(c >= 0x80 || std::isalnum(c) || std::string("_.:\\/=+-~").find(static_cast<char>(c)) != std::string::npos))
            return false;
    // A leading - is an option; a leading ~ would be PowerShell's home folder.
    return s[0] != '~';
}

bool quotable(const std::string& s) {
    return s.find_first_of("\"%$`!") == std::string::npos;
}

// In double quotes, for the C runtime's parser: backslashes right before the
// closing quote are doubled, or they would escape it.
std::string double_quoted(const std::string& s) {
    size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\\') ++trailing;
    return "\"" + s + std::string(trailing, '\\') + "\"";
}

std::string single_quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
}

std::string short_name(const std::string& path) {
    const std::wstring w = wide(path);
    const DWORD n = GetShortPathNameW(w.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::vector<wchar_t> buf(n + 1);
    const DWORD got = GetShortPathNameW(w.c_str(), buf.data(), n + 1);
    if (got == 0 || got > n) return {};
    return utf8(std::wstring(buf.data(), got));
}

}  // namespace

std::string command_text(const std::string& program, const std::vector<std::string>& args) {
    std::string bare = plain(program) ? program : short_name(program);
    bool both = plain(bare);
    std::string tail;
    for (const std::string& a : args) {
        if (plain(a))
            tail += " " + a;
        else if (quotable(a))
            tail += " " + double_quoted(a);
        else
            both = false;
    }
    if (both) return bare + tail;
    // One line for each shell.
    std::string cmd = double_quoted(program), ps = "& " + single_quoted(program);
    for (const std::string& a : args) {
        cmd += " " + (plain(a) ? a : double_quoted(a));
        ps += " " + (plain(a) ? a : single_quoted(a));
    }
    return cmd + "\n  (in PowerShell: " + ps + ")";
}

}  // namespace kv3
