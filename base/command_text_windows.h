// The rules of base/command_text's Win32 side, kept free of Windows calls so
// that they are tested on every platform (tests/base/command_text_windows_test).
//
// The advice is typed into cmd.exe or PowerShell, and the line must run in both:
// - a word of letters, digits and _ . : \ / = + - ~ (not leading) needs no
//   quotes in either; PowerShell's typographic quotes (‘ ’ ‚ ‛ “ ” „) are
//   quote characters to it, never bare;
// - any other word goes in double quotes, which both shells strip and pass on
//   as one argument (the program's own parser then takes it whole), unless it
//   holds " % $ ` ! “ ” or „, which one of the two shells would expand or end
//   the quotes at, or ends in a backslash, which would escape the closing
//   quote;
// - the program itself must stand bare: PowerShell takes a quoted first word
//   for a string, not a command. A program path that needs quotes is given by
//   its short (8.3) name where the file system has one.
// Where no line runs in both, the command is given twice: the cmd.exe line,
// then the PowerShell line (& and single quotes, in which nothing expands;
// each single quote of any kind doubled). cmd.exe expands %NAME% inside
// double quotes too, and a typed line cannot keep it from that: a command
// with a % in it is given for PowerShell only, followed by POWERSHELL_ONLY.
#pragma once
#include <string>
#include <vector>

namespace kv3 {

// The line after a command that cmd.exe cannot take.
constexpr const char* POWERSHELL_ONLY = "(in PowerShell: cmd.exe would take the % in it for a variable)";

// program_short: the program's short (8.3) path, empty where there is none.
std::string windows_command_text(const std::string& program, const std::string& program_short,
                                 const std::vector<std::string>& args);

// Words for a part of a command, as windows_command_text gives them where one
// line runs in both shells; a word no such line can hold goes in
// PowerShell's single quotes.
std::string windows_command_words(const std::vector<std::string>& words);

}  // namespace kv3
