// The protocol engine: the unit's running firmware and its boot monitor. It
// takes the bytes that arrive on the line and gives back the replies, knowing
// nothing of the device they travel over, so tests can drive it directly.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/memory.h"
#include "sim/options.h"

namespace kv3sim {

class Transcript;
struct McuSetup;
struct ProgramRun;

enum class Mode { Firmware, Monitor };

// Framed-packet status codes of this firmware (bit 7 set: error).
constexpr uint8_t FRAME_STRAY_BYTE = 0x81;   // a byte that starts neither a command nor a frame
constexpr uint8_t FRAME_BAD_LENGTH = 0x82;   // length 0 or above FRAME_MAX_PAYLOAD
constexpr uint8_t FRAME_BAD_CRC = 0x83;
constexpr uint8_t FRAME_UNKNOWN = 0x84;      // well-formed frame, unknown request
constexpr uint8_t FRAME_BAD_RANGE = 0x85;    // 'k' range not in program flash, or bad 'k' payload
constexpr int FRAME_MAX_PAYLOAD = 2054;

struct Reply {
    std::vector<uint8_t> bytes;
    int delay_ms = 0;  // the unit is busy this long before the first byte goes out
};

class Ecu {
public:
    Ecu(const EcuConfig& config, Memories& memories, Transcript* transcript = nullptr);

    // Starts the unit as power-on would. The constructor leaves it in the
    // monitor; call this once before feeding.
    void power_on(StartMode start);

    // Takes bytes from the line; appends the replies, in order.
    void feed(const uint8_t* data, size_t n, std::vector<Reply>& replies);
    std::vector<Reply> feed(const std::vector<uint8_t>& data);

    // The line has been quiet long enough that a real firmware gives up on an
    // unfinished frame or phrase; the monitor waits on for its arguments.
    void idle();
    bool has_partial_input() const;

    Mode mode() const { return mode_; }
    Memories& memories() { return memories_; }
    const EcuConfig& config() const { return config_; }

    // True once, after a fault asked for the link to be cut.
    bool take_cut() {
        bool c = cut_requested_;
        cut_requested_ = false;
        return c;
    }

    // Mode changes and other events since the last call, oldest first.
    std::vector<std::string> take_events();
    // Of those, the ones a person running the unit must see whether or not
    // they asked for the events: a program that crashed the processor.
    std::vector<std::string> take_alerts();

private:
    // Running firmware (firmware.cpp)
    void firmware_byte(uint8_t b, std::vector<Reply>& replies);
    void old_serial_byte(uint8_t b, std::vector<Reply>& replies);
    void new_serial_byte(uint8_t b, std::vector<Reply>& replies);
    bool single_letter(uint8_t b, std::vector<Reply>& replies);
    void handle_frame(std::vector<Reply>& replies);
    Reply frame(const std::vector<uint8_t>& payload) const;

    // Boot monitor (monitor.cpp)
    void monitor_byte(uint8_t b, std::vector<Reply>& replies);
    size_t monitor_command_length() const;
    void run_monitor_command(std::vector<Reply>& replies);
    std::vector<uint8_t> triple(uint8_t code, uint8_t fstat = 0, uint8_t ferstat = 0) const;
    std::vector<uint8_t> flash_error(const FlashResult& r) const;
    std::vector<uint8_t> erase_sector(uint32_t address);
    // The range touches the sector that keeps its bytes (--stuck-sector).
    bool stuck(uint32_t address, size_t length) const;

    // Both (ecu.cpp)
    // Counts the command and finds its injected error and fault (active_fault_).
    const ErrorOn* error_for(uint8_t command);
    // For a fault that takes the command away (silent, die, cut): notes it,
    // makes the unit dead and returns true; the command is then not carried out.
    bool fault_drops_command();
    void apply_fault(std::vector<Reply>& replies, size_t first);
    void restart();
    // Enters the mode once the program's time on the line is over.
    void after_program(const ProgramRun& run, const McuSetup& setup, Mode mode, const std::string& why);
    void enter(Mode mode, const std::string& why);
    void note(const std::string& text);
    void alert(const std::string& text);  // a note that goes to take_alerts too
    void log_rx(const std::vector<uint8_t>& bytes);
    Reply reply(std::vector<uint8_t> bytes, int extra_delay_ms = 0) const;

    EcuConfig config_;
    Memories& memories_;
    Transcript* transcript_;
    Mode mode_ = Mode::Monitor;
    std::vector<uint8_t> pending_;          // the unit being received: frame, phrase, command
    std::map<uint8_t, long> command_count_; // for ErrorOn occurrences
    long sectors_erased_ = 0;               // for Erase1kMode::E1After
    const FaultOn* active_fault_ = nullptr; // struck by the command being handled
    bool dead_ = false;                     // takes nothing in
    long revive_ms_ = -1;                   // comes back after this long dead; -1 never
    std::chrono::steady_clock::time_point died_at_;
    // Dead because a program runs on the processor model: at the end of its
    // time the unit enters this mode, noting why, rather than powering on.
    bool program_running_ = false;
    Mode after_program_ = Mode::Monitor;
    std::string after_program_why_;
    long lost_while_running_ = 0;           // bytes received meanwhile
    bool cut_requested_ = false;
    std::vector<std::string> events_;
    std::vector<std::string> alerts_;
};

}  // namespace kv3sim
