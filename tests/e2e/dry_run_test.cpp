// --dry-run end to end: each road of a reflash goes as far as its first erase
// command, prints the plan and gives the unit back as it found it.
#include <gtest/gtest.h>

#include "e2e/e2e_support.h"

using namespace kv3test;

namespace {

const std::vector<std::string> kFirmware = {"--extra-sectors", "3", "--main-kb", "12"};

// A unit running (or, with --jumper, in the monitor over) firmware of the
// same family as the file, with its own calibrations, tuning and ports.
struct Unit {
    SimProcess sim;
    std::string fw;
    bool start(const std::vector<std::string>& kind, const std::vector<std::string>& fw_args = {}) {
        std::vector<std::string> a = kFirmware;
        a.insert(a.end(), fw_args.begin(), fw_args.end());
        fw = make_firmware(sim.dir(), "fw.s19", a);
        const std::string old = make_firmware(sim.dir(), "old.s19", kFirmware);
        std::vector<std::string> args = {"--load",      old,    "--transcript", sim.file("t.log"), "--fill-page",
                                          "2=a2",        "--fill-page", "4=a4", "--ports", "5a"};
        args.insert(args.end(), kind.begin(), kind.end());
        return !fw.empty() && !old.empty() && sim.start(args);
    }
    // The loader in the unit's folder, where a backup would be written.
    ProcessResult dry(const std::vector<std::string>& options) {
        std::vector<std::string> args = {"--dry-run", "-f", fw, "-c", sim.device()};
        args.insert(args.end(), options.begin(), options.end());
        return run_process(KV3LOADER_PATH, args, "", 120, sim.dir());
    }
    TranscriptLog transcript() const { return read_transcript(sim.file("t.log")); }
    bool backup_written() const {
        return contains(run_process("/bin/ls", {sim.dir()}).out, "kv3-backup-");
    }
};

long blocks_in(const std::string& out) {
    const size_t at = out.find("Writes: ");
    return at == std::string::npos ? -1 : std::stol(out.substr(at + 8));
}

}  // namespace

TEST(DryRun, EveryRoadStopsBeforeTheFirstEraseAndPrintsItsPlan) {
    struct Case {
        const char* name;
        std::vector<std::string> kind;     // the sim's options
        std::vector<std::string> fw_args;  // the file's, beyond the unit's own firmware
        std::vector<std::string> options;  // the loader's
        std::vector<std::string> plan;     // parts of the plan that must be there
        bool resets;
    };
    const std::string ranges = "0x700000-0x7003FF, 0x740000-0x7403FF, 0x780000-0x7803FF";
    const std::vector<Case> cases = {
        {"jumperless, new serial", {}, {}, {"-j"},
         {"Road: jumperless reflash\n",
          "Erase: all program flash outside the monitor and all data pages (C_ERASE_ALL), then 3 sector(s) of extra "
          "flash one by one: " + ranges + "\n",
          "Write: 16 sector(s) of program flash from ",
          "  pages 2-5    0x100800-0x1017FF  kept (read back from the ECU)\n",
          "  pages 6-7    0x101800-0x101FFF  the file's defaults\n",
          "  pages 8-30   0x102000-0x107BFF  erased (nothing in the file)\n",
          "  page 31      0x107C00-0x107FFF  port states kept, the rest: erased (nothing in the file)\n",
          // 24067 bytes in 1024 writes, 3 sector-erase pauses, the snapshot,
          // the read-back of pages 2-5, the ports and the file's pages 0-1
          // and 6-7, and the block-CRC comparison after the reset.
          "The ECU's own data the run will erase: none\n",
          "Estimated time: about 9 s at 115200 baud (the bytes on the line, the settings snapshot\n"},
         true},
        // Data of the unit's own in a page the file does not know: named.
        {"jumperless, a page of the unit's own the file does not know", {"--fill-page", "9=a9"}, {}, {"-j"},
         {"The ECU's own data the run will erase: pages 9 (not kept, not in the file; the backup holds\n"
          "them, and --restore --pages puts them back)\n"},
         true},
        {"jumperless, old serial", {"--serial", "old"}, {}, {"-j"}, {"Road: jumperless reflash\n"}, true},
        // In the monitor the data format is not known: tuning takes the file's defaults.
        {"monitor", {"--jumper"}, {}, {},
         {"Road: boot-monitor reflash\n", "  pages 2-3    0x100800-0x100FFF  kept (read back from the ECU)\n",
          "  pages 4-7    0x101000-0x101FFF  the file's defaults\n",
          "The ECU's own data the run will erase: none\n",
          "The ECU's own data the file will write over: pages 0-1,4-7 (the backup holds them)\n"},
         false},
        {"fresh flash", {}, {}, {"-j", "-n"},
         {"  pages 0-7    0x100000-0x101FFF  the file's defaults\n",
          "  page 31      0x107C00-0x107FFF  port states and the rest: erased (nothing in the file)\n"},
         true},
        {"quick", {}, {"--tweak", "2"}, {"-q"},
         {"Road: super-quick reflash (sectors whose CRC differs from the file)\n", "Erase and write: 2 sector(s) of 1 KB: ",
          "Data pages: all kept as the ECU holds them", "Writes: 128 block(s), 2048 bytes\n"},
         true},
        {"quick, write size", {}, {"--tweak", "2"}, {"-q", "--write-size", "256"}, {"Writes: 8 block(s), 2048 bytes\n"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Unit u;
        ASSERT_TRUE(u.start(c.kind, c.fw_args)) << u.sim.error();
        const SimState before = u.sim.state();
        const auto r = u.dry(c.options);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "\nDry run: stopped before the first erase command; nothing was erased or "
                                    "written.\n"))
            << r.out;
        for (const auto& part : c.plan) EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, "Result: ended - nothing was written\n")) << r.out;

        const TranscriptLog t = u.transcript();
        for (uint8_t command : {0xB6, 0xC1, 0xC4}) EXPECT_TRUE(t.starting({command}).empty()) << int(command);
        // The unit went as far as the monitor's status query or its wake-up.
        EXPECT_FALSE(t.starting({0x0D}).empty());
        EXPECT_EQ(t.starting({0xB4}).size(), c.resets ? 1u : 0u);
        if (c.resets) {
            EXPECT_EQ(t.rx.back(), std::vector<uint8_t>{'Q'}) << "the firmware did not answer again";
        }
        EXPECT_FALSE(u.backup_written());
        u.sim.stop();
        EXPECT_TRUE(u.sim.state().bytes == before.bytes) << "the dry run changed the unit";
    }
}

TEST(DryRun, WriteSizeFewerBlocksAndTheReasonWhereTheReflashCouldNotGoAhead) {
    Unit u;
    ASSERT_TRUE(u.start({})) << u.sim.error();
    const auto records = u.dry({"-j"});
    const auto joined = u.dry({"-j", "--write-size", "256"});
    EXPECT_EQ(records.status, 0);
    EXPECT_EQ(joined.status, 0);
    // The kept settings go back 16 bytes at a time either way.
    EXPECT_GT(blocks_in(records.out), 2 * blocks_in(joined.out)) << records.out << joined.out;

    // A backup that could not be written stops a reflash before the erase.
    const auto nodir = u.dry({"-j", "--backup-dir", u.sim.file("missing")});
    EXPECT_EQ(nodir.status, 1);
    EXPECT_TRUE(contains(nodir.err, "Dry run: the reflash could not go ahead: the settings backup could not be "
                                    "written in " + u.sim.file("missing") + ".\n"))
        << nodir.err;
    // The unit is given back all the same, and the unit's checks hold as for a reflash.
    EXPECT_EQ(u.transcript().starting({0xB4}).size(), 3u);
    const auto plain = u.dry({});
    EXPECT_EQ(plain.status, 1);
    EXPECT_TRUE(contains(plain.err, "ECU is in normal mode, cannot reflash.")) << plain.err;

    // The file the unit already holds: nothing to do, not even the boot entry.
    Unit same;
    ASSERT_TRUE(same.start({})) << same.sim.error();
    const auto q = same.dry({"-q", "-f", same.sim.file("old.s19")});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_TRUE(contains(q.out, "Nothing changed - nothing to do!\n")) << q.out;
    EXPECT_TRUE(same.transcript().starting({0x00, 0x0E}).empty());
}

// -q where it cannot compare (a file of another data format, firmware that
// gives no block CRCs): the real run does the full reflash -j does, and the
// plan must be that one, not a CRC comparison's.
TEST(DryRun, QuickThatCannotCompareCrcsPlansTheFullReflash) {
    struct Case {
        const char* name;
        std::vector<std::string> kind, fw_args;
        std::string why;  // with %F for the file
        std::string run_says;
    };
    const std::vector<Case> cases = {
        {"another data format", {}, {"--format", "KV3-format-2.00"},
         "the data format of %F differs from the ECU's",
         "The data format of %F differs from the ECU's: doing a full reflash, as -j would\n"},
        {"old serial", {"--serial", "old"}, {}, "the ECU's old-serial firmware cannot give block CRCs",
         "Cannot do quick flash with old serial, reverting to jumperless\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Unit u;
        ASSERT_TRUE(u.start(c.kind, c.fw_args)) << u.sim.error();
        const auto with_file = [&](std::string text) {
            const size_t at = text.find("%F");
            if (at != std::string::npos) text.replace(at, 2, u.fw);
            return text;
        };
        const SimState before = u.sim.state();
        const auto q = u.dry({"-q"});
        const auto j = u.dry({"-j"});
        ASSERT_EQ(q.status, 0) << q.out << q.err;
        ASSERT_EQ(j.status, 0) << j.out << j.err;
        EXPECT_TRUE(contains(q.out, with_file(c.run_says))) << q.out;
        const std::string why = "Not the super-quick reflash -q asked for: " + with_file(c.why) +
                                ".\nNo sector was compared by CRC: the whole flash is rewritten, as -j would.\n";
        EXPECT_TRUE(contains(q.out, "Road: jumperless reflash\n" + why)) << q.out;
        EXPECT_FALSE(contains(q.out, "super-quick reflash (sectors")) << q.out;
        EXPECT_FALSE(contains(j.out, "Not the super-quick")) << j.out;

        // Beyond that line the plan is -j's word for word: the whole erase,
        // every sector of the file, the data pages as -j keeps them.
        const auto plan = [](const std::string& out) {
            const size_t at = out.find("Road: ");
            return at == std::string::npos ? std::string() : out.substr(at);
        };
        std::string q_plan = plan(q.out);
        const size_t cut = q_plan.find(why);
        ASSERT_NE(cut, std::string::npos) << q.out;
        q_plan.erase(cut, why.size());
        EXPECT_EQ(q_plan, plan(j.out));
        EXPECT_TRUE(contains(q_plan, "Erase: all program flash outside the monitor and all data pages (C_ERASE_ALL)"))
            << q_plan;

        const TranscriptLog t = u.transcript();
        EXPECT_TRUE(t.starting({0x00, 0x07, 0x6B}).empty()) << "a block CRC was asked for";
        for (uint8_t command : {0xB6, 0xC1, 0xC4}) EXPECT_TRUE(t.starting({command}).empty()) << int(command);
        EXPECT_EQ(t.starting({0xB4}).size(), 2u) << "each run resets the unit into its firmware";
        EXPECT_EQ(t.rx.back(), std::vector<uint8_t>{'Q'}) << "the firmware did not answer again";
        EXPECT_FALSE(u.backup_written());
        u.sim.stop();
        EXPECT_TRUE(u.sim.state().bytes == before.bytes) << "the dry run changed the unit";
    }
}
