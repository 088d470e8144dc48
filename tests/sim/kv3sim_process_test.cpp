// The kv3sim binary as the loader's tests use it: the device line, the pty, the
// state file, the symlink, the transcript and the signals; and the same unit
// served from a thread.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "ecu/boot_phrase.h"
#include "sim/simulator.h"
#include "sim_rig.h"
#include "support/process.h"
#include "support/sim_process.h"

using namespace simtest;

namespace {

// The loader's side of the line, raw, as a test opens it.
class Device {
public:
    explicit Device(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return;
        struct termios tio;
        tcgetattr(fd_, &tio);
        cfmakeraw(&tio);
        tcsetattr(fd_, TCSANOW, &tio);
    }
    ~Device() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool write(const Bytes& b) { return ::write(fd_, b.data(), b.size()) == static_cast<ssize_t>(b.size()); }
    // Reads up to n bytes, waiting at most wait_ms in all.
    Bytes read(size_t n, int wait_ms = 3000) {
        Bytes got;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (got.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            uint8_t buf[256];
            ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - got.size()));
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

Bytes kv3_q_reply() {
    Bytes q = text("KV3-format-1.00");
    q.resize(20, 0);
    return q;
}

TEST(Kv3simBinary, HelpAndBadOptions) {
    kv3test::ProcessResult help = kv3test::run_process(KV3SIM_PATH, {"--help"}, "", 10);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: kv3sim"), std::string::npos);
    EXPECT_NE(help.out.find("--error-on"), std::string::npos);
    kv3test::ProcessResult bad = kv3test::run_process(KV3SIM_PATH, {"--garble", "x"}, "", 10);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("bad value for --garble: 'x'"), std::string::npos) << bad.err;
    EXPECT_TRUE(bad.out.empty());
}

TEST(Kv3simBinary, ServesQueriesAndSavesItsStateOnSigterm) {
    kv3test::SimProcess sim;
    std::string link = sim.file("ecu");
    std::string transcript = sim.file("transcript.txt");
    ASSERT_TRUE(sim.start({"--start", "firmware", "--link", link, "--transcript", transcript, "--ports", "5A"}))
        << sim.error() << sim.log();
    EXPECT_EQ(sim.device().rfind("/dev/pts/", 0), 0u) << sim.device();
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(sim.device(), target);

    {
        Device dev(link);
        ASSERT_TRUE(dev.ok());
        ASSERT_TRUE(dev.write({'Q'}));
        EXPECT_EQ(dev.read(20), kv3_q_reply());
    }
    // Closed and opened again, as the loader does between phases: no hang-up.
    {
        Device dev(sim.device());
        ASSERT_TRUE(dev.ok());
        ASSERT_TRUE(dev.write(framed({'M'})));
        Bytes want = hex("00 03 00 03 00");
        put32(want, zcrc(&want[2], 3));
        EXPECT_EQ(dev.read(9), want);
        // Into the monitor with the framed phrase, then write a block.
        Bytes phrase(kv3::BOOT_PHRASE, kv3::BOOT_PHRASE + kv3::BOOT_PHRASE_LEN);
        ASSERT_TRUE(dev.write(framed(phrase)));
        ASSERT_TRUE(dev.write(hex("C1 7F C0 00 03 01 02 03 04")));
        EXPECT_EQ(dev.read(3), hex("E0 00 3E"));
    }
    // The change reaches the state file while the unit still runs.
    bool saved = false;
    for (int i = 0; i < 300 && !saved; ++i) {
        kv3test::SimState running = sim.state();
        saved = running.ok() && running.at(0x7FC000) == 0x01;
        if (!saved) usleep(10000);
    }
    EXPECT_TRUE(saved);

    EXPECT_EQ(sim.stop(), 0) << sim.log();
    struct stat st;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "symlink left behind";
    kv3test::SimState state = sim.state();
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state.range(0x7FC000, 5), hex("01 02 03 04 FF"));
    EXPECT_EQ(state.range(0x107C00, 2), hex("5A 5A"));

    std::ifstream in(transcript);
    std::stringstream all;
    all << in.rdbuf();
    std::string t = all.str();
    EXPECT_NE(t.find(" RX 51\n"), std::string::npos) << t;
    EXPECT_NE(t.find(" TX 4b 56 33 2d 66 6f 72 6d 61 74 2d 31 2e 30 30 00 00 00 00 00\n"), std::string::npos) << t;
    EXPECT_NE(t.find(" RX c1 7f c0 00 03 01 02 03 04\n"), std::string::npos) << t;
    EXPECT_NE(t.find(" -- framed boot-entry phrase: monitor\n"), std::string::npos) << t;
}

TEST(Kv3simBinary, KeepsItsStateAcrossRuns) {
    kv3test::TempDir dir;
    std::string state = dir.file("unit.bin");
    {
        kv3test::SimProcess sim;
        ASSERT_TRUE(sim.start({"--state", state, "--poke", "7FEF00=4B563347454E4657204E4F20434F4445", "--poke", "7FEFFE=EF00", "--fill-page", "2=33"})) << sim.error();
        EXPECT_EQ(sim.stop(), 0);
    }
    kv3test::SimProcess sim;
    ASSERT_TRUE(sim.start({"--state", state})) << sim.error();
    {
        // A (stand-in) firmware is in flash, so the unit came up running it.
        Device dev(sim.device());
        ASSERT_TRUE(dev.write({'F'}));
        EXPECT_EQ(dev.read(3), text("001"));
    }
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(sim.state().at(0x100800), 0x33);
}

TEST(Kv3simBinary, AProgramThatCrashesIsReportedAndTheUnitGoesSilent) {
    // SEI, then an opcode the CPU traps on: the crash is logged with its
    // address on standard error (without --verbose) and in the transcript,
    // and the unit answers nothing, not even the monitor's prompt.
    kv3test::SimProcess sim;
    ASSERT_TRUE(sim.start({"--start", "monitor", "--poke", "7FC000=14101830", "--poke", "7FEFFE=C000", "--transcript",
                           sim.file("t.log")}))
        << sim.error();
    const std::string crash = "the program crashed: illegal opcode 0x18 0x30 at 0xC002";
    {
        Device dev(sim.device());
        ASSERT_TRUE(dev.write({0x0D}));
        ASSERT_EQ(dev.read(3), hex("E0 00 3E"));  // the monitor's prompt
        ASSERT_TRUE(dev.write({0xB4}));
        // A monitor or a firmware would answer either of these at once.
        ASSERT_TRUE(dev.write({0x0D}));
        ASSERT_TRUE(dev.write({'F'}));
        EXPECT_EQ(dev.read(1, 300), Bytes{});
    }
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_NE(sim.log().find("kv3sim: cpu: the program ran "), std::string::npos) << sim.log();
    EXPECT_NE(sim.log().find(crash), std::string::npos) << sim.log();
    std::ifstream in(sim.file("t.log"));
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_NE(all.str().find(crash), std::string::npos) << all.str();
    EXPECT_NE(all.str().find(" -- reset: the processor crashed; the unit answers nothing\n"), std::string::npos) << all.str();
}

TEST(Kv3simBinary, CutLinkFailsTheLoadersSide) {
    kv3test::SimProcess sim;
    ASSERT_TRUE(sim.start({"--cut-after", "1", "--start", "monitor"})) << sim.error();
    Device dev(sim.device());
    ASSERT_TRUE(dev.ok());
    ASSERT_TRUE(dev.write({0x0D}));
    // Whatever made it across before the cut, the line then ends for good.
    Bytes got = dev.read(10, 3000);
    EXPECT_LE(got.size(), 3u);
    errno = 0;
    uint8_t b = 0x0D;
    EXPECT_EQ(::write(dev.fd(), &b, 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(sim.running());
    EXPECT_EQ(sim.stop(), 0);
}

TEST(Kv3simBinary, RefusesAStateFileOfTheWrongSize) {
    kv3test::TempDir dir;
    std::ofstream(dir.file("bad.bin")) << "x";
    kv3test::SimProcess sim;
    EXPECT_FALSE(sim.start({"--state", dir.file("bad.bin")}));
    EXPECT_NE(sim.log().find("not 1081344"), std::string::npos) << sim.log();
    EXPECT_EQ(sim.stop(), 1);
    // The refused file is left as it was.
    std::ifstream in(dir.file("bad.bin"));
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(content == "x") << content.size() << " bytes";
}

TEST(Kv3simThread, ServesFromInsideTheTest) {
    kv3sim::SimOptions o = options({"--start", "monitor"});
    kv3test::SimThread sim(o);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    {
        Device dev(sim.device());
        ASSERT_TRUE(dev.write(hex("C1 70 00 10 01 AB CD")));
        EXPECT_EQ(dev.read(3), hex("E0 00 3E"));
        ASSERT_TRUE(dev.write(hex("C0 70 00 10 01")));
        EXPECT_EQ(dev.read(5), hex("AB CD E0 00 3E"));
    }
    sim.stop();
    EXPECT_EQ(sim.simulator().memories().read(0x700011), 0xCD);
}

// Paced like a real line, no byte of a reply reaches the loader before it
// would have crossed one: the request's 5 bytes, then the reply's up to that
// byte, 10 bits each at 115200 baud. (Only lower bounds: load cannot break them.)
TEST(Kv3simThread, PacedLineDeliversNoByteBeforeItCrossed) {
    kv3test::SimThread sim(options({"--start", "monitor", "--baud", "115200"}));
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    {
        Device dev(sim.device());
        const auto byte_time = std::chrono::nanoseconds(10'000'000'000LL / 115200);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            // Taken before the write and after each look at what has come,
            // so that a failure means bytes were there before their time.
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_TRUE(dev.write(hex("C0 70 00 00 FF")));
            size_t got = 0;
            while (got < 259) {
                struct pollfd p = {dev.fd(), POLLIN, 0};
                ASSERT_EQ(poll(&p, 1, 3000), 1) << "after " << got << " bytes";
                int there = 0;
                ASSERT_EQ(ioctl(dev.fd(), FIONREAD, &there), 0);
                const auto seen = std::chrono::steady_clock::now();
                ASSERT_GT(there, 0);
                got += static_cast<size_t>(there);
                EXPECT_GE(seen - sent, byte_time * static_cast<long>(5 + got)) << "reply byte " << got;
                ASSERT_EQ(dev.read(static_cast<size_t>(there)).size(), static_cast<size_t>(there));
            }
            EXPECT_EQ(got, 259u);
        }
    }
    sim.stop();
}

TEST(Kv3simThread, LatencyHoldsASmallReplyForTheAdaptersTimer) {
    kv3sim::SimOptions o = options({"--start", "monitor", "--latency", "250"});
    EXPECT_EQ(o.latency_ms, 250);
    kv3test::SimThread sim(o);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    {
        Device dev(sim.device());
        ASSERT_TRUE(dev.write(hex("0D")));
        // Held: nothing within the first half of the timer (a lower bound only,
        // which load cannot break), then the whole reply.
        EXPECT_EQ(dev.read(3, 120), Bytes{});
        EXPECT_EQ(dev.read(3), hex("E0 00 3E"));
        // Four 16-byte reads give 76 reply bytes: one full packet and the rest, all in order.
        ASSERT_TRUE(dev.write(hex("C0 70 00 00 0F C0 70 00 00 0F C0 70 00 00 0F C0 70 00 00 0F")));
        Bytes one = Bytes(16, 0xFF);
        for (uint8_t b : hex("E0 00 3E")) one.push_back(b);
        Bytes four;
        for (int i = 0; i < 4; ++i) four.insert(four.end(), one.begin(), one.end());
        EXPECT_EQ(dev.read(four.size()), four);
    }
    sim.stop();
}

}  // namespace
