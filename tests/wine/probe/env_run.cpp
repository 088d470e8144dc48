// kv3envrun.exe NAME=VALUE PROGRAM [ARGUMENTS]: runs PROGRAM with NAME set to
// VALUE in its environment, and ends with PROGRAM's exit status.
//
// The Windows tests run every Windows program through it to give each test
// program a %LOCALAPPDATA% of its own: Wine sets that variable from the
// prefix's one user profile whatever the Unix environment says, and the
// loader keeps its records of unfinished runs there, which a test must not
// share with the tests running beside it.
//
// The rest of this program's command line is passed on as it stands, so that
// no quoting comes in between; NAME=VALUE must hold no space and no quote.
// Ctrl-C and Ctrl-Break reach PROGRAM, which shares this console; this
// program only waits for it, and PROGRAM ends with it (a test that runs out
// of time kills this one).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// The command line past its first `count` words, as the C runtime splits
// them for words without quotes inside (the program's own path may be
// quoted).
const wchar_t* past_words(const wchar_t* line, int count) {
    for (int n = 0; n < count; ++n) {
        while (*line == L' ' || *line == L'\t') ++line;
        if (*line == L'"') {
            ++line;
            while (*line && *line != L'"') ++line;
            if (*line) ++line;
        }
        while (*line && *line != L' ' && *line != L'\t') ++line;
    }
    while (*line == L' ' || *line == L'\t') ++line;
    return line;
}

BOOL WINAPI leave_it_to_the_program(DWORD) {
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3 || std::wcschr(argv[1], L'=') == nullptr) {
        std::fputws(L"usage: kv3envrun NAME=VALUE PROGRAM [ARGUMENTS]\n", stderr);
        return 2;
    }
    std::wstring name(argv[1], std::wcschr(argv[1], L'=') - argv[1]);
    if (!SetEnvironmentVariableW(name.c_str(), std::wcschr(argv[1], L'=') + 1)) return 2;
    std::wstring rest = past_words(GetCommandLineW(), 2);
    SetConsoleCtrlHandler(leave_it_to_the_program, TRUE);
    // PROGRAM in a job that ends when this program's handles close.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &rest[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        std::fwprintf(stderr, L"kv3envrun: cannot start %ls (error %lu)\n", rest.c_str(), GetLastError());
        return 2;
    }
    if (job) AssignProcessToJobObject(job, pi.hProcess);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD status = 2;
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(status);
}
