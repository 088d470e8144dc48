// The rules of base/command_text's Win32 side, kept free of Windows calls so
// that they are tested on every platform (tests/base/command_text_windows_test).
//
// The advice is typed into cmd.exe or PowerShell, and the line must run in both:
// - a word of letters, digits and _ . : \ / = + - ~ (not leading) needs no
//   quotes in either;
// - any other word goes in double quotes, which both shells strip and pass on
//   as one argument (the program's own parser then takes it whole), unless it
//   holds " % $ ` or !, which one of the two shells would expand or end the
//   quotes at, or ends in a backslash, which would escape the closing quote;
// - the program itself must stand bare: PowerShell takes a quoted first word
//   for a string, not a command. A program path that needs quotes is given by
//   its short (8.3) name where the file system has one.
// Where no line runs in both, the command is given twice: the cmd.exe line,
// then the PowerShell line (& and single quotes, in which nothing expands).
#pragma once
#include <string>
#include <vector>

namespace kv3 {

// program_short: the program's short (8.3) path, empty where there is none.
std::string windows_command_text(const std::string& program, const std::string& program_short,
                                 const std::vector<std::string>& args);

}  // namespace kv3
