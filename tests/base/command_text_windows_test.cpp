// The command lines the Windows loader prints, against the rules by which
// cmd.exe and PowerShell hand them on and the C runtime splits them into the
// program's arguments. PowerShell cannot be run here (Wine's powershell.exe
// is a stub), so its rules are a model, as its documentation gives them for a
// native program: a bare word as it is, a "double-quoted" one with $ and `
// expanded (none get through), a 'single-quoted' one literally ('' for '),
// the typographic quotes taken as quotes of their kind (‘ ’ ‚ ‛ as ', “ ” „
// as "), and each value handed on in double quotes where it holds a space
// (the Windows PowerShell 5.1 way). cmd.exe expands %NAME% anywhere, inside
// double quotes too, and hands the line on; the same line is run in cmd.exe
// under Wine by the Windows loader's own tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/command_text_windows.h"

using kv3::windows_command_text;

namespace {

using Words = std::vector<std::string>;

// The C runtime's split of a command line into arguments.
Words crt_split(const std::string& line) {
    Words words;
    std::string w;
    bool in_word = false, quoted = false;
    for (size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (c == '\\') {
            size_t n = 0;
            while (i < line.size() && line[i] == '\\') ++n, ++i;
            if (i < line.size() && line[i] == '"') {
                w.append(n / 2, '\\');
                if (n % 2) {
                    w += '"';
                    ++i;
                }
            } else {
                w.append(n, '\\');
            }
            in_word = true;
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (in_word) words.push_back(w);
            w.clear();
            in_word = false;
        } else {
            w += c;
            in_word = true;
        }
        ++i;
    }
    if (in_word) words.push_back(w);
    return words;
}

// cmd.exe's expansion of %NAME% (any name may be set: OS, USERNAME, ...).
std::string through_cmd_expansion(const std::string& line) {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        const size_t end = line[i] == '%' ? line.find('%', i + 1) : std::string::npos;
        if (end != std::string::npos && end > i + 1) {
            out += "<expanded>";
            i = end;
        } else {
            out += line[i];
        }
    }
    return out;
}

// The quote at line[i] for PowerShell: '\'' or '"' for its kind (the
// typographic ones too), with its length in bytes; 0 for none.
char ps_quote(const std::string& line, size_t i, size_t& len) {
    len = 1;
    if (line[i] == '\'' || line[i] == '"') return line[i];
    if (i + 2 < line.size() && line.compare(i, 2, "\xE2\x80") == 0) {
        const unsigned char c = static_cast<unsigned char>(line[i + 2]);
        len = 3;
        if (c >= 0x98 && c <= 0x9B) return '\'';
        if (c >= 0x9C && c <= 0x9E) return '"';
    }
    return 0;
}

// PowerShell's tokens of a line (bare, "double", 'single'), as values.
Words powershell_values(const std::string& line, bool& call_operator) {
    Words values;
    size_t i = 0;
    call_operator = false;
    size_t len = 0, next_len = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        std::string v;
        const char opened = ps_quote(line, i, len);
        if (opened == '\'') {
            for (i += len; i < line.size();) {
                if (ps_quote(line, i, len) == '\'' && i + len < line.size() &&
                    ps_quote(line, i + len, next_len) == '\'') {
                    v += line.substr(i + len, next_len);  // two single quotes stand for one
                    i += len + next_len;
                } else if (ps_quote(line, i, len) == '\'') {
                    i += len;
                    break;
                } else {
                    v += line[i++];
                }
            }
        } else if (opened == '"') {
            for (i += len; i < line.size() && ps_quote(line, i, len) != '"'; ++i) {
                if (line[i] == '$' || line[i] == '`') v += "<expanded>";
                v += line[i];
            }
            i += len;
        } else {
            while (i < line.size() && line[i] != ' ') {
                // A quote inside a bare word starts a string there.
                if (ps_quote(line, i, len)) v += "<string>";
                v += line[i++];
            }
            if (values.empty() && v == "&") {
                call_operator = true;
                continue;
            }
        }
        values.push_back(v);
    }
    return values;
}

// What the program gets when the line is typed into PowerShell.
Words through_powershell(const std::string& line) {
    bool call = false;
    const Words values = powershell_values(line, call);
    if (values.empty()) return {};
    std::string handed = values[0];
    for (size_t k = 1; k < values.size(); ++k)
        handed += " " + (values[k].find(' ') != std::string::npos ? "\"" + values[k] + "\"" : values[k]);
    Words words = crt_split(handed);
    if (!words.empty()) words[0] = values[0];
    return words;
}

// The two lines of a command given twice, or the one line twice; cmd is
// empty where the command is given for PowerShell only.
void lines_of(const std::string& text, std::string& cmd, std::string& ps) {
    const size_t nl = text.find('\n');
    cmd = text.substr(0, nl);
    ps = cmd;
    if (nl == std::string::npos) return;
    if (text.substr(nl + 1) == std::string("  ") + kv3::POWERSHELL_ONLY) {
        cmd.clear();
        return;
    }
    const std::string lead = "  (in PowerShell: ";
    ASSERT_EQ(text.compare(nl + 1, lead.size(), lead), 0) << text;
    ASSERT_EQ(text.back(), ')') << text;
    ps = text.substr(nl + 1 + lead.size(), text.size() - nl - 1 - lead.size() - 1);
}

}  // namespace

TEST(WindowsCommandText, EveryWordReachesTheProgramWholeFromCmdAndPowerShell) {
    const std::string program = "C:\\kv3\\kv3loader.exe";
    const Words table = {
        "--recover",
        "C:\\Users\\Anna\\AppData\\Local\\kv3loader\\kv3-backup-20270101-120000.s19",
        "C:\\Users\\Anna Berg\\Documents\\fw 2.s19",  // spaces
        "COM7",
        "\\\\.\\COM12",
        "C:\\tuning (old)\\kv3.s19",  // PowerShell would run (old) bare
        "C:\\R&D\\kv3.s19",           // cmd would split at & bare
        "C:\\O'Neil\\kv3.s19",        // an apostrophe
        "C:\\100%\\kv3.s19",          // one % alone: a second one in the line would close it
        "C:\\tune\\50%OS%\\kv3.s19",    // cmd expands %...% even in quotes
        "C:\\Users\\Ann\u2019s\\kv3.s19",  // PowerShell's typographic single quotes
        "C:\\\u2018x\u2019 \u201Ay\u201B\\kv3.s19",
        "C:\\\u201Cfw\u201D\\kv3.s19",    // and its double ones
        "C:\\\u201Ea b\u201C\\kv3.s19",
        "C:\\$HOME\\kv3.s19",         // PowerShell expands $ in double quotes
        "C:\\a b\\",                  // a trailing backslash
        "C:\\Mäster\\kv3.s19",        // not ASCII
    };
    for (const std::string& word : table) {
        const Words args = {"-f", word, "-c", "COM7"};
        std::string cmd, ps;
        lines_of(windows_command_text(program, "", args), cmd, ps);
        // No cmd.exe line for a word with a %: none would reach the program whole.
        EXPECT_EQ(cmd.empty(), word.find('%') != std::string::npos) << word << ": " << ps;
        if (!cmd.empty()) {
            const Words from_cmd = crt_split(through_cmd_expansion(cmd));
            ASSERT_EQ(from_cmd.size(), 5u) << "cmd.exe: " << cmd;
            EXPECT_EQ(from_cmd[0], program) << cmd;
            EXPECT_EQ(from_cmd[2], word) << "cmd.exe: " << cmd;
        }
        const Words from_ps = through_powershell(ps);
        ASSERT_EQ(from_ps.size(), 5u) << "PowerShell: " << ps;
        EXPECT_EQ(from_ps[2], word) << "PowerShell: " << ps;
        // One line for both wherever one exists: only words cmd.exe or
        // PowerShell would change inside double quotes need two.
        const bool two_lines = ps != cmd;
        const bool needs_two = word.find_first_of("%$\"`!") != std::string::npos ||
                               word.find("\u201C") != std::string::npos || word.find("\u201D") != std::string::npos ||
                               word.find("\u201E") != std::string::npos ||
                               (!word.empty() && word.back() == '\\' && word.find(' ') != std::string::npos);
        EXPECT_EQ(two_lines, needs_two) << word << ": " << cmd;
    }
}

TEST(WindowsCommandText, TheProgramStandsBareOrTheCommandIsGivenForEachShell) {
    // A plain path, and one with spaces whose short name stands in for it.
    EXPECT_EQ(windows_command_text("C:\\kv3\\kv3loader.exe", "", {"-q", "C:\\a b\\fw.s19"}),
              "C:\\kv3\\kv3loader.exe -q \"C:\\a b\\fw.s19\"");
    EXPECT_EQ(windows_command_text("C:\\Program Files\\kv3\\kv3loader.exe", "C:\\PROGRA~1\\kv3\\KV3LOA~1.EXE", {"-q"}),
              "C:\\PROGRA~1\\kv3\\KV3LOA~1.EXE -q");
    // No short name: PowerShell needs its call operator, cmd.exe must not have it.
    EXPECT_EQ(windows_command_text("C:\\Program Files\\kv3\\kv3loader.exe", "", {"-c", "COM3"}),
              "\"C:\\Program Files\\kv3\\kv3loader.exe\" -c COM3\n"
              "  (in PowerShell: & 'C:\\Program Files\\kv3\\kv3loader.exe' -c COM3)");
    // A % has no cmd.exe line: the command is for PowerShell, and says so.
    EXPECT_EQ(windows_command_text("C:\\kv3\\kv3loader.exe", "", {"-f", "C:\\tune\\50%OS%\\kv3.s19"}),
              "& 'C:\\kv3\\kv3loader.exe' -f 'C:\\tune\\50%OS%\\kv3.s19'\n"
              "  (in PowerShell: cmd.exe would take the % in it for a variable)");
    // A part of a command (the state folder for --backup-dir): quoted as the
    // arguments of a line that runs in both shells.
    EXPECT_EQ(kv3::windows_command_words({"--backup-dir", "C:\\Users\\Ann Berg\\AppData\\Local\\kv3loader"}),
              "--backup-dir \"C:\\Users\\Ann Berg\\AppData\\Local\\kv3loader\"");
    EXPECT_EQ(kv3::windows_command_words({"--backup-dir", "C:\\Users\\Ann\\kv3"}), "--backup-dir C:\\Users\\Ann\\kv3");
    // Found through PATH, as typed.
    EXPECT_EQ(windows_command_text("kv3loader", "", {"--recover", "C:\\b.s19"}), "kv3loader --recover C:\\b.s19");
}
