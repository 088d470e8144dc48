/*
 * Swaps process-wide state for the length of a scope: the loader's descriptor and open flag, or
 * descriptor 0 under stdin. Constructors save the old values and destructors put them back, so
 * nested objects must end in reverse order.
 */
#include "support/recording_peer.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <stdio_ext.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/run_end.h"
#include "serial/port.h"

namespace kv3test {

Bytes bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

LoaderOnPeer::LoaderOnPeer(const ScriptedPeer& peer)
    : saved_fd_(kv3::commsfd), saved_open_(kv3::port_open) {
    kv3::commsfd = peer.loader_fd();
    kv3::port_open = 1;
}

LoaderOnPeer::~LoaderOnPeer() {
    kv3::commsfd = saved_fd_;
    kv3::port_open = saved_open_;
}

Outcome run_captured(const std::function<void()>& call) {
    return capture(call);
}

StdinText::StdinText(const std::string& text) {
    // Drops input that stdio has already buffered, which would otherwise be read ahead of the new
    // text.
    __fpurge(stdin);
    saved_ = dup(0);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // Answers are short; the pipe holds them all before anyone reads.
    if (!text.empty() && write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("stdin text too long");
    // Only with this end closed does the reader meet end of file after the text.
    close(fds[1]);
    dup2(fds[0], 0);
    close(fds[0]);
    clearerr(stdin);
}

StdinText::~StdinText() {
    __fpurge(stdin);
    dup2(saved_, 0);
    close(saved_);
    // The end-of-file flag set while reading the text would outlast the swap of descriptors.
    clearerr(stdin);
}

}  // namespace kv3test
