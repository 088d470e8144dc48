/*
 * Runs a program as a child with its three standard streams on pipes and collects what it prints
 * and how it ends. After start, a test may feed input and wait for some output; finish then closes
 * the input, drains both outputs and reaps the child. Both waiting calls read through read_some,
 * which gathers output in result_, so text seen while waiting is still in the final result.
 */
#include "support/child_process.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace kv3test {

namespace {

double seconds_now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

ChildProcess::~ChildProcess() {
    // Reached with a live pid when finish was not called; the waitpid keeps the killed child from
    // staying a zombie.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) close(fd);
}

bool ChildProcess::start(const std::string& path, const std::vector<std::string>& args, const std::string& workdir) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) return false;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        if (!workdir.empty() && chdir(workdir.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // _exit leaves the forked copy at once, without running the parent's exit handlers or
        // flushing its stdio buffers a second time.
        _exit(127);
    }
    // The parent must drop its copies of the child's ends: while it held a write end, the outputs
    // would never reach end of file and finish would not return.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    err_ = err_pipe[0];
    // Writing to a child that has already exited then fails with an error instead of killing the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    // The child may never read its input; a short write is fine.
    fcntl(in_, F_SETFL, O_NONBLOCK);
    return pid_ > 0;
}

void ChildProcess::write_input(const std::string& text) {
    if (in_ < 0) return;
    ssize_t w = write(in_, text.data(), text.size());
    (void)w;
}

bool ChildProcess::read_some(int wait_ms) {
    // poll skips negative descriptors, so a stream already closed can stay in the array.
    struct pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    // A timeout still returns true, since false means that both streams are closed; callers check
    // their own deadline.
    if (poll(fds, 2, wait_ms) <= 0) return true;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        int& fd = i == 0 ? out_ : err_;
        if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            close(fd);
            fd = -1;
        } else {
            (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
        }
    }
    return true;
}

bool ChildProcess::wait_for_output(const std::string& text, int timeout_s) {
    const double end = seconds_now() + timeout_s;
    while (result_.out.find(text) == std::string::npos) {
        if (seconds_now() > end || !read_some(200)) return false;
    }
    return true;
}

ProcessResult ChildProcess::finish(int timeout_s) {
    if (in_ >= 0) {
        // The child sees end of input here, which lets a program that reads to the end finish.
        close(in_);
        in_ = -1;
    }
    const double end = seconds_now() + timeout_s;
    bool killed = false;
    while (read_some(200)) {
        if (!killed && seconds_now() > end) {
            kill(pid_, SIGKILL);
            killed = true;
        }
    }
    int wstatus = 0;
    // Death by signal is reported the way a shell does it: SIGKILL, signal 9, gives 137.
    if (pid_ > 0 && waitpid(pid_, &wstatus, 0) == pid_)
        result_.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    // The pid is reaped and may be reused, so the destructor must not signal it.
    pid_ = -1;
    return result_;
}

}  // namespace kv3test
