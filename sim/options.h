// What the virtual ECU is and which faults it has: its configuration, and the
// command line that sets it.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kv3sim {

constexpr int Q_REPLY_LEN = 20;

// How the monitor takes C_ERASE_1K.
enum class Erase1kMode {
    Supported,  // takes the address, erases the sector
    Absent,     // does not know the command: the lone 0xC4 gets E1 00 3E at once
    E1,         // takes the address, answers E1 00 3E and erases nothing
    E1After,    // erases erase_1k_limit sectors, then answers as E1
};

// What runs at power-on.
enum class StartMode {
    Reset,     // as after a reset: the firmware if one is in flash and no jumper, else the monitor
    Firmware,  // the firmware, whatever flash holds
    Monitor,   // the monitor
};

struct ErrorOn {
    uint8_t command = 0;   // monitor command byte, or first payload byte of a framed request
    long occurrence = 0;   // 1 = the first such command; 0 = every one
    uint8_t code = 0;      // error code sent instead of 0xE0 (status byte of a framed reply)
};

// A fault struck by one command: what the unit does instead of answering it.
enum class FaultKind {
    Short,   // the reply stops after `value` bytes
    Garble,  // the reply goes out with every byte inverted
    Silent,  // no reply, and the unit takes nothing in from then on
    Die,     // power cut: the command is not carried out, the unit takes nothing
             // in for `value` ms, then comes back in its monitor with its memories
    Cut,     // the command is not carried out and the link is cut
    Unstored,  // a write is acknowledged as done but not stored: a marginal cell, a monitor bug
};

struct FaultOn {
    uint8_t command = 0;   // as for ErrorOn; 'Q' and 'F' count too
    long occurrence = 0;   // 1 = the first such command; 0 = every one
    FaultKind kind = FaultKind::Short;
    long value = 0;
};

struct EcuConfig {
    std::string q_reply;           // the 20 bytes answered to 'Q'
    bool new_serial = true;        // speaks framed packets
    std::string f_reply = "001";   // answer to 'F'; empty: no answer
    bool boot_entry = true;        // the firmware obeys the boot-entry phrase
    uint16_t monver = 0x0300;
    bool jumper = false;           // boot jumper fitted
    Erase1kMode erase_1k = Erase1kMode::Supported;
    long erase_1k_limit = 0;       // for E1After
    bool erase_all_keeps_extra = false;
    int slow_erase_ms = 0;         // extra time the erase-all takes before it answers
    int reply_delay_ms = 0;        // before every reply
    std::vector<ErrorOn> error_on;
    bool has_stuck_sector = false; // one sector keeps what it holds, acknowledging every change
    uint32_t stuck_sector = 0;     // its first address
    std::vector<FaultOn> fault_on;
};

// Faults of the line itself, counted in bytes or replies from the start (1 = first).
struct LineConfig {
    std::set<long> garble;      // replies sent with every byte inverted
    long silent_from = 0;       // from this received byte on the unit is dead; 0: never
    std::set<long> drop_rx;     // received bytes that never reach the ECU
    std::set<long> drop_tx;     // sent bytes lost on the way
    long cut_after = 0;         // the link is cut after this many received bytes; 0: never
};

struct Poke {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};

struct SimOptions {
    EcuConfig ecu;
    LineConfig line;
    StartMode start = StartMode::Reset;
    std::string state_path;
    std::string load_path;
    std::string link_path;
    std::string transcript_path;
    std::vector<std::pair<int, uint8_t>> fill_pages;
    int ports = -1;             // -1: leave the port-state area as it is
    std::vector<Poke> pokes;
    long baud = 0;              // 0: unpaced
    int latency_ms = 0;         // adapter latency timer on the unit's replies; 0: none
    bool verbose = false;
    bool help = false;
    bool version = false;
};

// The 20-byte 'Q' reply a firmware kind gives: kv3, kv2, trans, kvii, iobx,
// garbage. Empty for an unknown kind.
std::string q_reply_for(const std::string& kind);

// Parses the arguments (without the program name). False with a message on any
// unknown option or bad value.
bool parse_options(const std::vector<std::string>& args, SimOptions& options, std::string& error);

// The --help text.
std::string usage_text();

}  // namespace kv3sim
