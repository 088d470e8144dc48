// The critical window: from the first erase command to the final reset the
// unit holds no working firmware, and what it had is only in the loader and
// in the settings backup. Here the window opens and closes, the writing stops
// once when it cannot go on, and every end inside it says how to recover.
#pragma once
#include <cstdint>
#include <string>

namespace kv3 {

extern uint8_t window_open;        // 1 from the first erase command until the final reset of a complete unit
extern std::string program_name;   // how the loader was started (argv[0]), for the commands of the advice

// A run starts with the window closed and nothing read back.
void start_window_state(const char* program);

// Called in place of opening the window by a run that must end right before
// its first erase command (the dry run); it does not return. nullptr otherwise.
extern void (*before_first_erase)();

// Before the first erase command: ends the run if a signal came, writes the
// settings backup (or stops), prepares the advice and opens the window.
void open_window();

// True once the writing must stop: the link to the unit is lost, or a signal
// came inside the window. Blocks then are counted as not written, unsent.
bool writing_stopped();

// The final reset, sent only when the unit holds everything; an incomplete
// unit stays in its boot monitor, where the advised commands find it.
void finish_window();

// At every end of the run: the stop of the writing with the blocks not
// written, and, while the window is open, the recovery advice (standard error).
void report_window_end();

}  // namespace kv3
