// The loader (or another program) in the background, so that a test can
// signal it, type into its terminal or hang that terminal up while it works:
// its output in files, or on a pseudo-terminal of its own that is its
// controlling terminal, or its input alone on such a terminal.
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

// Where a background program's standard streams are.
enum class Terminal {
    None,   // input /dev/null, output and error in files
    Whole,  // input, output and error on a terminal of its own
    Input,  // input on a terminal of its own, output and error in files
};

struct Background {
    pid_t pid = -1;
    std::string out_path, err_path;
    int master = -1;       // the terminal's other side, for on_terminal runs
    std::string terminal;  // what the loader wrote to its terminal

    // on_terminal: standard input, output and error are a new terminal, the
    // loader's controlling terminal (it leads a session of its own).
    bool start(const std::vector<std::string>& args, const std::string& dir, bool on_terminal = false) {
        std::vector<std::string> argv{KV3LOADER_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, dir, on_terminal ? Terminal::Whole : Terminal::None);
    }
    // argv[0] is the program's path.
    bool run(std::vector<std::string> argv, const std::string& dir, Terminal terminal) {
        out_path = dir + "/out.txt";
        err_path = dir + "/err.txt";
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::string slave;
        if (terminal != Terminal::None) {
            // Close-on-exec: a loader holding this side too would never see the hang-up.
            master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
            slave = ptsname(master);
            fcntl(master, F_SETFL, O_NONBLOCK);
        }
        pid = fork();
        if (pid == 0) {
            int in, out, err;
            if (terminal != Terminal::None) {
                setsid();
                in = open(slave.c_str(), O_RDWR);  // the first terminal opened becomes the controlling one
            } else {
                in = open("/dev/null", O_RDONLY);
            }
            if (terminal == Terminal::Whole) {
                out = err = in;
            } else {
                out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            }
            if (out < 0 || err < 0 || in < 0 || chdir(dir.c_str()) != 0) _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            execv(args[0], args.data());
            _exit(127);
        }
        return pid > 0;
    }
    // Keys typed into the terminal.
    bool type(const std::string& keys) {
        drain();
        return master >= 0 && write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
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
    // after bound_s, or had ended already.
    int wait(int bound_s = 60) {
        for (int i = 0; pid > 0 && i < bound_s * 20; ++i) {
            drain();
            int ws = 0;
            if (waitpid(pid, &ws, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
            }
            usleep(50000);
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            int ws = 0;
            waitpid(pid, &ws, 0);
            pid = -1;
        }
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
inline bool unit_took(const std::string& transcript, const std::string& head, int timeout_s = 10) {
    for (int i = 0; i < timeout_s * 40; ++i) {
        if (contains(slurp(transcript), " RX " + head)) return true;
        usleep(25000);
    }
    return false;
}

}  // namespace kv3test
