// The boot monitor: every command with its reply, the flash rules, the
// single-sector erase modes, the erase-all, injected errors and the reset.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "image/eraser.h"
#include "sim/ecu.h"
#include "sim/srec.h"
#include "sim_rig.h"

using namespace simtest;
using kv3sim::Mode;

namespace {

const Bytes OK = hex("E0 00 3E");
const Bytes UNKNOWN = hex("E1 00 3E");

Bytes writex(uint32_t address, const Bytes& data) {
    Bytes b{0xC1, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address), static_cast<uint8_t>(data.size() - 1)};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes readx(uint32_t address, uint8_t len_byte) {
    return {0xC0, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address), len_byte};
}

Bytes erase_1k(uint32_t address) {
    return {0xC4, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address)};
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SimMonitor, SingleByteCommands) {
    Rig rig({"--monver", "0390"});
    rig.on();
    ASSERT_EQ(rig.ecu->mode(), Mode::Monitor);  // fresh unit: no program, so the monitor runs
    EXPECT_EQ(rig.send({0x0D}), OK);
    EXPECT_EQ(rig.send({0xC2}), OK);
    EXPECT_EQ(rig.send({0xB7}), hex("DC 03 90 E0 00 3E"));
    // The loader's 'Q' probe reaches the monitor as an unknown command.
    EXPECT_EQ(rig.send({'Q'}), UNKNOWN);
    EXPECT_EQ(rig.send({0xB5}), UNKNOWN);
    EXPECT_EQ(rig.send({0x00}), UNKNOWN);
}

TEST(SimMonitor, ReadX) {
    Rig rig;
    Bytes ports;
    for (int i = 0; i < 16; ++i) ports.push_back(static_cast<uint8_t>(0x30 + i));
    for (size_t i = 0; i < ports.size(); ++i) rig.mem.poke(0x107C00 + static_cast<uint32_t>(i), ports[i]);
    rig.on();
    EXPECT_EQ(rig.send(readx(0x107C00, 0x0F)), cat(ports, OK));
    EXPECT_EQ(rig.send(readx(0x700000, 0x00)), hex("FF E0 00 3E"));
    Bytes full = rig.send(readx(0x7FF000, 0xFF));
    ASSERT_EQ(full.size(), 256u + 3u);
    EXPECT_EQ(Bytes(full.begin(), full.begin() + 8), text("Kavrel-3"));  // the monitor's own area reads
    EXPECT_EQ(rig.send(readx(0x004000, 0x01)), hex("00 00 E0 00 3E"));  // RAM: not modelled
}

TEST(SimMonitor, WriteXProgramsFlashAndDataPages) {
    Rig rig;
    rig.on();
    Bytes data;
    for (int i = 0; i < 16; ++i) data.push_back(static_cast<uint8_t>(i * 17));
    EXPECT_EQ(rig.send(writex(0x7C0000, data)), OK);
    EXPECT_EQ(rig.read_mem(0x7C0000, 16), data);
    EXPECT_EQ(rig.read_mem(0x7C0010, 1), hex("FF"));
    EXPECT_EQ(rig.send(writex(0x107C00, data)), OK);
    EXPECT_EQ(rig.read_mem(0x107C00, 16), data);
    // The same bytes again, or bytes with fewer bits set, are fine: bits only clear.
    EXPECT_EQ(rig.send(writex(0x7C0000, data)), OK);
    EXPECT_EQ(rig.send(writex(0x7C0001, hex("00"))), OK);
    EXPECT_EQ(rig.read_mem(0x7C0001, 1), hex("00"));
    // RAM and registers (the eraser's header record lands at 0) are accepted.
    EXPECT_EQ(rig.send(writex(0x000000, text("eraser.s19"))), OK);
    EXPECT_TRUE(rig.mem.dirty());
}

TEST(SimMonitor, WriteXArrivingInPiecesIsTheSame) {
    Rig rig;
    rig.on();
    Bytes cmd = writex(0x7A0010, hex("12 34 56"));
    for (size_t i = 0; i + 1 < cmd.size(); ++i) EXPECT_TRUE(rig.send({cmd[i]}).empty());
    EXPECT_EQ(rig.send({cmd.back()}), OK);
    EXPECT_EQ(rig.read_mem(0x7A0010, 3), hex("12 34 56"));
}

TEST(SimMonitor, WriteXTakesOneTo256BytesUpToASectorEdge) {
    Rig rig;
    rig.on();
    auto ramp = [](size_t n, uint8_t first) {
        Bytes b;
        for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(first + i));
        return b;
    };
    // Length byte 0x00 is one byte; 0xFF is 256, here ending on the last byte
    // of a flash sector and of a data page.
    EXPECT_EQ(rig.send(writex(0x7C0000, hex("5A"))), OK);
    EXPECT_EQ(rig.read_mem(0x7C0000, 2), hex("5A FF"));
    const Bytes full = ramp(256, 0x10);
    ASSERT_EQ(writex(0x7C0300, full)[4], 0xFF);
    EXPECT_EQ(rig.send(writex(0x7C0300, full)), OK);
    EXPECT_EQ(rig.read_mem(0x7C0300, 256), full);
    EXPECT_EQ(rig.read_mem(0x7C02FF, 1), hex("FF"));
    EXPECT_EQ(rig.read_mem(0x7C0400, 1), hex("FF"));
    EXPECT_EQ(rig.send(writex(0x100700, full)), OK);
    EXPECT_EQ(rig.read_mem(0x100700, 256), full);
    EXPECT_EQ(rig.read_mem(0x100800, 1), hex("FF"));
    // The next command is read from the byte after the 256 data bytes, even
    // when both arrive together.
    const Bytes more = ramp(200, 0x80);
    EXPECT_EQ(rig.send(cat(writex(0x7C0400, more), hex("0D"))), cat(OK, OK));
    EXPECT_EQ(rig.read_mem(0x7C0400, 200), more);
    EXPECT_EQ(rig.read_mem(0x7C04C8, 1), hex("FF"));
}

TEST(SimMonitor, WriteNeedingZeroToOneIsAFlashError) {
    Rig rig;
    rig.on();
    ASSERT_EQ(rig.send(writex(0x7C0100, hex("0F 0F"))), OK);
    // 0x0F -> 0x1F needs a bit set: the whole write is refused, nothing changes.
    EXPECT_EQ(rig.send(writex(0x7C00FF, hex("00 0F 1F 00"))), hex("EC 81 00 00 3E"));
    EXPECT_EQ(rig.read_mem(0x7C00FF, 4), hex("FF 0F 0F FF"));
    // Data pages follow the same rule.
    ASSERT_EQ(rig.send(writex(0x100000, hex("00"))), OK);
    EXPECT_EQ(rig.send(writex(0x100000, hex("01"))), hex("EC 81 00 00 3E"));
}

TEST(SimMonitor, MonitorAreaIsProtected) {
    Rig rig;
    rig.on();
    Bytes before = rig.read_mem(0x7FF000, 0x1000);
    EXPECT_EQ(rig.send(writex(0x7FFFF0, Bytes(16, 0x00))), hex("EC 90 00 00 3E"));
    // A write that only reaches into the area is refused whole.
    EXPECT_EQ(rig.send(writex(0x7FEFF8, Bytes(16, 0x00))), hex("EC 90 00 00 3E"));
    EXPECT_EQ(rig.read_mem(0x7FEFF8, 8), Bytes(8, 0xFF));
    EXPECT_EQ(rig.send(erase_1k(0x7FF400)), hex("EC 90 00 00 3E"));
    EXPECT_EQ(rig.send({0xB6}), OK);
    EXPECT_EQ(rig.read_mem(0x7FF000, 0x1000), before);
}

TEST(SimMonitor, EraseAll) {
    for (bool keeps_extra : {false, true}) {
        Rig rig(keeps_extra ? std::vector<std::string>{"--start", "monitor", "--erase-all-keeps-extra"}
                            : std::vector<std::string>{"--start", "monitor"});
        for (uint32_t a : {0x700000u, 0x7BFFFFu, 0x7C0000u, 0x7FEFFFu, 0x100000u, 0x107CFFu, 0x107FFFu})
            rig.mem.poke(a, 0x00);
        rig.on();
        EXPECT_EQ(rig.send({0xB6}), OK);
        EXPECT_EQ(rig.read_mem(0x7C0000, 1), hex("FF"));
        EXPECT_EQ(rig.read_mem(0x7FEFFF, 1), hex("FF"));
        EXPECT_EQ(rig.read_mem(0x100000, 1), hex("FF"));
        EXPECT_EQ(rig.read_mem(0x107CFF, 1), hex("FF"));
        EXPECT_EQ(rig.read_mem(0x107FFF, 1), hex("FF"));
        Bytes extra = keeps_extra ? hex("00") : hex("FF");
        EXPECT_EQ(rig.read_mem(0x700000, 1), extra) << keeps_extra;
        EXPECT_EQ(rig.read_mem(0x7BFFFF, 1), extra) << keeps_extra;
    }
}

// A unit that keeps one sector's bytes while acknowledging every change to it.
TEST(SimMonitor, StuckSectorAcknowledgesChangesAndKeepsItsBytes) {
    Rig rig({"--start", "monitor", "--stuck-sector", "7C4410"});
    rig.fill(0x7C4000, 0xC00, 0x5A);
    rig.on();
    EXPECT_EQ(rig.send({0xB6}), OK);
    EXPECT_EQ(rig.read_mem(0x7C4400, 0x400), Bytes(0x400, 0x5A));
    EXPECT_EQ(rig.read_mem(0x7C43FF, 1), hex("FF"));
    EXPECT_EQ(rig.read_mem(0x7C4800, 1), hex("FF"));
    EXPECT_EQ(rig.send(erase_1k(0x7C4400)), OK);
    EXPECT_EQ(rig.read_mem(0x7C4400, 1), hex("5A"));
    // A write that reaches into the sector is dropped whole; its neighbours are written.
    EXPECT_EQ(rig.send(writex(0x7C43F8, Bytes(16, 0x00))), OK);
    EXPECT_EQ(rig.read_mem(0x7C43F8, 16), cat(Bytes(8, 0xFF), Bytes(8, 0x5A)));
    EXPECT_EQ(rig.send(writex(0x7C4800, hex("01 02"))), OK);
    EXPECT_EQ(rig.read_mem(0x7C4800, 2), hex("01 02"));
}

TEST(SimMonitor, SlowEraseDelaysOnlyTheEraseAll) {
    Rig rig({"--slow-erase", "1500", "--reply-delay", "3"});
    rig.on();
    auto erase = rig.replies({0xB6});
    ASSERT_EQ(erase.size(), 1u);
    EXPECT_EQ(erase[0].delay_ms, 1503);
    auto wake = rig.replies({0x0D});
    ASSERT_EQ(wake.size(), 1u);
    EXPECT_EQ(wake[0].delay_ms, 3);
}

TEST(SimMonitor, SectorEraseSupported) {
    Rig rig;
    rig.fill(0x700000, 0x800, 0x00);
    rig.on();
    // The loader's probe: the lone command byte gets no answer...
    EXPECT_TRUE(rig.send({0xC4}).empty());
    // ...because the monitor waits for the address.
    EXPECT_EQ(rig.send(hex("70 04 10")), OK);  // any address within the sector
    EXPECT_EQ(rig.read_mem(0x700400, 0x400), Bytes(0x400, 0xFF));
    EXPECT_EQ(rig.read_mem(0x7003FF, 1), hex("00"));
    EXPECT_EQ(rig.read_mem(0x700800, 1), hex("FF"));
    EXPECT_EQ(rig.read_mem(0x700000, 1), hex("00"));
    EXPECT_EQ(rig.send(erase_1k(0x100000)), hex("EC A0 00 00 3E"));  // not program flash
}

TEST(SimMonitor, SectorEraseAbsent) {
    Rig rig({"--erase-1k", "absent"});
    rig.fill(0x700000, 0x400, 0x00);
    rig.on();
    EXPECT_EQ(rig.send({0xC4}), UNKNOWN);
    // Were the address sent anyway, its bytes would be commands of their own.
    EXPECT_EQ(rig.send(hex("70 00 00")), cat(cat(UNKNOWN, UNKNOWN), UNKNOWN));
    EXPECT_EQ(rig.read_mem(0x700000, 1), hex("00"));
}

TEST(SimMonitor, SectorEraseAnsweringE1) {
    Rig rig({"--erase-1k", "e1"});
    rig.fill(0x700000, 0x400, 0x00);
    rig.on();
    EXPECT_TRUE(rig.send({0xC4}).empty());
    EXPECT_EQ(rig.send(hex("70 00 00")), UNKNOWN);
    EXPECT_EQ(rig.read_mem(0x700000, 1), hex("00"));
}

TEST(SimMonitor, SectorEraseAnsweringE1AfterSomeSectors) {
    Rig rig({"--erase-1k", "e1-after=2"});
    rig.fill(0x700000, 0xC00, 0x00);
    rig.on();
    EXPECT_EQ(rig.send(erase_1k(0x700000)), OK);
    EXPECT_EQ(rig.send(erase_1k(0x700400)), OK);
    EXPECT_EQ(rig.send(erase_1k(0x700800)), UNKNOWN);
    EXPECT_EQ(rig.read_mem(0x700000, 1), hex("FF"));
    EXPECT_EQ(rig.read_mem(0x700400, 1), hex("FF"));
    EXPECT_EQ(rig.read_mem(0x700800, 1), hex("00"));
}

TEST(SimMonitor, InjectedErrorsReplaceTheCommand) {
    Rig rig({"--error-on", "C1:2=E5", "--error-on", "C0=E7", "--error-on", "B6:1=EC", "--error-on", "B7=E3"});
    rig.mem.poke(0x7C0000, 0x00);
    rig.on();
    EXPECT_EQ(rig.send(writex(0x7A0000, hex("11"))), OK);
    EXPECT_EQ(rig.send(writex(0x7A0001, hex("22"))), hex("E5 00 3E"));
    EXPECT_EQ(rig.send(writex(0x7A0002, hex("33"))), OK);
    EXPECT_EQ(rig.read_mem(0x7A0000, 3), hex("11 FF 33"));  // the refused write was not done
    // Replies that carry data keep it.
    EXPECT_EQ(rig.send(readx(0x7A0000, 0x00)), hex("11 E7 00 3E"));
    EXPECT_EQ(rig.send({0xB7}), hex("DC 03 00 E3 00 3E"));
    // A flash error brings its two register bytes; the erase did not happen.
    EXPECT_EQ(rig.send({0xB6}), hex("EC 81 00 00 3E"));
    EXPECT_EQ(rig.read_mem(0x7C0000, 1), hex("00"));
    EXPECT_EQ(rig.send({0xB6}), OK);
    EXPECT_EQ(rig.read_mem(0x7C0000, 1), hex("FF"));
}

TEST(SimMonitor, ResetStartsTheFirmwareOnlyWhenThereIsOne) {
    struct Case {
        bool program;
        bool jumper;
        Mode after;
    } cases[] = {
        {true, false, Mode::Firmware},
        {true, true, Mode::Monitor},
        {false, false, Mode::Monitor},
    };
    for (const Case& c : cases) {
        Rig rig(c.jumper ? std::vector<std::string>{"--jumper", "--start", "monitor"}
                         : std::vector<std::string>{"--start", "monitor"});
        rig.on();
        if (c.program) rig.install_program();
        EXPECT_TRUE(rig.send({0xB4}).empty());  // no reply to the reset
        EXPECT_EQ(rig.ecu->mode(), c.after) << c.program << c.jumper;
        if (c.after == Mode::Firmware) EXPECT_EQ(rig.send({'F'}), text("001"));
        else EXPECT_EQ(rig.send({0x0D}), OK);
    }
}

TEST(SimMonitor, PowerOnFollowsTheResetRuleUnlessTold) {
    Rig with_program;
    with_program.install_program();
    EXPECT_EQ(with_program.on().ecu->mode(), Mode::Firmware);
    Rig jumper({"--jumper"});
    jumper.install_program();
    EXPECT_EQ(jumper.on().ecu->mode(), Mode::Monitor);
    Rig forced({"--start", "firmware"});
    EXPECT_EQ(forced.on().ecu->mode(), Mode::Firmware);
    Rig forced_monitor({"--start", "monitor"});
    forced_monitor.install_program();
    EXPECT_EQ(forced_monitor.on().ecu->mode(), Mode::Monitor);
}

// The loader's eraser, as the loader writes it.
std::vector<std::string> eraser_lines() { return {std::begin(kv3::eraser), std::end(kv3::eraser)}; }

void write_records(Rig& rig, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        kv3sim::SRecord r;
        std::string why;
        ASSERT_TRUE(kv3sim::parse_srecord(line, r, why)) << line << ": " << why;
        if (r.data.empty() || r.type == '0') continue;
        ASSERT_EQ(rig.send(writex(r.address, r.data)), OK) << line;
    }
}

TEST(SimMonitor, ResetRunsTheEraserOnTheProcessorModel) {
    for (bool jumper : {false, true}) {
        SCOPED_TRACE(jumper ? "jumper fitted" : "no jumper");
        // The program's time on the line is left out here: the unit answers
        // straight after the reset.
        std::vector<std::string> args = {"--erase-all-keeps-extra", "--erase-1k", "absent", "--cpu-time-scale", "0"};
        if (jumper) args.push_back("--jumper");
        Rig rig(args);
        rig.fill(0x700000, 0x400, 0x12);  // old firmware the erase-all leaves behind
        rig.fill(0x734400, 0x400, 0x00);
        rig.on();
        ASSERT_EQ(rig.send({0xB6}), OK);
        write_records(rig, eraser_lines());
        // The loader writes the port states back before it resets.
        for (uint32_t a = 0x107C00; a < 0x107D00; a += 16) ASSERT_EQ(rig.send(writex(a, Bytes(16, 0x5A))), OK);
        const Bytes monitor = rig.read_mem(0x7FF000, 0x1000);
        rig.ecu->take_events();
        EXPECT_TRUE(rig.send({0xB4}).empty());
        EXPECT_EQ(rig.ecu->mode(), Mode::Monitor);
        const auto events = rig.ecu->take_events();
        ASSERT_FALSE(events.empty());
        if (jumper) {
            // The monitor keeps control: the eraser never runs.
            EXPECT_EQ(events.back(), "reset: monitor (boot jumper fitted)");
            EXPECT_EQ(rig.read_mem(0x700000, 1), hex("12"));
            EXPECT_EQ(rig.read_mem(0x7FEFFE, 2), hex("C0 00"));
            continue;
        }
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].find("cpu: the program ran "), 0u) << events[0];
        EXPECT_NE(events[0].find("ended in a reset (COP reset: 0x00 written to ARMCOP)"), std::string::npos) << events[0];
        EXPECT_EQ(events[1], "reset: monitor (no program in flash)");
        for (uint32_t a = 0x700000; a < 0x7FF000; a += 0x400)
            ASSERT_EQ(rig.read_mem(a, 0x400), Bytes(0x400, 0xFF)) << std::hex << a;
        EXPECT_EQ(rig.read_mem(0x7FF000, 0x1000), monitor);
        EXPECT_EQ(rig.read_mem(0x107C00, 0x100), Bytes(0x100, 0x5A));
        EXPECT_EQ(rig.send({0x0D}), OK);
        // With the eraser gone, a second reset finds no program.
        rig.send({0xB4});
        EXPECT_EQ(rig.ecu->mode(), Mode::Monitor);
    }
}

TEST(SimMonitor, TheProgramKeepsTheUnitDeafForTheTimeItRan) {
    // A few dirty sectors: the eraser runs some 0.26 s of a unit's time,
    // taken at the real scale here.
    Rig rig({"--erase-all-keeps-extra", "--erase-1k", "absent"});
    rig.fill(0x700000, 0x400, 0x12);
    rig.fill(0x734400, 0x400, 0x00);
    rig.on();
    ASSERT_EQ(rig.send({0xB6}), OK);
    write_records(rig, eraser_lines());
    rig.ecu->take_events();
    EXPECT_TRUE(rig.send({0xB4}).empty());
    // The silent time counts from the end of the model's run, before this.
    const auto reset_at = std::chrono::steady_clock::now();
    auto events = rig.ecu->take_events();
    ASSERT_EQ(events.size(), 2u);
    long ms = 0;
    ASSERT_EQ(std::sscanf(events[1].c_str(), "reset: the program runs for %ld ms", &ms), 1) << events[1];
    EXPECT_GT(ms, 100);
    // The program ran already: the flash is erased, but the unit reads nothing.
    EXPECT_EQ(rig.read_mem(0x700000, 1), hex("FF"));
    EXPECT_TRUE(rig.send({0x0D}).empty());
    EXPECT_TRUE(rig.send({0xB6}).empty());
    std::this_thread::sleep_until(reset_at + std::chrono::milliseconds(ms + 20));
    EXPECT_EQ(rig.send({0x0D}), OK);
    events = rig.ecu->take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "the program's time is over: 2 bytes received meanwhile were lost");
    EXPECT_EQ(events[1], "reset: monitor (no program in flash)");
}

TEST(SimMonitor, AProgramThatGoesWrongLeavesASilentUnit) {
    // Only a stand-in firmware image plays the firmware after a reset; code
    // that crashes the processor, or that the model cannot follow, leaves a
    // unit that answers nothing, and the transcript says why and where.
    struct Case {
        const char* what;
        Bytes code;  // at 0xC000, the reset pseudo-vector pointing there
        const char* event;
        const char* reset;
    } cases[] = {
        {"an illegal opcode after a few good ones", hex("14 10 CF 40 00 18 30"),
         "the program crashed: illegal opcode 0x18 0x30 at 0xC005", "reset: the processor crashed; the unit answers nothing"},
        {"a jump into the monitor's code", hex("14 10 06 F1 00"),
         "the program crashed: runaway: the program runs into the monitor's code at 0xF100",
         "reset: the processor crashed; the unit answers nothing"},
        // Its reset code (0xF000 in this unit's monitor) is a reset, after
        // which the monitor starts the program again.
        {"a reset that starts it again", hex("14 10 06 F0 00"),
         "the program crashed: reset loop: started again as it was at its last start, which ended in a reset at "
         "0xC002 (the program jumped to the monitor's reset code): it would go on for ever",
         "reset: the processor crashed; the unit answers nothing"},
        {"a jump into RAM nothing wrote", hex("06 20 00"),
         "the program crashed: runaway: instruction fetch from RAM at 0x2000 that nothing wrote",
         "reset: the processor crashed; the unit answers nothing"},
        {"a write to a register the model does not have", hex("18 0B 01 00 30"),
         "the model stopped: write of 0x01 to register 0x0030, which the model does not have, by the instruction "
         "at 0xC000",
         "reset: the model cannot follow the program; the unit answers nothing"},
        {"BGND", hex("14 10 00"), "halted in background mode: BGND at 0xC002",
         "reset: the unit runs its program and answers nothing"},
        {"SWI", hex("14 10 3F"), "the program crashed: SWI: the software interrupt, whose vector is the monitor's, at 0xC002",
         "reset: the processor crashed; the unit answers nothing"},
        // STOP does nothing while S is set; ANDCC #$7F clears it first.
        {"STOP with stop mode enabled", hex("CF 30 00 18 3E 10 7F 18 3E"),
         "halted in stop mode: STOP at 0xC007, and nothing can wake the processor",
         "reset: the unit runs its program and answers nothing"},
        {"WAI with interrupts masked", hex("14 10 CF 30 00 3E"),
         "still running at the bound: WAI at 0xC005 waits for an interrupt, and none can come",
         "reset: the unit runs its program and answers nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig({"--start", "monitor"});
        for (size_t i = 0; i < c.code.size(); ++i) rig.mem.poke(0x7FC000 + static_cast<uint32_t>(i), c.code[i]);
        rig.install_vector(0xC000);
        rig.on();
        rig.ecu->take_events();
        EXPECT_TRUE(rig.send({0xB4}).empty());
        const auto events = rig.ecu->take_events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].find("cpu: the program ran "), 0u) << events[0];
        EXPECT_NE(events[0].find(c.event), std::string::npos) << events[0];
        EXPECT_EQ(events[1], c.reset);
        const auto alerts = rig.ecu->take_alerts();
        EXPECT_EQ(alerts, std::string(c.reset).find("crashed") != std::string::npos ||
                                  std::string(c.reset).find("cannot follow") != std::string::npos
                              ? std::vector<std::string>{events[0]}
                              : std::vector<std::string>{});
        EXPECT_TRUE(rig.send({0x0D}).empty());
        EXPECT_TRUE(rig.send({'F'}).empty());
        EXPECT_TRUE(rig.send({0xB6}).empty());
    }
}

TEST(SimMonitor, AStandInFirmwareImagePlaysTheFirmware) {
    Rig rig({"--start", "monitor"});
    rig.install_program();
    rig.on();
    rig.ecu->take_events();
    EXPECT_TRUE(rig.send({0xB4}).empty());
    EXPECT_EQ(rig.ecu->take_events(),
              (std::vector<std::string>{"cpu: not run: the reset vector points at a stand-in firmware's marker, not at code",
                                        "reset: firmware"}));
    EXPECT_EQ(rig.send({'F'}), text("001"));
    // One byte of the marker changed: it is code to the processor model.
    Rig other({"--start", "monitor"});
    other.install_program();
    other.mem.poke(0x7FEF00, 'k');
    other.on();
    other.ecu->take_events();
    EXPECT_TRUE(other.send({0xB4}).empty());
    const auto events = other.ecu->take_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].find("cpu: the program ran "), 0u) << events[0];
}

TEST(SimMonitor, CodeWithoutItsVectorsDoesNotRun) {
    const auto lines = eraser_lines();
    Rig rig;
    rig.on();
    write_records(rig, {lines[1], lines[2]});  // code, but no pseudo-vectors
    rig.fill(0x7A0000, 4, 0x00);
    rig.send({0xB4});
    EXPECT_EQ(rig.ecu->mode(), Mode::Monitor);
    EXPECT_EQ(rig.read_mem(0x7FC000, 2), hex("14 10"));
    EXPECT_EQ(rig.read_mem(0x7A0000, 1), hex("00"));
}

}  // namespace
