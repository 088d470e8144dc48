// The POSIX side of base/command_text: a POSIX shell's quoting.
#include "base/command_text.h"

#include <cctype>

namespace kv3 {

namespace {

// A word for a shell command line: as it is when it needs no quoting.
std::string shell_word(const std::string& s) {
    bool plain = !s.empty();
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string("_./:=@%+,-").find(c) != std::string::npos))
            plain = false;
    if (plain) return s;
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

std::string command_text(const std::string& program, const std::vector<std::string>& args) {
    const std::string words = command_words(args);
    return words.empty() ? shell_word(program) : shell_word(program) + " " + words;
}

std::string command_words(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + shell_word(w);
    return text;
}

}  // namespace kv3
