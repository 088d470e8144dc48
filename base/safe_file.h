// Files the loader leaves behind (settings backups, --read files, run logs),
// created so that nothing planted in their folder can redirect them and so
// that a file under its final name is always whole.
//
// Every temporary file is created new under a name nobody can guess (never
// through an existing file or symbolic link), and every rename that makes a
// file whole is followed by a sync of its folder, so that after a power cut
// the name is there with all its bytes, or not at all.
#pragma once
#include <cstdio>
#include <string>

namespace kv3 {

// A file written under a temporary name beside its target and put under the
// target's name only once whole. Discarded (the temporary file removed) when
// it goes out of scope uncommitted.
class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates the temporary file in the folder of target (which need not
    // exist yet). False with the reason in why.
    bool open(const std::string& target, std::string& why);
    bool write(const std::string& text, std::string& why);

    enum class Placed { Yes, Exists, Failed };
    // Syncs the bytes (the first time), puts the file under name (a path in
    // the same folder as the target given to open) and syncs the folder.
    // replace false: never over an existing file; Exists then, and the
    // temporary file stays for a commit under another name. Failed: why says
    // why, and the temporary file is gone. Signals wait until it is done.
    Placed commit(const std::string& name, bool replace, std::string& why);

    // Removes the temporary file, if there still is one.
    void discard();

private:
    std::string temp_;
    std::string folder_;
    int fd_ = -1;
    bool synced_ = false;
};

// Writes text into path in one step: after a crash path holds the whole text
// or what it held before (replace) / nothing (not replace: never over an
// existing file, "File exists" then). False with the reason in why.
bool write_whole_file(const std::string& path, const std::string& text, bool replace, std::string& why);

// Opens path for writing as a stream: created new, never through a symbolic
// link; replace allows an existing regular file, which is emptied. POSIX:
// mode 0600 whatever the umask, a file replaced too. nullptr with the reason
// in why.
std::FILE* open_new_stream(const std::string& path, bool replace, std::string& why);

// The folder of path ("." when it names none), by the platform's separators
// (on Windows '\\' and '/'). Each side defines it.
std::string folder_of(const std::string& path);

// Syncs the folder of path, so that a name made in it lasts. False with why.
bool sync_folder_of(const std::string& path, std::string& why);

}  // namespace kv3
