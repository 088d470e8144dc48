#include "base/command_text_windows.h"

#include <cctype>

namespace kv3 {

namespace {

bool plain(const std::string& s) {
    if (s.empty() || s[0] == '~') return false;  // a leading ~ is PowerShell's home folder
    for (unsigned char c : s)
        if (!(c >= 0x80 || std::isalnum(c) || std::string("_.:\\/=+-~").find(static_cast<char>(c)) != std::string::npos))
            return false;
    return true;
}

// A trailing backslash is left out too: PowerShell hands a quoted value on
// in quotes of its own, where it would escape the closing one.
bool quotable(const std::string& s) {
    return s.find_first_of("\"%$`!") == std::string::npos && s.back() != '\\';
}

// In double quotes, for the C runtime's parser: backslashes right before the
// closing quote are doubled, or they would escape it.
std::string double_quoted(const std::string& s) {
    size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\\') ++trailing;
    return "\"" + s + std::string(trailing, '\\') + "\"";
}

// In single quotes for PowerShell, where nothing expands. Windows
// PowerShell hands a value with a space on in double quotes of its own
// without escaping it: backslashes at its end are doubled for the C
// runtime's parser, as in double_quoted.
std::string single_quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    if (s.find(' ') != std::string::npos)
        for (size_t k = s.size(); k > 0 && s[k - 1] == '\\'; --k) q += '\\';
    return q + "'";
}

}  // namespace

std::string windows_command_text(const std::string& program, const std::string& program_short,
                                 const std::vector<std::string>& args) {
    const std::string bare = plain(program) ? program : program_short;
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
