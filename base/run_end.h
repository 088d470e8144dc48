// How a run ends. Every stop of the run goes through here: the functions throw
// RunEnd, which only main catches, so tests can call any function and see the
// status the process would have ended with.
#pragma once

namespace kv3 {

struct RunEnd {
    int status;
};

// Ends the process with the given status (orderly ends: 0; refusals: 1).
[[noreturn]] void end_process(int status);

// A stop of the run: the end's report (before_stop), a wait for Enter where
// a person is present, then status 1.
[[noreturn]] void stop_run();

// Called by stop_run before it waits for Enter: what the person must read
// (the advice) comes before the prompt. nullptr: nothing.
extern void (*before_stop)();

}  // namespace kv3
