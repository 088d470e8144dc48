// The ECU's memories: 1 MB of program flash with the boot monitor's protected
// top 4 KB, and the 32 KB of data pages that hold calibrations and port states.
// Both behave as flash: erased bytes read 0xFF and programming only clears bits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv3sim {

constexpr uint32_t PFLASH_BASE = 0x700000;
constexpr uint32_t PFLASH_SIZE = 0x100000;
constexpr uint32_t PFLASH_END = PFLASH_BASE + PFLASH_SIZE;   // exclusive
constexpr uint32_t EXTRA_END = 0x7C0000;                     // extra flash is 0x700000-0x7BFFFF
constexpr uint32_t MONITOR_BASE = 0x7FF000;                  // the monitor's own code, protected
constexpr uint32_t RESET_VECTOR = 0x7FEFFE;                  // reset pseudo-vector of the user program
constexpr uint32_t DATA_BASE = 0x100000;
constexpr uint32_t DATA_SIZE = 0x8000;
constexpr uint32_t DATA_END = DATA_BASE + DATA_SIZE;         // exclusive
constexpr uint32_t DATA_PAGE_SIZE = 0x400;
constexpr int DATA_PAGES = 32;
constexpr uint32_t PORTS_BASE = 0x107C00;
constexpr uint32_t PORTS_SIZE = 0x100;
constexpr uint32_t SECTOR_SIZE = 0x400;

// Size of the state file: the program flash image followed by the data pages.
constexpr size_t STATE_FILE_SIZE = PFLASH_SIZE + DATA_SIZE;

// Flash controller status (FSTAT) after a refused command, sent with the 0xEC error.
constexpr uint8_t FSTAT_CCIF = 0x80;
constexpr uint8_t FSTAT_ACCERR = 0x20;
constexpr uint8_t FSTAT_FPVIOL = 0x10;
constexpr uint8_t FSTAT_MGSTAT0 = 0x01;

enum class Region { ProgramFlash, MonitorArea, DataPages, Unmapped };

Region region_of(uint32_t address);

struct FlashResult {
    bool ok = true;
    uint8_t fstat = 0;       // meaningful when !ok
    uint8_t ferstat = 0;
    uint32_t address = 0;    // first byte that failed
};

class Memories {
public:
    // A unit fresh from the factory: everything erased but the monitor's area,
    // which holds a stand-in for the monitor code.
    Memories();

    uint8_t read(uint32_t address) const;
    // Programs like the flash controller: bits can only go from 1 to 0. A write
    // that touches the monitor's area, or needs any bit to go from 0 to 1, is
    // refused whole and changes nothing. Addresses outside both memories are
    // RAM and registers, which this model does not keep: such bytes are accepted
    // and forgotten.
    FlashResult program(uint32_t address, const uint8_t* data, size_t length);
    // Erases [from, to) within program flash or data pages; the monitor's area
    // is never touched.
    void erase(uint32_t from, uint32_t to);
    // Sets a byte as it stands, bypassing flash rules (start images, tests).
    void poke(uint32_t address, uint8_t value);

    // The reset pseudo-vector holds something: a user program is in flash.
    bool user_program_present() const;

    uint32_t crc32(uint32_t address, uint32_t length) const;  // program flash only

    const std::vector<uint8_t>& pflash() const { return pflash_; }
    const std::vector<uint8_t>& data() const { return data_; }

    // State file: raw bytes, STATE_FILE_SIZE long. Load refuses a file of any
    // other size; save writes a temporary file and renames it over the old one.
    bool load(const std::string& path, std::string& error);
    bool save(const std::string& path, std::string& error) const;

    bool dirty() const { return dirty_; }
    void clear_dirty() { dirty_ = false; }

private:
    uint8_t* cell(uint32_t address);
    std::vector<uint8_t> pflash_;
    std::vector<uint8_t> data_;
    bool dirty_ = false;
};

// The bytes the fresh unit holds at MONITOR_BASE.
std::vector<uint8_t> monitor_stand_in();

}  // namespace kv3sim
