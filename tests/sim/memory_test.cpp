// The memories and their state file; the S-record reader of the virtual ECU and
// the eraser recognition built on it.
#include <gtest/gtest.h>

#include <fstream>

#include "sim/memory.h"
#include "sim/srec.h"
#include "sim_rig.h"
#include "support/sim_process.h"

using namespace simtest;
using namespace kv3sim;

namespace {

// Checks the unit's memories from the address map up to S-record files placed into them. Bytes
// enter by poke, which writes any value, by program, which follows the flash rule, by loading a
// state file, or by placing parsed records; reads, CRCs and the raw vectors then show what was
// stored. The cases here sit on both sides of the region borders, since an end that is off by one
// would let a write reach the monitor.
TEST(SimMemory, Regions) {
    struct Case {
        uint32_t address;
        Region region;
    } cases[] = {
        {0x700000, Region::ProgramFlash}, {0x7FEFFF, Region::ProgramFlash}, {0x7FF000, Region::MonitorArea},
        {0x7FFFFF, Region::MonitorArea},  {0x800000, Region::Unmapped},     {0x6FFFFF, Region::Unmapped},
        {0x100000, Region::DataPages},    {0x107FFF, Region::DataPages},    {0x108000, Region::Unmapped},
        {0x000000, Region::Unmapped},
    };
    for (const Case& c : cases) EXPECT_EQ(region_of(c.address), c.region) << std::hex << c.address;
}

TEST(SimMemory, FreshUnitIsErasedButForTheMonitor) {
    Memories m;
    EXPECT_FALSE(m.user_program_present());
    EXPECT_FALSE(m.dirty());
    // One address per 0x1000 bytes is sampled, stopping short of the monitor at 0x7FF000, which is
    // not erased.
    for (uint32_t a = 0x700000; a < 0x7FF000; a += 0x1000) ASSERT_EQ(m.read(a), 0xFF);
    EXPECT_EQ(m.read(0x100000), 0xFF);
    std::vector<uint8_t> monitor(m.pflash().end() - 0x1000, m.pflash().end());
    EXPECT_EQ(monitor, monitor_stand_in());
    EXPECT_NE(monitor, std::vector<uint8_t>(0x1000, 0xFF));
}

// Programming can turn a 1 bit into 0 but not back. A5 to A4 clears bit 0 and passes; A4 to B4
// would have to set bit 4, so it fails, reports the address and leaves the cell as it was.
TEST(SimMemory, ProgramOnlyClearsBits) {
    Memories m;
    uint8_t a5[] = {0xA5};
    EXPECT_TRUE(m.program(0x7A0000, a5, 1).ok);
    EXPECT_TRUE(m.dirty());
    uint8_t a4[] = {0xA4};
    EXPECT_TRUE(m.program(0x7A0000, a4, 1).ok);
    EXPECT_EQ(m.read(0x7A0000), 0xA4);
    uint8_t b4[] = {0xB4};
    FlashResult r = m.program(0x7A0000, b4, 1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fstat, 0x81);
    EXPECT_EQ(r.address, 0x7A0000u);
    EXPECT_EQ(m.read(0x7A0000), 0xA4);
}

TEST(SimMemory, CrcIsZlibCrc) {
    Memories m;
    for (uint32_t i = 0; i < 0x400; ++i) m.poke(0x7B0000 + i, static_cast<uint8_t>(i ^ 0x3C));
    // The vector starts at 0x700000, so address 0x7B0000 is index 0xB0000.
    EXPECT_EQ(m.crc32(0x7B0000, 0x400), zcrc(&m.pflash()[0xB0000], 0x400));
    EXPECT_EQ(m.crc32(0x7B0000, 0), 0u);
}

// The file holds 0x100000 bytes of flash and 0x8000 of data pages, 1081344 in all. Flash address
// 0x7FFFFE therefore lies at offset 0xFFFFE, and a data page address equals its own offset:
// 0x107C22 is found at 0x107C22.
TEST(SimMemory, StateFileRoundTripAndLayout) {
    kv3test::TempDir dir;
    std::string path = dir.file("state.bin");
    Memories m;
    m.poke(0x700000, 0x01);
    m.poke(0x7FFFFE, 0x02);
    m.poke(0x100000, 0x03);
    m.poke(0x107C22, 0x04);
    std::string error;
    ASSERT_TRUE(m.save(path, error)) << error;

    // The documented layout: flash first, then data pages, raw.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(raw.size(), 1081344u);
    EXPECT_EQ(raw[0], 0x01);
    EXPECT_EQ(raw[0xFFFFE], 0x02);
    EXPECT_EQ(raw[0x100000], 0x03);
    EXPECT_EQ(raw[0x100000 + 0x7C22], 0x04);

    Memories back;
    ASSERT_TRUE(back.load(path, error)) << error;
    EXPECT_EQ(back.pflash(), m.pflash());
    EXPECT_EQ(back.data(), m.data());
    // Loading replaces the contents without counting as a change that needs saving.
    EXPECT_FALSE(back.dirty());

    kv3test::SimState s = kv3test::read_sim_state(path);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.at(0x107C22), 0x04);
    EXPECT_EQ(s.range(0x7FFFFE, 2), hex("02 00"));
    EXPECT_TRUE(s.erased(0x700001, 0x1000));
}

TEST(SimMemory, StateFileOfWrongSizeIsRefused) {
    kv3test::TempDir dir;
    std::string path = dir.file("short.bin");
    std::ofstream(path) << "too short";
    Memories m;
    // Zero differs from the erased FF, so the later read shows that a refused load did not reset
    // the memory.
    m.poke(0x700000, 0x00);
    std::string error;
    EXPECT_FALSE(m.load(path, error));
    EXPECT_NE(error.find("1081344"), std::string::npos) << error;
    EXPECT_EQ(m.read(0x700000), 0x00);
    EXPECT_FALSE(m.load(dir.file("missing.bin"), error));
}

// The count covers address, data and checksum: 06 in the S1 line is 2 + 3 + 1. The checksum is the
// complement of the sum's low byte, so 06+00+00+01+02+03 = 0C gives F3. Lower-case hex and a
// trailing CR LF are accepted too.
TEST(SimSRecord, ParsesEachAddressWidth) {
    struct Case {
        const char* line;
        char type;
        uint32_t address;
        Bytes data;
    } cases[] = {
        {"S1060000010203F3", '1', 0x0000, hex("01 02 03")},
        {"S2077FC000010203B3\r\n", '2', 0x7FC000, hex("01 02 03")},
        {"S30800100000010203e1", '3', 0x00100000, hex("01 02 03")},
        {"S9030000FC", '9', 0x0000, {}},
        {"S80400C0003B", '8', 0x00C000, {}},
    };
    for (const Case& c : cases) {
        SRecord r;
        std::string why;
        ASSERT_TRUE(parse_srecord(c.line, r, why)) << c.line << ": " << why;
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.address, c.address);
        EXPECT_EQ(r.data, c.data);
    }
}

// The S4 line and the S102 line carry correct checksums, so they can only be refused for their
// type and their count.
TEST(SimSRecord, RefusesBrokenRecords) {
    for (const char* line : {"S1060000010203F4",  // checksum off by one
                             "S1070000010203F3",  // count longer than the line
                             "S10600000102G3F3",  // not hex
                             "S4030000FC",        // no such type
                             "S10200FD",          // count too small for the address
                             "S1060000010203F",   // odd length
                             "Q KV3-format", ""}) {
        SRecord r;
        std::string why;
        EXPECT_FALSE(parse_srecord(line, r, why)) << line;
        EXPECT_FALSE(why.empty());
    }
}

TEST(SimSRecord, FilePlacementFoldsAndSkips) {
    kv3test::TempDir dir;
    std::string path = dir.file("old.s19");
    std::ofstream(path) << "QKV3-format-1.00\n"
                           "S0050000686929\n"
                           "S2077FC000010203B3\n"   // program flash
                           "S2071000200A0B0CA7\n"   // data page 0
                           "S2077FFFF0AABBCC59\n"   // monitor area: skipped
                           "S106800011121343\n"     // 0x8000 folds to 0x4000: RAM
                           "S804000000FB\n";
    std::vector<SRecord> records;
    std::string error;
    ASSERT_TRUE(read_srecord_file(path, records, error)) << error;
    // Seven lines give six records: the leading Q line is passed over, while the S0 and S8 records
    // are kept.
    ASSERT_EQ(records.size(), 6u);
    // Addresses 0x8000 to 0xBFFF drop by 0x4000; from 0xC000 on they stay as they are.
    EXPECT_EQ(load_address(0x8000), 0x4000u);
    EXPECT_EQ(load_address(0xBFFF), 0x7FFFu);
    EXPECT_EQ(load_address(0xC000), 0xC000u);
    Memories m;
    // The result is not the number of records stored: two land, at 0x7FC000 and 0x100020, yet it
    // is 1.
    EXPECT_EQ(place_records(m, records), 1);
    EXPECT_EQ(m.read(0x7FC000), 0x01);
    EXPECT_EQ(m.read(0x7FC002), 0x03);
    EXPECT_EQ(m.read(0x100020), 0x0A);
    EXPECT_EQ(m.read(0x7FFFF0), monitor_stand_in()[0xFF0]);

    std::ofstream(dir.file("bad.s19")) << "S1060000010203F3\nS1060000010203F4\n";
    EXPECT_FALSE(read_srecord_file(dir.file("bad.s19"), records, error));
    // The error names the line, counted from 1; here the second one has the wrong checksum.
    EXPECT_NE(error.find(":2:"), std::string::npos) << error;
}

}  // namespace
