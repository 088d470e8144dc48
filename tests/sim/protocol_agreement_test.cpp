// The virtual ECU spells the protocol's bytes itself; the loader has its own.
// They must agree, or every sim test would check the loader against a unit
// that speaks a different protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ecu/boot_phrase.h"
#include "monitor/link.h"
#include "serial/packet.h"
#include "protocol/memory_map.h"
#include "sim/memory.h"
#include "sim/options.h"
#include "sim/protocol.h"

TEST(ProtocolAgreement, MonitorCommandsAndReplyCodes) {
    const struct {
        const char* name;
        uint8_t loader;
        uint8_t sim;
    } rows[] = {
        {"C_WAKE_UP", kv3::C_WAKE_UP, kv3sim::C_WAKE_UP},
        {"C_RESET", kv3::C_RESET, kv3sim::C_RESET},
        {"C_ERASE_ALL", kv3::C_ERASE_ALL, kv3sim::C_ERASE_ALL},
        {"C_DEVICE_INFO", kv3::C_DEVICE_INFO, kv3sim::C_DEVICE_INFO},
        {"C_READX", kv3::C_READX, kv3sim::C_READX},
        {"C_WRITEX", kv3::C_WRITEX, kv3sim::C_WRITEX},
        {"C_QUERY", kv3::C_QUERY, kv3sim::C_QUERY},
        {"C_ERASE_1K", kv3::C_ERASE_1K, kv3sim::C_ERASE_1K},
        {"ERR_NONE", kv3::ERR_NONE, kv3sim::ERR_NONE},
        {"ERR_NOT_AVAILABLE", kv3::ERR_NOT_AVAILABLE, kv3sim::ERR_NOT_AVAILABLE},
        {"ERR_FLASH", kv3::ERR_FLASH, kv3sim::ERR_FLASH},
        {"MONITOR_PROMPT", kv3::MONITOR_PROMPT, kv3sim::MONITOR_PROMPT},
        {"DEVICE_INFO_MARK", kv3::DEVICE_INFO_MARK, kv3sim::DEVICE_INFO_MARK},
    };
    for (const auto& row : rows) EXPECT_EQ(row.loader, row.sim) << row.name;
}

TEST(ProtocolAgreement, FrameLayoutAndBootPhrase) {
    EXPECT_EQ(kv3::FRAME_OVERHEAD, kv3sim::FRAME_OVERHEAD);
    ASSERT_EQ(kv3::BOOT_PHRASE_LEN, kv3sim::BOOT_PHRASE_LEN);
    EXPECT_EQ(0, std::memcmp(kv3::BOOT_PHRASE, kv3sim::BOOT_PHRASE, kv3::BOOT_PHRASE_LEN));
}

// The unit's memory map, spelt by each side on its own: a loader that took
// the monitor's 4 KB or the data pages to lie elsewhere than the unit has
// them would refuse sound files or erase for files it cannot write.
TEST(ProtocolAgreement, MemoryMap) {
    const struct {
        const char* name;
        uint32_t loader;
        uint32_t sim;
    } rows[] = {
        {"program flash", kv3::PFLASH_BASE, kv3sim::PFLASH_BASE},
        {"end of the program flash", kv3::PFLASH_END, kv3sim::PFLASH_END},
        {"end of the extra flash", kv3::EXTRA_FLASH_END, kv3sim::EXTRA_END},
        {"monitor's protected area", kv3::MONITOR_AREA_BASE, kv3sim::MONITOR_BASE},
        {"data pages", kv3::DFLASH_BASE, kv3sim::DATA_BASE},
        {"end of the data pages", kv3::DFLASH_END, kv3sim::DATA_END},
        {"port states", kv3::PORTS_BASE, kv3sim::PORTS_BASE},
        {"port states' size", kv3::PORTS_SIZE, kv3sim::PORTS_SIZE},
    };
    for (const auto& row : rows) EXPECT_EQ(row.loader, row.sim) << row.name;
}
