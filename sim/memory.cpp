/*
 * Holds the unit's P-Flash and data pages as two byte arrays addressed by global address, and
 * keeps them in a state file. region_of decides what an address is, and every byte access follows
 * it. program and erase keep flash rules: programming only clears bits, and the monitor's area is
 * left alone. Changes to a byte's value set dirty_, which load clears.
 */
#include "sim/memory.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv3sim {

Region region_of(uint32_t address) {
    if (address >= MONITOR_BASE && address < PFLASH_END) return Region::MonitorArea;
    if (address >= PFLASH_BASE && address < MONITOR_BASE) return Region::ProgramFlash;
    if (address >= DATA_BASE && address < DATA_END) return Region::DataPages;
    return Region::Unmapped;
}

std::vector<uint8_t> monitor_stand_in() {
    // Not the monitor's real code, only enough that its area is visibly not
    // blank: a name and the hardware reset vector pointing at 0xF000.
    std::vector<uint8_t> area(PFLASH_END - MONITOR_BASE, 0xFF);
    const char name[] = "Kavrel-3 boot monitor";
    // The copy includes the name's terminating zero.
    std::memcpy(area.data(), name, sizeof name);
    area[area.size() - 2] = 0xF0;
    area[area.size() - 1] = 0x00;
    return area;
}

Memories::Memories() : pflash_(PFLASH_SIZE, 0xFF), data_(DATA_SIZE, 0xFF) {
    std::vector<uint8_t> monitor = monitor_stand_in();
    std::memcpy(&pflash_[MONITOR_BASE - PFLASH_BASE], monitor.data(), monitor.size());
}

// Returns null for unmapped addresses, so callers must test the pointer or the region first. The
// monitor's area shares the P-Flash array.
uint8_t* Memories::cell(uint32_t address) {
    switch (region_of(address)) {
    case Region::ProgramFlash:
    case Region::MonitorArea: return &pflash_[address - PFLASH_BASE];
    case Region::DataPages: return &data_[address - DATA_BASE];
    case Region::Unmapped: break;
    }
    return nullptr;
}

uint8_t Memories::read(uint32_t address) const {
    // Unmapped addresses are RAM and registers, which are not modelled.
    switch (region_of(address)) {
    case Region::ProgramFlash:
    case Region::MonitorArea: return pflash_[address - PFLASH_BASE];
    case Region::DataPages: return data_[address - DATA_BASE];
    case Region::Unmapped: break;
    }
    return 0x00;
}

FlashResult Memories::program(uint32_t address, const uint8_t* data, size_t length) {
    FlashResult result;
    // Check every byte before changing any, so a refused write leaves no trace.
    for (size_t i = 0; i < length; ++i) {
        // Addresses wrap at 24 bits, so the byte after 0xFFFFFF is 0x000000.
        uint32_t a = (address + static_cast<uint32_t>(i)) & 0xFFFFFF;
        Region r = region_of(a);
        if (r == Region::MonitorArea) {
            result = {false, FSTAT_CCIF | FSTAT_FPVIOL, 0x00, a};
            return result;
        }
        // Bytes for unmapped addresses are accepted here and dropped in the second loop, where
        // cell returns null.
        if (r == Region::Unmapped) continue;
        uint8_t now = read(a);
        // Refuses any bit that would go from 0 to 1: over 0xF0, writing 0x30 passes but 0x0F
        // fails.
        if ((data[i] & ~now) != 0) {
            result = {false, FSTAT_CCIF | FSTAT_MGSTAT0, 0x00, a};
            return result;
        }
    }
    for (size_t i = 0; i < length; ++i) {
        uint32_t a = (address + static_cast<uint32_t>(i)) & 0xFFFFFF;
        if (uint8_t* c = cell(a)) {
            if (*c != (*c & data[i])) dirty_ = true;
            *c &= data[i];
        }
    }
    return result;
}

// The end is exclusive. Monitor and unmapped addresses in the range are skipped without an error.
void Memories::erase(uint32_t from, uint32_t to) {
    for (uint32_t a = from; a < to; ++a) {
        Region r = region_of(a);
        if (r != Region::ProgramFlash && r != Region::DataPages) continue;
        uint8_t* c = cell(a);
        if (*c != 0xFF) dirty_ = true;
        *c = 0xFF;
    }
}

// Sets a byte outright, without the programming rules: it can turn bits back to 1 and change the
// monitor's area.
void Memories::poke(uint32_t address, uint8_t value) {
    if (uint8_t* c = cell(address)) {
        if (*c != value) dirty_ = true;
        *c = value;
    }
}

bool Memories::user_program_present() const {
    return read(RESET_VECTOR) != 0xFF || read(RESET_VECTOR + 1) != 0xFF;
}

uint32_t Memories::crc32(uint32_t address, uint32_t length) const {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // Comparing the length with the space left avoids overflow in address + length. A range
    // outside P-Flash gives 0.
    if (address < PFLASH_BASE || address > PFLASH_END || length > PFLASH_END - address) return 0;
    crc = ::crc32(crc, &pflash_[address - PFLASH_BASE], length);
    return static_cast<uint32_t>(crc);
}

bool Memories::load(const std::string& path, std::string& error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open state file " + path + ": " + std::strerror(errno);
        return false;
    }
    // The spare byte shows up a file that is too long. Memory is not touched until the size is
    // right.
    std::vector<uint8_t> all(STATE_FILE_SIZE + 1);
    size_t n = std::fread(all.data(), 1, all.size(), f);
    std::fclose(f);
    if (n != STATE_FILE_SIZE) {
        error = "state file " + path + " holds " + std::to_string(n) + (n > STATE_FILE_SIZE ? " or more" : "") +
                " bytes, not " + std::to_string(STATE_FILE_SIZE);
        return false;
    }
    std::memcpy(pflash_.data(), all.data(), PFLASH_SIZE);
    std::memcpy(data_.data(), all.data() + PFLASH_SIZE, DATA_SIZE);
    dirty_ = false;
    return true;
}

// write may take only part of the data or be interrupted by a signal, so it loops until all is
// out.
static bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool Memories::save(const std::string& path, std::string& error) const {
    // A reader never sees half a file: write beside it, then rename over it.
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot write state file " + tmp + ": " + std::strerror(errno);
        return false;
    }
    // P-Flash comes first, then the data pages, the order load expects.
    bool ok = write_all(fd, pflash_.data(), pflash_.size()) && write_all(fd, data_.data(), data_.size());
    // Kept now because close and unlink can overwrite errno before the message is built.
    int saved_errno = errno;
    // A write error may only be reported at close, so a failure there also prevents the rename and
    // the old state file stays.
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved_errno = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        error = "cannot write state file " + tmp + ": " + std::strerror(saved_errno);
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + tmp + " to " + path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace kv3sim
