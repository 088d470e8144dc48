// The Win32 serial port's waits, run under Wine by tests/wine/port_wait_test
// on a COM port that leads to a pty the test plays the other end of. Each
// step prints one line that the test checks:
//   silent R        a wait of 300 ms on a silent line (R: what device_wait gave)
//   late R TEXT     a wait for a reply that comes 200 ms after the request,
//                   long after the look at the queue, and what the reads took
//   woken R WHY     a wait of 10 s that the wake event ends after 200 ms
//   after R         a wait of 300 ms after it: the wake was taken once
// The request is the byte 'R' written to the port; the test answers "AB".
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/signals.h"
#include "base/signals_win32.h"
#include "serial/port_io.h"

using namespace kv3;

namespace {

constexpr long long MS = 1000000;

DWORD WINAPI wake_later(void*) {
    Sleep(200);
    SetEvent(static_cast<HANDLE>(wake_event()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kv3portprobe COMn\n");
        return 2;
    }
    install_signal_handlers();
    int err = 0;
    const int fd = device_open(argv[1], err);
    if (fd < 0) {
        std::printf("open failed %d\n", err);
        return 1;
    }
    std::printf("silent %d\n", device_wait(fd, false, 300 * MS));

    const unsigned char request = 'R';
    if (device_write(fd, &request, 1) != 1) {
        std::printf("write failed %d\n", errno);
        return 1;
    }
    const int late = device_wait(fd, false, 5000 * MS);
    std::string text;
    // The reply's two bytes, however they came: the wait's byte first.
    for (int tries = 0; late > 0 && text.size() < 2 && tries < 10; ++tries) {
        unsigned char buffer[8];
        const long got = device_read(fd, buffer, static_cast<int>(sizeof buffer));
        if (got < 0) break;
        text.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(got));
        if (text.size() < 2 && device_wait(fd, false, 1000 * MS) <= 0) break;
    }
    std::printf("late %d %s\n", late, text.c_str());

    HANDLE waker = CreateThread(nullptr, 0, wake_later, nullptr, 0, nullptr);
    const int woken = device_wait(fd, false, 10000 * MS);
    std::printf("woken %d %s\n", woken, woken < 0 && errno == EINTR ? "EINTR" : "-");
    WaitForSingleObject(waker, INFINITE);
    CloseHandle(waker);

    std::printf("after %d\n", device_wait(fd, false, 300 * MS));
    device_close(fd);
    device_let_go();
    return 0;
}
