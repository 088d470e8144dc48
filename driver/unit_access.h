// Reaching a unit for a look that changes nothing (--info -j, --read, the dry
// run's end): what answers, the way into its boot monitor, and the way back
// into its firmware when the loader took it out of it.
#pragma once
#include <functional>
#include <string>

namespace kv3 {

struct UnitAccess {
    int found = 0;           // query_port's answer: ECU_KV3, ECU_MONITOR, ...
    bool entered = false;    // the loader sent the boot-entry phrase
    std::string signature;   // the firmware's answer to 'Q', printable, without padding
};

// The firmware's answer to 'Q' that query_port left behind, as text: the
// printable characters up to the first zero byte.
std::string signature_from_probe();

// Brings the unit on commport to its monitor prompt, the device left open.
// Running third-generation firmware is asked its formats and sent the
// boot-entry phrase, when enter_from_firmware; a unit already in its monitor
// is only woken. Anything else ends the run (status 1) with the reason, what
// naming what the loader was about to do ("read", "look into").
// in_firmware runs after the format queries, before the boot entry.
UnitAccess reach_monitor(bool enter_from_firmware, const char* what,
                         const std::function<void()>& in_firmware = nullptr);

// Gives the unit back as it was found: a unit the loader took into its
// monitor is reset and must answer as its firmware again. Closes the device.
// False, with the reason on standard error, when the firmware did not come back.
bool give_back(const UnitAccess& unit);

// After a stop of a run that sent the boot-entry phrase: waits for the
// monitor as a run would (through its restart after the phrase, and until a
// reply it is still sending has ended), resets it and waits until its
// firmware answers. True when the unit runs its firmware at the end (also
// when the phrase never took it out of it); nothing printed. The device
// stays open.
bool give_back_after_stop();

// The end of a look (--read, --info), or of a restore before its first
// write, that a stop cut short: what the unit
// is still sending is let through, and a unit the look took into its monitor
// is given back (give_back_after_stop), said on standard error. From here on
// the run is ending: signals no longer end it again.
void end_look_after_stop(const UnitAccess& unit);

}  // namespace kv3
