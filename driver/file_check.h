// The firmware file is judged whole before anything is sent for it.
#pragma once
#include <string>

namespace kv3 {

// Reads the firmware file into the line store, once, judging it as it is
// read: every later step (the image, each programming pass, the quick
// reflash, the check after the reflash) uses those lines and never the file
// on disk again. Returns true when the file is held and can be flashed (a
// warning about it, such as repeated records, is printed on standard error);
// false, with "Unable to open FILE: REASON. Exiting" on standard error, when
// it does not open. Any other refusal prints what is wrong with the file on
// standard error and stops the run (status 1). A second call for the file
// already held reads nothing.
bool load_firmware_file(const std::string& path);

}  // namespace kv3
