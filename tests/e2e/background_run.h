// The loader in the background, so that a test can signal it, or hang up its
// terminal, while it works: its output in files, or on a pseudo-terminal of
// its own that is its controlling terminal.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/window_support.h"

namespace kv3test {

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Background {
    pid_t pid = -1;
    std::string out_path, err_path;
    int master = -1;       // the terminal's other side, for on_terminal runs
    std::string terminal;  // what the loader wrote to its terminal

    // on_terminal: standard input, output and error are a new terminal, the
    // loader's controlling terminal (it leads a session of its own).
    bool start(const std::vector<std::string>& args, const std::string& dir, bool on_terminal = false) {
        out_path = dir + "/out.txt";
        err_path = dir + "/err.txt";
        std::string slave;
        if (on_terminal) {
            // Close-on-exec: a loader holding this side too would never see the hang-up.
            master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
            slave = ptsname(master);
            fcntl(master, F_SETFL, O_NONBLOCK);
        }
        pid = fork();
        if (pid == 0) {
            int in, out, err;
            if (on_terminal) {
                setsid();
                in = out = err = open(slave.c_str(), O_RDWR);  // the first terminal opened becomes the controlling one
            } else {
                out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                in = open("/dev/null", O_RDONLY);
            }
            if (out < 0 || err < 0 || in < 0 || chdir(dir.c_str()) != 0) _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> argv{const_cast<char*>(KV3LOADER_PATH)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(KV3LOADER_PATH, argv.data());
            _exit(127);
        }
        return pid > 0;
    }
    // Takes what the loader wrote to its terminal, so that it never waits for room.
    void drain() {
        char buf[4096];
        ssize_t n;
        while (master >= 0 && (n = read(master, buf, sizeof buf)) > 0) terminal.append(buf, static_cast<size_t>(n));
    }
    // Closes the terminal's other side: the loader's terminal hangs up.
    void hang_up() {
        drain();
        if (master >= 0) close(master);
        master = -1;
    }
    // The exit status (128 + signal when one ended it); -1 when it was killed
    // after bound_s.
    int wait(int bound_s = 60) {
        for (int i = 0; i < bound_s * 20; ++i) {
            drain();
            int ws = 0;
            if (waitpid(pid, &ws, WNOHANG) == pid) return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
            usleep(50000);
        }
        kill(pid, SIGKILL);
        int ws = 0;
        waitpid(pid, &ws, 0);
        return -1;
    }
    // Waits (bounded) until standard error holds text.
    bool err_shows(const std::string& text) const {
        for (int i = 0; i < 800; ++i) {
            if (contains(err(), text)) return true;
            usleep(25000);
        }
        return false;
    }
    std::string out() const { return slurp(out_path); }
    std::string err() const { return slurp(err_path); }
    ~Background() {
        if (master >= 0) close(master);
    }
};

// Waits (bounded) until the unit's transcript shows a command starting with head.
inline bool unit_took(const std::string& transcript, const std::string& head) {
    for (int i = 0; i < 400; ++i) {
        if (contains(slurp(transcript), " RX " + head)) return true;
        usleep(25000);
    }
    return false;
}

}  // namespace kv3test
