// The boot monitor: one command byte, binary arguments, and a reply that ends
// in the triple error code, status, prompt.
#include <cstdio>

#include "sim/protocol.h"
#include "sim/ecu.h"

namespace kv3sim {


std::vector<uint8_t> Ecu::triple(uint8_t code, uint8_t fstat, uint8_t ferstat) const {
    // A flash error carries the controller's two status registers between the
    // error code and the status byte.
    if (code == ERR_FLASH) return {code, fstat, ferstat, 0x00, MONITOR_PROMPT};
    return {code, 0x00, MONITOR_PROMPT};
}

std::vector<uint8_t> Ecu::flash_error(const FlashResult& r) const {
    return triple(ERR_FLASH, r.fstat, r.ferstat);
}

// Works out how many bytes the command in pending_ needs, afresh after each received byte, so
// pending_ must hold at least the command byte. Command bytes without a case here count as
// complete at once and get their verdict in run_monitor_command.
size_t Ecu::monitor_command_length() const {
    switch (pending_[0]) {
    case C_READX: return 5;
    // The count byte at index 4 is one less than the number of data bytes: 0x00 makes 6 bytes in
    // all, 0xFF makes 261. Until it arrives the answer is 5, and once it has, the total is at
    // least 6, so the command cannot run without data.
    case C_WRITEX: return pending_.size() < 5 ? 5 : 5 + static_cast<size_t>(pending_[4]) + 1;
    case C_ERASE_1K: return config_.erase_1k == Erase1kMode::Absent ? 1 : 4;
    default: return 1;
    }
}

// Half-open overlap test. With the stuck sector at 0x7C0400, two bytes at 0x7C03FF end at 0x7C0401
// and count as touching it, while one byte there ends at 0x7C0400 and does not.
bool Ecu::stuck(uint32_t address, size_t length) const {
    const uint32_t first = config_.stuck_sector;
    return config_.has_stuck_sector && address < first + SECTOR_SIZE && address + length > first;
}

void Ecu::monitor_byte(uint8_t b, std::vector<Reply>& replies) {
    pending_.push_back(b);
    if (pending_.size() < monitor_command_length()) return;
    log_rx(pending_);
    run_monitor_command(replies);
    // run_monitor_command reads the command from pending_, so it can be emptied only afterwards.
    pending_.clear();
}

std::vector<uint8_t> Ecu::erase_sector(uint32_t address) {
    switch (region_of(address)) {
    case Region::MonitorArea: return triple(ERR_FLASH, FSTAT_CCIF | FSTAT_FPVIOL);
    case Region::ProgramFlash: break;
    default: return triple(ERR_FLASH, FSTAT_CCIF | FSTAT_ACCERR);
    }
    // A stuck sector returns before the counter below, so acknowledging it uses up none of the
    // erases that E1After allows.
    if (stuck(address, 1)) {
        note("sector erase acknowledged, stuck sector kept");
        return triple(ERR_NONE);
    }
    // With a limit of 2, the erases that find the counter at 0 and 1 go through and the next is
    // refused; a limit of 0 refuses from the start.
    bool refuse = config_.erase_1k == Erase1kMode::E1 ||
                  (config_.erase_1k == Erase1kMode::E1After && sectors_erased_ >= config_.erase_1k_limit);
    if (refuse) return triple(ERR_NOT_AVAILABLE);
    uint32_t start = address & ~(SECTOR_SIZE - 1);
    memories_.erase(start, start + SECTOR_SIZE);
    ++sectors_erased_;
    return triple(ERR_NONE);
}

void Ecu::run_monitor_command(std::vector<Reply>& replies) {
    const std::vector<uint8_t> cmd = pending_;
    uint8_t command = cmd[0];
    // The address is 24 bits, high byte first: 7C 04 00 gives 0x7C0400.
    uint32_t address = cmd.size() >= 4 ? static_cast<uint32_t>(cmd[1]) << 16 | cmd[2] << 8 | cmd[3] : 0;
    bool known = command == C_WAKE_UP || command == C_RESET || command == C_ERASE_ALL ||
                 command == C_DEVICE_INFO || command == C_READX || command == C_WRITEX ||
                 command == C_QUERY || (command == C_ERASE_1K && config_.erase_1k != Erase1kMode::Absent);
    if (!known) {
        replies.push_back(reply(triple(ERR_NOT_AVAILABLE)));
        return;
    }
    // An injected error answers in the command's own shape, and the command
    // itself is not carried out.
    const ErrorOn* e = error_for(command);
    if (fault_drops_command()) return;
    if (command == C_RESET) {
        restart();
        return;
    }
    std::vector<uint8_t> out;
    if (command == C_DEVICE_INFO)
        out = {DEVICE_INFO_MARK, static_cast<uint8_t>(config_.monver >> 8), static_cast<uint8_t>(config_.monver)};
    // The count byte is one less than the number of bytes read, 0x00 for one and 0xFF for 256. The
    // loop variable must be wider than 8 bits, or it could never pass 0xFF and the loop would not
    // end.
    if (command == C_READX)
        for (uint32_t i = 0; i <= cmd[4]; ++i) out.push_back(memories_.read(address + i));
    if (e) {
        std::vector<uint8_t> t = triple(e->code, FSTAT_CCIF | FSTAT_MGSTAT0, 0x00);
        out.insert(out.end(), t.begin(), t.end());
        replies.push_back(reply(out));
        char text[64];
        std::snprintf(text, sizeof text, "injected error %02x for command %02x", e->code, command);
        note(text);
        return;
    }

    std::vector<uint8_t> t;
    int extra_delay = 0;
    switch (command) {
    case C_WAKE_UP:
    case C_QUERY:
    case C_DEVICE_INFO:
    case C_READX:
        t = triple(ERR_NONE);
        break;
    case C_ERASE_ALL: {
        // The erases below know nothing of the stuck sector, so its bytes are copied first and
        // poked back afterwards. Without a stuck sector kept stays empty and the copy back does
        // nothing.
        std::vector<uint8_t> kept;
        for (uint32_t i = 0; config_.has_stuck_sector && i < SECTOR_SIZE; ++i)
            kept.push_back(memories_.read(config_.stuck_sector + i));
        memories_.erase(EXTRA_END, MONITOR_BASE);
        memories_.erase(DATA_BASE, DATA_END);
        if (!config_.erase_all_keeps_extra) memories_.erase(PFLASH_BASE, EXTRA_END);
        for (uint32_t i = 0; i < kept.size(); ++i) memories_.poke(config_.stuck_sector + i, kept[i]);
        extra_delay = config_.slow_erase_ms;
        t = triple(ERR_NONE);
        break;
    }
    case C_WRITEX: {
        // Both cases that acknowledge without storing come before program, so a write the flash
        // rules would refuse still gets ERR_NONE. A write that merely reaches into the stuck
        // sector is dropped whole.
        if (stuck(address, cmd.size() - 5)) {
            note("write acknowledged, stuck sector kept");
            t = triple(ERR_NONE);
            break;
        }
        if (active_fault_ && active_fault_->kind == FaultKind::Unstored) {
            note("fault: write acknowledged, not stored");
            t = triple(ERR_NONE);
            break;
        }
        FlashResult r = memories_.program(address, &cmd[5], cmd.size() - 5);
        t = r.ok ? triple(ERR_NONE) : flash_error(r);
        break;
    }
    case C_ERASE_1K:
        t = erase_sector(address);
        break;
    default:
        break;
    }
    out.insert(out.end(), t.begin(), t.end());
    replies.push_back(reply(out, extra_delay));
}

}  // namespace kv3sim
