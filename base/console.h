// Console feedback shared by the whole loader, and the one way questions are read.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv3 {

// Waits for Enter when a person is at the console; returns at once otherwise.
void press_enter();

// Redraws the progress bar for done of total (total > 0). Nothing at debug 0.
void progress(uint32_t done, uint32_t total);

// The rotating "Working - x" indicator; only the two lowest bits of n count.
void spinner(int n);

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
