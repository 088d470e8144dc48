// What the loader asks of the file system beyond reading and writing a
// stream: one side of the platform seam (files_posix.cpp, files_win32.cpp).
// Paths are UTF-8 here; the Win32 side makes them wide at its calls.
#pragma once
#include <cstdio>
#include <ctime>
#include <string>

namespace kv3 {

// The folder the process runs in; empty with errno set when it cannot be named.
std::string current_folder();

// 0 when the loader may create files in folder, else why not (an errno value).
int folder_writable(const std::string& folder);

// 1 a folder, 0 something else, -1 nothing there (errno says why).
int is_folder(const std::string& path);

// The absolute path of path with every link resolved; path itself when it
// cannot be resolved (it does not exist).
std::string full_path(const std::string& path);

// The absolute path of path, for a file that may not exist yet (what --read
// writes): full_path where it exists, else its folder's full path with its
// name; path itself when neither can be resolved.
std::string absolute_file_path(const std::string& path);

// True when a and b name one file: where both exist, the same file by its
// identity (POSIX: st_dev and st_ino, so a hard link or a link to it counts;
// Windows: its volume and file index); else the same absolute path, for a
// file that is not there yet.
bool same_file(const std::string& a, const std::string& b);

// True when path names a file by a folder (a separator in it), rather than
// a program found through PATH.
bool names_a_folder(const std::string& path);

// name in folder ("folder/name", on Windows "folder\\name"); name alone when
// folder is empty.
std::string in_folder(const std::string& folder, const std::string& name);

// The local time of t.
std::tm local_time(std::time_t t);

// This process's number, for names that must differ from another run's.
long process_id();

// A descriptor for reading path that does not wait on a FIFO (POSIX); -1
// with errno when it does not open. reads_wait(fd) makes its reads block.
int open_for_reading(const char* path);
void reads_wait(int fd);

// "a directory", "a FIFO", ... for a file that is no regular file (st_mode).
const char* file_kind_name(unsigned mode);

}  // namespace kv3
