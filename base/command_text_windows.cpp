#include "base/command_text_windows.h"

#include <cctype>

namespace kv3 {

namespace {

// PowerShell takes the typographic quotes as quote characters too: the
// single ones (U+2018 to U+201B) as ', the double ones (U+201C to U+201E)
// as ". In UTF-8 each is E2 80 followed by 98 to 9E.
constexpr unsigned char TYPO_LEAD0 = 0xE2, TYPO_LEAD1 = 0x80;
constexpr unsigned char TYPO_SINGLE_FIRST = 0x98, TYPO_SINGLE_LAST = 0x9B;
constexpr unsigned char TYPO_DOUBLE_FIRST = 0x9C, TYPO_DOUBLE_LAST = 0x9E;

// The length of the typographic quote at s[i] (3), 0 where there is none;
// double tells which kind it is.
size_t typographic_quote(const std::string& s, size_t i, bool& double_kind) {
    if (i + 2 >= s.size() || static_cast<unsigned char>(s[i]) != TYPO_LEAD0 ||
        static_cast<unsigned char>(s[i + 1]) != TYPO_LEAD1)
        return 0;
    const unsigned char c = static_cast<unsigned char>(s[i + 2]);
    if (c < TYPO_SINGLE_FIRST || c > TYPO_DOUBLE_LAST) return 0;
    double_kind = c >= TYPO_DOUBLE_FIRST;
    return 3;
}

bool has_typographic_quote(const std::string& s, bool double_only) {
    for (size_t i = 0; i < s.size(); ++i) {
        bool double_kind = false;
        if (typographic_quote(s, i, double_kind) && (double_kind || !double_only)) return true;
    }
    return false;
}

bool plain(const std::string& s) {
    if (s.empty() || s[0] == '~') return false;  // a leading ~ is PowerShell's home folder
    for (unsigned char c : s)
        if (!(c >= 0x80 || std::isalnum(c) || std::string("_.:\\/=+-~").find(static_cast<char>(c)) != std::string::npos))
            return false;
    return !has_typographic_quote(s, false);
}

// cmd.exe expands %NAME% even inside double quotes, and no quoting of a
// typed line keeps it from doing so: such a word has no cmd.exe line.
bool cmd_takes(const std::string& s) {
    return s.find('%') == std::string::npos;
}

// A trailing backslash is left out too: PowerShell hands a quoted value on
// in quotes of its own, where it would escape the closing one. A double
// typographic quote would end PowerShell's double quotes.
bool quotable(const std::string& s) {
    return s.find_first_of("\"%$`!") == std::string::npos && s.back() != '\\' && !has_typographic_quote(s, true);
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
    for (size_t i = 0; i < s.size(); ++i) {
        bool double_kind = false;
        if (const size_t n = typographic_quote(s, i, double_kind); n && !double_kind) {
            // Any of PowerShell's single quotes, doubled, stands for itself.
            q += s.substr(i, n) + s.substr(i, n);
            i += n - 1;
        } else {
            q += s[i] == '\'' ? std::string("''") : std::string(1, s[i]);
        }
    }
    if (s.find(' ') != std::string::npos)
        for (size_t k = s.size(); k > 0 && s[k - 1] == '\\'; --k) q += '\\';
    return q + "'";
}

}  // namespace

std::string windows_command_words(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words)
        text += (text.empty() ? "" : " ") + (plain(w) ? w : quotable(w) ? double_quoted(w) : single_quoted(w));
    return text;
}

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
    bool for_cmd = cmd_takes(program);
    std::string cmd = double_quoted(program), ps = "& " + single_quoted(program);
    for (const std::string& a : args) {
        for_cmd = for_cmd && cmd_takes(a);
        cmd += " " + (plain(a) ? a : double_quoted(a));
        ps += " " + (plain(a) ? a : single_quoted(a));
    }
    if (!for_cmd) return ps + "\n  " + POWERSHELL_ONLY;
    return cmd + "\n  (in PowerShell: " + ps + ")";
}

}  // namespace kv3
