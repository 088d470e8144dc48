#include "wine/wine_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "support/sim_process.h"

namespace kv3test {

namespace {

const std::string& scratch() {
    static TempDir dir;
    return dir.path();
}

}  // namespace

ProcessResult run_under_wine(const std::vector<std::string>& command, int timeout_s) {
    std::vector<std::string> all = {"WINEPREFIX=" + wine_prefix(), "WINEDEBUG=-all", "wine"};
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

ComPort::~ComPort() {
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

namespace {

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return unix_text(s.str());
}

}  // namespace

bool ConsoleRun::start(const std::vector<std::string>& args, const std::string& dir) {
    out_path_ = dir + "/console-out.txt";
    err_path_ = dir + "/console-err.txt";
    // Close-on-exec: the program's side is the slave alone.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
    const std::string slave = ptsname(master_);
    fcntl(master_, F_SETFL, O_NONBLOCK);
    std::vector<std::string> all = {"/usr/bin/env", "WINEPREFIX=" + wine_prefix(), "WINEDEBUG=-all", "wine",
                                    windows_loader()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        setsid();
        const int in = open(slave.c_str(), O_RDWR);  // the first terminal opened becomes the controlling one
        const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid_ > 0;
}

void ConsoleRun::drain() {
    // What Wine's console draws on the terminal is not looked at; it is only
    // taken, so that the console never waits for room.
    char buf[4096];
    while (master_ >= 0 && read(master_, buf, sizeof buf) > 0) {
    }
}

void ConsoleRun::ctrl_c() {
    drain();
    const char key = 0x03;
    if (master_ >= 0 && write(master_, &key, 1) != 1) ADD_FAILURE() << "Ctrl-C could not be typed";
}

void ConsoleRun::type(const std::string& text) {
    drain();
    std::string keys = text;
    for (char& c : keys)
        if (c == '\n') c = '\r';
    if (master_ >= 0 && write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        ADD_FAILURE() << "the text could not be typed";
}

int ConsoleRun::wait(int bound_s) {
    for (int i = 0; pid_ > 0 && i < bound_s * 20; ++i) {
        drain();
        int ws = 0;
        if (waitpid(pid_, &ws, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        }
        usleep(50000);
    }
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int ws = 0;
        waitpid(pid_, &ws, 0);
        pid_ = -1;
    }
    return -1;
}

bool ConsoleRun::shows(const std::string& text, bool in_err, size_t times) {
    for (int i = 0; i < 1200; ++i) {
        const std::string seen = in_err ? err() : out();
        size_t n = 0;
        for (size_t at = seen.find(text); at != std::string::npos && n < times; at = seen.find(text, at + 1)) ++n;
        if (n >= times) return true;
        drain();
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

std::string ConsoleRun::out() const {
    return file_text(out_path_);
}

std::string ConsoleRun::err() const {
    return file_text(err_path_);
}

ConsoleRun::~ConsoleRun() {
    if (pid_ > 0) wait(0);
    if (master_ >= 0) close(master_);
}

}  // namespace kv3test
