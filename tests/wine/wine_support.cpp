#include "wine/wine_support.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "support/sim_process.h"

namespace kv3test {

namespace {

const std::string& scratch() {
    static TempDir dir;
    return dir.path();
}

// Every Windows program this test program starts runs with a %LOCALAPPDATA%
// of its own (kv3envrun sets it: Wine takes it from the prefix's one user
// profile, whatever the environment says), so that the loader's state folder
// (backups the start folder cannot take, logs, the records of unfinished
// runs) is this test's alone and no record of a test beside it fits its unit.
const std::string& local_app_data() {
    static TempDir dir;
    return dir.path();
}

// The command line every Wine program of this test program starts with.
std::vector<std::string> wine_env() {
    return {"WINEPREFIX=" + wine_prefix(), "WINEDEBUG=-all", "wine", KV3_WINDOWS_ENVRUN_PATH,
            "LOCALAPPDATA=" + windows_path(local_app_data())};
}

}  // namespace

ProcessResult run_under_wine(const std::vector<std::string>& command, int timeout_s) {
    std::vector<std::string> all = wine_env();
    all.insert(all.end(), command.begin(), command.end());
    ProcessResult r = run_process("/usr/bin/env", all, "", timeout_s, scratch());
    r.out = unix_text(r.out);
    r.err = unix_text(r.err);
    return r;
}

std::string wine_prefix() {
    return KV3_WINE_PREFIX;
}

std::string windows_loader() {
    return KV3_WINDOWS_LOADER_PATH;
}

std::string windows_port_probe() {
    return KV3_WINDOWS_PROBE_PATH;
}

std::string windows_path(const std::string& unix_path) {
    std::string p = "Z:" + unix_path;
    for (char& c : p)
        if (c == '/') c = '\\';
    return p;
}

std::string unix_text(const std::string& text) {
    std::string t;
    t.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) t += text[i];
    return t;
}

ComPort::ComPort(const std::string& pty) {
    for (int n = 10; n < 250 && name_.empty(); ++n) {
        const std::string link = wine_prefix() + "/dosdevices/com" + std::to_string(n);
        // A link left by a test that was killed leads to a pty that is gone.
        if (access(link.c_str(), F_OK) != 0) unlink(link.c_str());
        if (symlink(pty.c_str(), link.c_str()) == 0) {
            name_ = "COM" + std::to_string(n);
            link_ = link;
        }
    }
}

namespace {

// The records of unfinished runs the Windows loader left on com, in the Wine
// prefix's %LOCALAPPDATA% (shared by every test, which Wine does not let a
// test move): the unit behind the port is gone with it, and a later test's
// unit on the same port is another one.
void forget_records_on(const std::string& com) {
    const std::string users = wine_prefix() + "/drive_c/users";
    DIR* u = opendir(users.c_str());
    if (!u) return;
    while (dirent* user = readdir(u)) {
        if (user->d_name[0] == '.') continue;
        const std::string dir = users + "/" + user->d_name + "/AppData/Local/kv3loader/unfinished";
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            if (std::string(e->d_name).rfind("run-", 0) != 0) continue;
            const std::string path = dir + "/" + e->d_name;
            std::ifstream in(path);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.find("\ndevice=" + com + "\n") != std::string::npos) unlink(path.c_str());
        }
        closedir(d);
    }
    closedir(u);
}

}  // namespace

ComPort::~ComPort() {
    if (!name_.empty()) forget_records_on(name_);
    if (!link_.empty()) unlink(link_.c_str());
}

bool ComPort::lead_to(const std::string& pty) {
    if (link_.empty()) return false;
    const std::string fresh = link_ + ".new";
    unlink(fresh.c_str());
    return symlink(pty.c_str(), fresh.c_str()) == 0 && rename(fresh.c_str(), link_.c_str()) == 0;
}

ProcessResult run_windows_loader(const std::vector<std::string>& args, int timeout_s) {
    std::vector<std::string> command = {windows_loader()};
    command.insert(command.end(), args.begin(), args.end());
    return run_under_wine(command, timeout_s);
}

ProcessResult run_in_cmd(const std::string& command_line, int timeout_s) {
    static int count = 0;
    const std::string batch = scratch() + "/command-" + std::to_string(++count) + ".cmd";
    std::ofstream(batch, std::ios::binary) << "@" << command_line << "\r\n";
    return run_under_wine({"cmd", "/c", windows_path(batch)}, timeout_s);
}

bool ConsoleRun::start(const std::vector<std::string>& args, const std::string& dir) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    for (const std::string& word : wine_env()) argv.push_back(word);
    argv.push_back(windows_loader());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_.run(argv, dir, Terminal::Input);
}

void ConsoleRun::ctrl_c() {
    if (!run_.type("\x03")) ADD_FAILURE() << "Ctrl-C could not be typed";
}

void ConsoleRun::type(const std::string& text) {
    std::string keys = text;
    for (char& c : keys)
        if (c == '\n') c = '\r';
    if (!run_.type(keys)) ADD_FAILURE() << "the text could not be typed";
}

bool ConsoleRun::shows(const std::string& text, bool in_err, size_t times) {
    for (int i = 0; i < 1200; ++i) {
        const std::string seen = in_err ? err() : out();
        size_t n = 0;
        for (size_t at = seen.find(text); at != std::string::npos && n < times; at = seen.find(text, at + 1)) ++n;
        if (n >= times) return true;
        run_.drain();
        usleep(25000);
    }
    return false;
}

bool ConsoleRun::out_shows(const std::string& text, size_t times) {
    return shows(text, false, times);
}

bool ConsoleRun::err_shows(const std::string& text) {
    return shows(text, true, 1);
}

}  // namespace kv3test
