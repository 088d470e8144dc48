/*
 * Models the flash controller's registers against a cycle count. A program fills the command words
 * through FCCOBIX and FCCOB, then writes CCIF to FSTAT to launch. An accepted command lowers CCIF
 * and gets an end time, but memory stays as it was until advance, which read and write call first,
 * sees that time reached and has finish do the work. Commands aimed at protected flash are
 * recorded as hits, and those the model cannot run throw ModelStop.
 */
#include "sim/flash_module.h"

#include <cstdio>

#include "sim/cpu_s12x.h"
#include "sim/memory.h"

namespace kv3sim {

namespace {

constexpr uint8_t CCIF = 0x80, ACCERR = 0x20, FPVIOL = 0x10, MGSTAT0 = 0x01;

// The 1 MB part's P-Flash blocks; a command works on one of them at a time.
struct Block {
    // The block includes from but not to, so neighbours share a boundary value without
    // overlapping.
    uint32_t from, to;
};
constexpr Block BLOCKS[] = {{0x700000, 0x740000}, {0x740000, 0x780000}, {0x780000, 0x7A0000},
                            {0x7A0000, 0x7C0000}, {0x7C0000, 0x800000}};

const Block* block_of(uint32_t global) {
    for (const Block& b : BLOCKS)
        if (global >= b.from && global < b.to) return &b;
    return nullptr;
}

std::string hex(uint32_t v, int digits) {
    char t[16];
    std::snprintf(t, sizeof t, "0x%0*X", digits, v);
    return t;
}

}  // namespace

FlashModule::FlashModule(Memories& memories, const FlashClock& clock) : memories_(memories), clock_(clock) {}

void FlashModule::reset() {
    fclkdiv_ = 0;
    fccobix_ = 0;
    fstat_ = CCIF;
    for (uint16_t& w : fccob_) w = 0;
}

bool FlashModule::owns(uint16_t reg) {
    return reg == REG_FCLKDIV || reg == REG_FCCOBIX || reg == REG_FSTAT || reg == REG_FCCOB || reg == REG_FCCOB + 1;
}

bool FlashModule::block_busy(uint32_t global) const {
    return running() && global >= busy_from_ && global < busy_to_;
}

uint8_t FlashModule::read(uint16_t reg, uint64_t now) {
    advance(now);
    switch (reg) {
    case REG_FCLKDIV: return fclkdiv_;
    case REG_FCCOBIX: return fccobix_;
    // MGBUSY is not stored in fstat_ but worked out at each read, so it cannot disagree with
    // running().
    case REG_FSTAT: return static_cast<uint8_t>(fstat_ | (running() ? FSTAT_MGBUSY : 0));
    case REG_FCCOB: return static_cast<uint8_t>(fccob_[fccobix_] >> 8);
    default: return static_cast<uint8_t>(fccob_[fccobix_]);
    }
}

void FlashModule::write(uint16_t reg, uint8_t value, uint64_t now) {
    advance(now);
    switch (reg) {
    case REG_FCLKDIV:
        // FDIV is written once after reset, and not while a command runs.
        if (!(fclkdiv_ & FCLKDIV_FDIVLD) && !running()) fclkdiv_ = static_cast<uint8_t>(FCLKDIV_FDIVLD | (value & 0x7F));
        return;
    case REG_FCCOBIX:
        // The mask keeps the index into fccob_ within 0 to 7, whatever the program writes.
        if (!running()) fccobix_ = value & 0x07;
        return;
    case REG_FCCOB:
        if (!running()) fccob_[fccobix_] = static_cast<uint16_t>((fccob_[fccobix_] & 0x00FF) | value << 8);
        return;
    case REG_FCCOB + 1:
        if (!running()) fccob_[fccobix_] = static_cast<uint16_t>((fccob_[fccobix_] & 0xFF00) | value);
        return;
    default: break;
    }
    // FSTAT: ACCERR and FPVIOL clear when written 1; CCIF written 1 launches,
    // unless one of them was set before this write.
    const bool errors_before = fstat_ & (ACCERR | FPVIOL);
    // errors_before was taken ahead of this clear, so one write cannot both clear an error and
    // launch. With ACCERR set, writing 0xA0 only clears it; a further write of 0x80 launches.
    fstat_ = static_cast<uint8_t>(fstat_ & ~(value & (ACCERR | FPVIOL)));
    if ((value & CCIF) && !running() && !errors_before) launch(now);
}

void FlashModule::refuse_launch(uint8_t bits, uint64_t now) {
    // CCIF stays set, so a program polling it sees the refused command as over at once, and the
    // logged status is already final.
    fstat_ = static_cast<uint8_t>(fstat_ | bits);
    commands_.push_back({now, static_cast<uint8_t>(fccob_[0] >> 8), static_cast<uint32_t>(fccob_[0] & 0x7F) << 16 | fccob_[1], fstat_});
}

void FlashModule::hit(const char* what, uint32_t address, uint64_t now) {
    std::string area = address >= CONFIG_FIELD && address < CONFIG_FIELD + 16 ? "the flash configuration field"
                                                                               : "the monitor's 4 KB";
    hits_.push_back(std::string(what) + " at " + hex(address, 6) + " hits " + area + " (cycle " +
                    std::to_string(now) + ")");
    refuse_launch(FPVIOL, now);
}

void FlashModule::launch(uint64_t now) {
    // Word 0 holds the command in its high byte and the upper address bits in its low byte; word 1
    // holds the rest. A low byte of 0x7B and a word 1 of 0x1234 give address 0x7B1234.
    const uint8_t command = static_cast<uint8_t>(fccob_[0] >> 8);
    // The module ignores address bit 23.
    const uint32_t address = static_cast<uint32_t>(fccob_[0] & 0x7F) << 16 | fccob_[1];
    fstat_ = static_cast<uint8_t>(fstat_ & ~MGSTAT0 & ~0x02);
    const bool in_pflash = address >= PFLASH_BASE && address < PFLASH_END;
    const bool is_protected = address >= PROTECTED_BASE && address < PFLASH_END;
    // Commands that erase or program, but that the model does not run: only
    // their aim at protected flash is judged.
    switch (command) {
    case 0x06: if (is_protected) return hit("Program P-Flash", address, now); break;
    case 0x08: return hit("Erase All Blocks", PROTECTED_BASE, now);
    case 0x09: if (block_of(address) == &BLOCKS[4]) return hit("Erase Flash Block", address, now); break;
    case 0x0B: return hit("Unsecure Flash", CONFIG_FIELD, now);
    default: break;
    }
    if (command != CMD_ERASE_VERIFY_SECTION && command != CMD_ERASE_SECTOR)
        throw ModelStop("flash command " + hex(command, 2) + " on " + hex(address, 6) + " is not modelled");
    const uint32_t sector = address & ~(SECTOR_SIZE - 1);
    // Judged before the set-up checks below, so an erase aimed at protected flash is a hit even if
    // its FCCOBIX or divider is wrong.
    if (command == CMD_ERASE_SECTOR && in_pflash && is_protected) return hit("Erase P-Flash Sector", sector, now);

    const uint32_t phrases = command == CMD_ERASE_VERIFY_SECTION ? fccob_[2] : 0;
    const Block* block = block_of(address);
    // The index must stand on the last word the command uses, and a verify may not leave its
    // block: from 0x7BFFF0, 2 phrases of 8 bytes end exactly at 0x7C0000 and pass, while 3 are
    // refused.
    const bool bad = !(fclkdiv_ & FCLKDIV_FDIVLD) || !in_pflash || (address & 7) != 0 ||
                     fccobix_ != (command == CMD_ERASE_VERIFY_SECTION ? 2 : 1) ||
                     (command == CMD_ERASE_VERIFY_SECTION &&
                      (phrases == 0 || !block || address + phrases * 8 > block->to));
    if (bad) return refuse_launch(ACCERR, now);

    uint64_t cycles = 450 + phrases;
    if (command == CMD_ERASE_SECTOR) {
        // The flash clock must lie within 0.8-1.05 MHz; outside it the part
        // erases badly or wears, which the model does not guess at.
        const uint32_t fclk = clock_.oscclk_hz / ((fclkdiv_ & 0x7F) + 1u);
        if (fclk < 800000 || fclk > 1050000)
            throw ModelStop("sector erase with a flash clock of " + std::to_string(fclk) +
                            " Hz, outside 0.8-1.05 MHz (FCLKDIV " + hex(fclkdiv_, 2) + ")");
        // The 64-bit constant keeps the product from overflowing. With a 40 MHz bus and a 1 MHz
        // flash clock this gives 800800 + 700 = 801500 cycles.
        cycles = 20020ull * clock_.bus_hz / fclk + 700;
    }
    fstat_ = static_cast<uint8_t>(fstat_ & ~CCIF);
    done_at_ = now + cycles;
    busy_from_ = block->from;
    busy_to_ = block->to;
    running_ = commands_.size();
    // The status is logged as 0 until finish fills it in through the index in running_.
    commands_.push_back({now, command, address, 0});
}

void FlashModule::advance(uint64_t now) {
    // The command takes effect at the first call at or after done_at_, so flash looked at before
    // that call still shows its old bytes.
    if (running() && now >= done_at_) finish();
}

void FlashModule::finish() {
    FlashCommand& c = commands_[running_];
    const uint32_t sector = c.address & ~(SECTOR_SIZE - 1);
    const bool stuck = has_stuck_ && sector == stuck_;
    if (c.command == CMD_ERASE_SECTOR) {
        // A stuck sector keeps its bytes and the erase ends with MGSTAT0, which is how the program
        // learns that it failed.
        if (!stuck) memories_.erase(sector, sector + SECTOR_SIZE);
        if (stuck) fstat_ |= MGSTAT0;
    } else {
        // The phrase count can be read again here because write drops changes to FCCOB while a
        // command runs.
        const uint32_t end = c.address + fccob_[2] * 8u;
        for (uint32_t a = c.address; a < end; ++a)
            if (memories_.read(a) != 0xFF) {
                fstat_ |= MGSTAT0;
                break;
            }
    }
    // CCIF is raised before the status is copied, so the log shows the command as complete
    // together with its result bits.
    fstat_ |= CCIF;
    c.fstat = fstat_;
}

}  // namespace kv3sim
