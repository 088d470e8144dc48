// The command line of an unattended run.
#pragma once

namespace kv3 {

// Treats every option of an unattended run, left to right. Ends the process
// (status 0) on -h and (status 1) on an unusable option.
void parse_args(int argc, char** argv);

// --help or --version anywhere on the command line: answered at once, before
// the banner, and the process ends with status 0. Returns otherwise.
void answer_info_options(int argc, char** argv);

// The long help (--help) on standard output: every option, the exit statuses.
void long_help(const char* program);

// The usage text on standard error, argv[0] as the program name.
void usage(char** argv);

}  // namespace kv3
