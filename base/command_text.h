// A command as a person types it into the platform's shell, so that it runs
// exactly as printed: one side of the platform seam.
// command_text_posix.cpp: a POSIX shell's quoting.
// command_text_win32.cpp: a line that cmd.exe and PowerShell both run as it
// stands, or, where no such line exists, one line for each.
#pragma once
#include <string>
#include <vector>

namespace kv3 {

// program, then args, each quoted where it must be.
std::string command_text(const std::string& program, const std::vector<std::string>& args);

// Words for a part of a command (an option and its value, to be added to
// one), each quoted as command_text quotes its arguments.
std::string command_words(const std::vector<std::string>& words);

}  // namespace kv3
