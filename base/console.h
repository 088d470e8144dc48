// Console feedback shared by the whole loader, and the one way questions are read.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv3 {

// Waits for Enter when a person is at the console; returns at once otherwise.
void press_enter();

// How the progress shows: false (the default), redrawn in place, as on a
// terminal; true where standard output is a pipe or a file (main decides):
// the bar as a whole line at every tenth of the work, and no spinner, so that
// what is captured holds lines, not redraws.
extern bool progress_in_lines;

// Redraws the progress bar for done of total (total > 0); in lines, prints
// it whenever done enters a new tenth of total (a pass starts again when
// done goes back or total changes). Nothing at debug 0.
void progress(uint32_t done, uint32_t total);

// Ends the bar's line once a pass is done (a newline); in lines the bar's
// lines are whole already, and nothing is printed.
void end_progress_line();

// The rotating "Working - x" indicator; only the two lowest bits of n count.
// Nothing in lines.
void spinner(int n);

// A long wait shows it is alive: "Waiting for WHAT: E s so far, at most L s
// more", redrawn on one line each time (on a terminal), or, in lines, printed
// as a line at the first call and then every 5 s. end_wait clears the
// terminal's line, where show_wait drew one. Nothing at debug 0.
void show_wait(const char* what, long waited_ms, long bound_ms);
void end_wait();

// Reads one answer line (at most 255 characters, line end included) into buf,
// which must hold 256 bytes. When standard input has ended buf becomes the
// empty string, which every question takes as its default answer.
void read_answer(char* buf);

// Standard input ended where the set-up would only ask again: nobody is left
// to answer, so the run ends with the set-up's message and status 1.
[[noreturn]] void stop_for_ended_input();

// A "default = y" question: true unless the answer begins with 'N' or 'n'.
bool answer_is_no(const char* buf);

// Sleeps of the one thread.
void sleep_ms(unsigned ms);

}  // namespace kv3
