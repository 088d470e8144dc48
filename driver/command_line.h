// The command line of an unattended run.
#pragma once
#include <string>

namespace kv3 {

// A run never writes over a file it reads. Empty when the log (--log FILE)
// is none of the files this run reads (the firmware file, the backup of
// --recover or --restore) nor the file --read writes; else why the run is
// refused, naming the file. Compared by the files' identity, so a hard link
// or another spelling of the name counts. (The settings backup a run writes
// never replaces a file that is there, the log included.)
std::string log_clash();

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
