/*
 * Simulates the unit byte by byte: feed first checks whether the unit is dead, then hands the byte
 * to the firmware or monitor handler for the current mode, and lastly lets an injected fault alter
 * the replies that byte produced. The handlers share pending_, the input not yet complete, and
 * enter clears it on a mode change. A reset either picks a mode directly or runs the program in
 * flash on the processor model at once, then plays its run time back as a period in which input is
 * lost.
 */
#include "sim/ecu.h"

#include "sim/mcu.h"
#include "sim/transcript.h"

namespace kv3sim {

// The configuration is copied, but memories and transcript are only referred to and must outlive
// this object; transcript may be null.
Ecu::Ecu(const EcuConfig& config, Memories& memories, Transcript* transcript)
    : config_(config), memories_(memories), transcript_(transcript) {}

void Ecu::power_on(StartMode start) {
    pending_.clear();
    switch (start) {
    case StartMode::Firmware: enter(Mode::Firmware, "power-on: firmware"); break;
    case StartMode::Monitor: enter(Mode::Monitor, "power-on: monitor"); break;
    case StartMode::Reset: restart(); break;
    }
}

void Ecu::feed(const uint8_t* data, size_t n, std::vector<Reply>& replies) {
    for (size_t i = 0; i < n; ++i) {
        if (dead_) {
            // No timer wakes the unit: the elapsed time is checked only when a byte arrives. With
            // revive_ms_ at 500, a byte at 499 ms is lost, while one at 500 ms revives the unit
            // and is then handled below as normal input.
            const auto dead_for = std::chrono::steady_clock::now() - died_at_;
            if (revive_ms_ < 0 || dead_for < std::chrono::milliseconds(revive_ms_)) {
                if (program_running_) ++lost_while_running_;
                continue;
            }
            dead_ = false;
            revive_ms_ = -1;
            if (program_running_) {
                program_running_ = false;
                note("the program's time is over: " + std::to_string(lost_while_running_) +
                     " bytes received meanwhile were lost");
                enter(after_program_, after_program_why_);
            } else {
                power_on(StartMode::Monitor);
                note("power back: monitor");
            }
        }
        // The caller's vector may already hold earlier replies, so this index keeps a fault from
        // altering them. Clearing active_fault_ for each byte keeps a fault from striking a later
        // command.
        const size_t first = replies.size();
        active_fault_ = nullptr;
        if (mode_ == Mode::Firmware) firmware_byte(data[i], replies);
        else monitor_byte(data[i], replies);
        if (active_fault_) apply_fault(replies, first);
    }
}

bool Ecu::fault_drops_command() {
    const FaultOn* f = active_fault_;
    // These kinds let the command run; Short and Garble act on its reply afterwards, in
    // apply_fault.
    if (!f || f->kind == FaultKind::Short || f->kind == FaultKind::Garble || f->kind == FaultKind::Unstored)
        return false;
    dead_ = true;
    died_at_ = std::chrono::steady_clock::now();
    // Only Die carries a revival time in value; the other kinds reaching this line leave the unit
    // dead with no time to come back.
    revive_ms_ = f->kind == FaultKind::Die ? f->value : -1;
    if (f->kind == FaultKind::Cut) cut_requested_ = true;
    pending_.clear();
    note(f->kind == FaultKind::Die ? "fault: power cut" : f->kind == FaultKind::Cut ? "fault: link cut" : "fault: unit silent");
    return true;
}

void Ecu::apply_fault(std::vector<Reply>& replies, size_t first) {
    for (size_t k = first; k < replies.size(); ++k) {
        std::vector<uint8_t>& bytes = replies[k].bytes;
        // With a value of 3, a 10-byte reply keeps its first 3 bytes; a reply of 3 bytes or fewer
        // goes out whole and nothing is noted.
        if (active_fault_->kind == FaultKind::Short && bytes.size() > static_cast<size_t>(active_fault_->value)) {
            bytes.resize(static_cast<size_t>(active_fault_->value));
            note("fault: reply cut short");
        } else if (active_fault_->kind == FaultKind::Garble) {
            for (uint8_t& b : bytes) b = static_cast<uint8_t>(~b);
            note("fault: reply garbled");
        }
    }
}

std::vector<Reply> Ecu::feed(const std::vector<uint8_t>& data) {
    std::vector<Reply> replies;
    feed(data.data(), data.size(), replies);
    return replies;
}

void Ecu::idle() {
    if (mode_ != Mode::Firmware || pending_.empty()) return;
    log_rx(pending_);
    note("unfinished input dropped after a quiet line");
    pending_.clear();
}

bool Ecu::has_partial_input() const { return !pending_.empty(); }

std::vector<std::string> Ecu::take_events() {
    std::vector<std::string> e;
    // Swapping empties the member, so each event is handed out once.
    e.swap(events_);
    return e;
}

const ErrorOn* Ecu::error_for(uint8_t command) {
    // A command's count starts at zero in the map, so its first use gives n = 1. An occurrence of
    // 2 strikes the second use only, and 0 strikes every use.
    long n = ++command_count_[command];
    // The loop runs on after a match, so the last matching fault wins, whereas the first matching
    // error is returned. The pointer refers into config_.fault_on, which must stay unchanged while
    // it is in use.
    for (const FaultOn& f : config_.fault_on)
        if (f.command == command && (f.occurrence == 0 || f.occurrence == n)) active_fault_ = &f;
    for (const ErrorOn& e : config_.error_on)
        if (e.command == command && (e.occurrence == 0 || e.occurrence == n)) return &e;
    return nullptr;
}

void Ecu::restart() {
    pending_.clear();
    if (config_.jumper) return enter(Mode::Monitor, "reset: monitor (boot jumper fitted)");
    if (!user_vector_present(memories_)) return enter(Mode::Monitor, "reset: monitor (no program in flash)");
    if (stand_in_firmware(memories_)) {
        // A sample firmware image holds no code: the unit plays the running
        // firmware it stands in for.
        note("cpu: not run: the reset vector points at a stand-in firmware's marker, not at code");
        return enter(Mode::Firmware, "reset: firmware");
    }
    // The program in flash runs on the processor model, whatever it is: the
    // loader's eraser does its work there and ends in a reset.
    McuSetup setup;
    setup.has_stuck_sector = config_.has_stuck_sector;
    setup.stuck_sector = config_.stuck_sector;
    const ProgramRun run = run_user_program(memories_, setup);
    const std::string how = describe(run);
    switch (run.end) {
    case RunEnd::Monitor:
        note(how);
        // This is the one outcome that gives the unit a mode to come back to; the others leave the
        // switch and stay dead.
        return after_program(run, setup, Mode::Monitor, "reset: monitor (no program in flash)");
    case RunEnd::Crashed:
    case RunEnd::Stopped:
        // A processor that crashed, or ran what the model cannot follow,
        // is of no use to anyone: it answers nothing, as a crashed unit does.
        alert(how);
        break;
    case RunEnd::Running:
    case RunEnd::Background:
        // The processor is busy with the program (or halted) and answers nothing.
        note(how);
        break;
    }
    dead_ = true;
    revive_ms_ = -1;
    died_at_ = std::chrono::steady_clock::now();
    note(run.end == RunEnd::Crashed   ? "reset: the processor crashed; the unit answers nothing"
         : run.end == RunEnd::Stopped ? "reset: the model cannot follow the program; the unit answers nothing"
                                      : "reset: the unit runs its program and answers nothing");
}

// The model runs the program at once, but a unit is busy with it for the
// cycles it counted: its serial interface is reset and nobody reads it, so
// what comes in meanwhile is lost and nothing is answered.
void Ecu::after_program(const ProgramRun& run, const McuSetup& setup, Mode mode, const std::string& why) {
    // Turns bus cycles into scaled milliseconds: 80,000 cycles at 4 MHz with a scale of 1 give 20
    // ms. Anything under 1 ms, including a scale of 0, enters the mode at once.
    const double ms = static_cast<double>(run.cycles) * 1000.0 / setup.clock.bus_hz * config_.cpu_time_scale;
    if (ms < 1.0) return enter(mode, why);
    dead_ = true;
    revive_ms_ = static_cast<long>(ms + 0.5);
    died_at_ = std::chrono::steady_clock::now();
    program_running_ = true;
    // Kept for feed, which enters this mode on the first byte after the time is over.
    after_program_ = mode;
    after_program_why_ = why;
    lost_while_running_ = 0;
    pending_.clear();
    note("reset: the program runs for " + std::to_string(revive_ms_) + " ms on the line; the unit answers nothing meanwhile");
}

void Ecu::enter(Mode mode, const std::string& why) {
    mode_ = mode;
    // Input begun in the old mode must not be read as the start of a command in the new one.
    pending_.clear();
    note(why);
}

void Ecu::note(const std::string& text) {
    if (transcript_) transcript_->note(text);
    // Events are collected even when there is no transcript.
    events_.push_back(text);
}

void Ecu::alert(const std::string& text) {
    // The text lands in both lists, so a caller that shows events and alerts alike would show it
    // twice.
    note(text);
    alerts_.push_back(text);
}

std::vector<std::string> Ecu::take_alerts() {
    std::vector<std::string> a;
    a.swap(alerts_);
    return a;
}

void Ecu::log_rx(const std::vector<uint8_t>& bytes) {
    if (transcript_) transcript_->rx(bytes);
}

Reply Ecu::reply(std::vector<uint8_t> bytes, int extra_delay_ms) const {
    Reply r;
    r.bytes = std::move(bytes);
    r.delay_ms = config_.reply_delay_ms + extra_delay_ms;
    return r;
}

}  // namespace kv3sim
