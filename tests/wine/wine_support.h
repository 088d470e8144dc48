// The Windows loader (kv3loader.exe, cross-built) run under Wine against a
// kv3sim process, through a COM port that Wine maps onto the sim's
// pseudo-terminal: $WINEPREFIX/dosdevices/comN -> /dev/pts/M.
//
// Where Wine differs from Windows: a COM port on a pseudo-terminal has no
// modem lines (DTR, RTS, CTS and DSR are ignored), no UART settings of its
// own (the speed is the pty's, which kv3sim paces by itself), and no driver
// latency timer; Wine may also report a read that runs out of time as an
// error where Windows reports a short read (the loader takes both).
#pragma once
#include <string>
#include <vector>

#include "e2e/background_run.h"
#include "support/process.h"

namespace kv3test {

// The prefix of this test session (made by tools/wine_prefix.sh before the
// tests run) and the program under test.
std::string wine_prefix();
std::string windows_loader();
// The probe of the Win32 serial port's waits (tests/wine/probe).
std::string windows_port_probe();

// A Unix path as the Windows program names it (Wine's Z: drive).
std::string windows_path(const std::string& unix_path);

// Text the Windows program wrote, with its CR LF line ends made LF.
std::string unix_text(const std::string& text);

// A COM port of the prefix that leads to a pty, held by this object: the
// first free COMn from COM10 on. Removed when the object goes.
class ComPort {
public:
    explicit ComPort(const std::string& pty);
    ~ComPort();
    ComPort(const ComPort&) = delete;
    ComPort& operator=(const ComPort&) = delete;
    const std::string& name() const { return name_; }  // "COM12"; empty when none was free
    // The same COM port, now leading to another pty (a unit powered up again).
    bool lead_to(const std::string& pty);

private:
    std::string name_, link_;
};

// Runs a Windows program of the prefix (reg, cmd) with args under Wine.
ProcessResult run_under_wine(const std::vector<std::string>& command, int timeout_s = 60);

// Runs the Windows loader with args under Wine, in the session's scratch
// folder; both output streams with LF line ends.
ProcessResult run_windows_loader(const std::vector<std::string>& args, int timeout_s = 180);

// Runs command_line in cmd.exe under Wine, exactly as written: from a batch
// file, so that no quoting of Wine's or of this test's comes in between.
ProcessResult run_in_cmd(const std::string& command_line, int timeout_s = 180);

// The Windows loader under Wine with a console of its own, in the
// background: its standard input is a pseudo-terminal, its controlling
// terminal, which Wine's console reads as the keyboard, so that Ctrl-C typed
// there reaches the loader's console handler as it would on Windows; its
// output streams go to files in dir. (Closing that terminal is no closed
// console window: Wine then ends the program at once, without the handler.)
class ConsoleRun {
public:
    bool start(const std::vector<std::string>& args, const std::string& dir);
    // Ctrl-C typed into the console.
    void ctrl_c();
    // Text typed into the console, each "\n" as the Enter key.
    void type(const std::string& text);
    // The exit status; -1 when the program was killed after bound_s.
    int wait(int bound_s = 180) { return run_.wait(bound_s); }
    // Wait (bounded) until standard output holds text times times, or
    // standard error holds it.
    bool out_shows(const std::string& text, size_t times = 1);
    bool err_shows(const std::string& text);
    // Both output streams with LF line ends.
    std::string out() const { return unix_text(run_.out()); }
    std::string err() const { return unix_text(run_.err()); }
    // A program still running is killed.
    ~ConsoleRun() { run_.wait(0); }

private:
    bool shows(const std::string& text, bool in_err, size_t times);
    Background run_;
};

}  // namespace kv3test
