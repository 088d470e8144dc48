// Reflashes of a unit that runs its firmware, end to end: the jumperless road
// with settings preservation, and the quick reflash.
#include <gtest/gtest.h>

#include <set>

#include <algorithm>

#include "e2e/e2e_support.h"
#include "ecu/boot_phrase.h"

using namespace kv3test;

namespace {

// Every build in these tests starts from these arguments and variant() only appends to them, so
// two files of one test share a sector layout and differ by --seed, --tweak and the like. A change
// here shifts the block list expected in NothingChangedEndsAtOnce.
const std::vector<std::string> kFirmware = {"--extra-sectors", "4", "--main-kb", "80"};
// The unit's own settings: pages 2-3 are marked 'P', 4-5 'M' by kv3genfw.
const std::vector<std::string> kOwnSettings = {"--fill-page", "2=a2", "--fill-page", "3=a3", "--fill-page",
                                               "4=a4", "--fill-page", "5=a5", "--ports", "5a"};

// Ties one simulated unit to the files around it: fw is what the loader is usually given, old_fw
// what the unit starts with. All of them live in the folder of sim, so they last as long as the
// Unit does.
struct Unit {
    SimProcess sim;
    std::string fw, old_fw;

    // A unit running old firmware of the same family, with its own settings.
    bool start(std::vector<std::string> extra, const std::vector<std::string>& old_args = {"--seed", "2"}) {
        // fw is built with no seed of its own, while old_args defaults to seed 2, which makes the
        // two images differ. Passing {} for old_args builds both from equal arguments, and the
        // quick reflash tests use that as their "nothing changed" baseline.
        fw = make_firmware(sim.dir(), "fw.s19", kFirmware);
        old_fw = variant("old.s19", old_args);
        std::vector<std::string> args = {"--load", old_fw, "--transcript", sim.file("t.log")};
        args.insert(args.end(), extra.begin(), extra.end());
        // An empty name stands for a failed build; the && chain then returns false without
        // launching the simulator.
        return !fw.empty() && !old_fw.empty() && sim.start(args);
    }
    // Firmware of the same family built with more arguments, in the unit's folder.
    std::string variant(const std::string& name, const std::vector<std::string>& more) const {
        // Works on a copy, so arguments added for one build don't leak into the next.
        std::vector<std::string> args = kFirmware;
        args.insert(args.end(), more.begin(), more.end());
        return make_firmware(sim.dir(), name, args);
    }
    // Parses the log afresh at each call. The tests stop the simulator first and read afterwards,
    // so what they count is the whole conversation.
    TranscriptLog transcript() const { return read_transcript(sim.file("t.log")); }
};

// Data page n starts at 0x100000 + n * 0x400, so page 5 is 0x101400-0x1017FF.
void expect_page(const SimState& s, int page, uint8_t fill) {
    const auto bytes = s.range(0x100000 + static_cast<uint32_t>(page) * 0x400, 0x400);
    // Counting the fill byte gives one failure per page instead of up to 1024, and a range that
    // came back short fails as well.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), fill), 0x400) << "page " << page;
}

// Needs the file to name every address of the page; a gap fails instead of being skipped. ASSERT
// leaves only this helper at the first bad byte, so the calling test goes on with its next page.
void expect_page_from_file(const SimState& s, const std::map<uint32_t, uint8_t>& file, int page) {
    const uint32_t base = 0x100000 + static_cast<uint32_t>(page) * 0x400;
    for (uint32_t a = base; a < base + 0x400; ++a) {
        auto it = file.find(a);
        ASSERT_NE(it, file.end());
        ASSERT_EQ(s.at(a), it->second) << "page " << page << std::hex << " at 0x" << a;
    }
}

// Compares just the addresses the file names from 0x700000 up. Data pages are left to the page
// helpers, since their right content depends on what was kept.
void expect_program_flash(const SimState& s, const std::string& firmware) {
    int wrong = 0;
    for (const auto& [a, b] : file_bytes(firmware))
        if (a >= 0x700000 && s.at(a) != b) ++wrong;
    EXPECT_EQ(wrong, 0);
}

}  // namespace

// With none of -n, -s or -t given, both groups of settings are to survive: pages 2-3, pages 4-5
// and the port states.
TEST(Jumperless, KeepsCalibrationsPortStatesAndTuning) {
    Unit u;
    ASSERT_TRUE(u.start(kOwnSettings)) << u.sim.error();
    const auto r = run_loader({"-j", "-f", u.fw, "-c", u.sim.device()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "New serial format >= 001 detected\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Jumperless reflash enabled\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "KVQ / tuning settings preserved ok, but please double check.\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "*** Be sure re-set")) << r.out;
    // The simulator is stopped before its memory is looked at, here and in the other tests that
    // call state(); keep that order when adding checks.
    u.sim.stop();

    const SimState s = u.sim.state();
    const auto file = file_bytes(u.fw);
    expect_program_flash(s, u.fw);
    // The fills in kOwnSettings follow the page number, 0xA2 for page 2 up to 0xA5 for page 5, so
    // a page written back to the wrong place fails too.
    for (int page : {2, 3, 4, 5}) expect_page(s, page, static_cast<uint8_t>(0xA0 + page));
    for (int page : {0, 1, 6, 7}) expect_page_from_file(s, file, page);
    // The port states take the first 0x100 bytes of page 31. Offset 0x22 is expected blank
    // although the unit was started with 0x5A for its ports; the other 255 bytes must come back
    // unchanged.
    for (uint32_t k = 0; k < 0x100; ++k) EXPECT_EQ(s.at(0x107C00 + k), k == 0x22 ? 0xFF : 0x5A) << k;

    // The boot entry went out framed: length 14, the phrase, its CRC-32.
    const auto t = u.transcript();
    // 0x00 0x0E is the length 14 in two bytes, high byte first. With 14 phrase bytes and a 4-byte
    // CRC the frame comes to 2 + 14 + 4 = 20 bytes.
    const auto frames = t.starting({0x00, 0x0E});
    ASSERT_EQ(frames.size(), 1u);
    // Has to stay an ASSERT: the next line takes iterators up to offset 16 and would run past the
    // end of a shorter frame.
    ASSERT_EQ(frames[0].size(), 20u);
    EXPECT_EQ(std::string(frames[0].begin() + 2, frames[0].begin() + 16), kv3::BOOT_PHRASE);
}

// The summary says only what the run does to the unit: tuning pages not kept
// take the file's bytes only where it has some (here it has none for 4-5,
// which end blank), and an erase-all that leaves the extra flash alone
// leaves the sectors the file does not use with their old bytes.
TEST(Jumperless, TheSummarySaysWhatIsErasedAndWhatTheFileWrites) {
    Unit u;
    std::vector<std::string> extra = kOwnSettings;
    extra.insert(extra.end(), {"--erase-all-keeps-extra", "--fill-page", "6=a6"});
    // The old firmware used 8 extra-flash sectors, the new one uses 2.
    ASSERT_TRUE(u.start(extra, {"--seed", "2", "--extra-sectors", "8"})) << u.sim.error();
    const std::string fw = u.variant("small.s19", {"--extra-sectors", "2", "--data-pages", "4"});
    const auto r = run_loader({"-j", "-t", "-f", fw, "-c", u.sim.device(), "--backup-dir", u.sim.dir()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Kept from the ECU: pages 2-3, port states (when they are not blank)\n"
                                "Erased: the program flash (but for 766 unused extra-flash sector(s), which may keep "
                                "their old bytes) and every data page not kept (the backup holds them all)\n"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "From the file: ")) << r.out;
    u.sim.stop();
    const SimState s = u.sim.state();
    expect_program_flash(s, fw);
    for (int page : {2, 3}) expect_page(s, page, static_cast<uint8_t>(0xA0 + page));
    for (int page : {4, 5, 6}) expect_page(s, page, 0xFF);
    // The old firmware's extra-flash sectors the new file does not use keep
    // its bytes: they were never erased.
    const auto old = file_bytes(u.old_fw), now = file_bytes(fw);
    std::set<uint32_t> new_sectors;
    for (const auto& [a, b] : now)
        if (a >= 0x700000 && a < 0x7C0000) new_sectors.insert(a / 0x400);
    int kept_old = 0;
    for (const auto& [a, b] : old)
        if (a >= 0x700000 && a < 0x7C0000 && !new_sectors.count(a / 0x400)) kept_old += s.at(a) == b && b != 0xFF;
    EXPECT_GT(kept_old, 0);
}

// The unit reports another format than the file, so pages 4-5 are taken from the file while pages
// 2-3 and the port states are still announced as kept.
TEST(Jumperless, DifferentDataFormatKeepsOnlyTheSensorPages) {
    Unit u;
    std::vector<std::string> extra = kOwnSettings;
    extra.insert(extra.end(), {"--format", "KV3-format-2.00"});
    ASSERT_TRUE(u.start(extra)) << u.sim.error();
    const auto r = run_loader({"-j", "-f", u.fw, "-c", u.sim.device()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Said before the erase: the loader knows the formats by then.
    const size_t said = r.out.find("Preserving sensors calibrations, I/O pin states\n"
                                   "Not preserving KVQ / tuning settings: the data formats of the file and the ECU "
                                   "differ\n"
                                   "Kept from the ECU: pages 2-3, port states (when they are not blank)\n"
                                   "From the file: pages 4-5\n");
    EXPECT_NE(said, std::string::npos) << r.out;
    EXPECT_LT(said, r.out.find("Erasing main flash!")) << r.out;
    EXPECT_TRUE(contains(r.out, "*** Settings not preserved. Please re-load your KVQ / tuning settings ***\n")) << r.out;
    u.sim.stop();
    const SimState s = u.sim.state();
    const auto file = file_bytes(u.fw);
    for (int page : {2, 3}) expect_page(s, page, static_cast<uint8_t>(0xA0 + page));
    for (int page : {4, 5}) expect_page_from_file(s, file, page);
}

TEST(Jumperless, BlankUnitGetsEverythingFromTheFile) {
    Unit u;
    // The second argument replaces the default list as a whole, so the seed has to be repeated
    // next to --data-pages 0 to keep the old program flash different from the new one.
    ASSERT_TRUE(u.start({}, {"--seed", "2", "--data-pages", "0"})) << u.sim.error();
    const auto r = run_loader({"-j", "-f", u.fw, "-c", u.sim.device()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "*** Be sure re-set your sensor calibrations ***\n")) << r.out;
    u.sim.stop();
    const SimState s = u.sim.state();
    const auto file = file_bytes(u.fw);
    for (int page = 0; page < 8; ++page) expect_page_from_file(s, file, page);
    // Blank port states are nothing to keep either.
    EXPECT_TRUE(s.erased(0x107C00, 0x100)) << "port states written back although nothing was kept";
    // A 0xC1 write carries its address in the three bytes after the command, so 0x10 0x7C means
    // somewhere in 0x107C00-0x107CFF. The size test comes first because a unit may be too short to
    // index.
    for (const auto& unit : u.transcript().starting({0xC1}))
        EXPECT_FALSE(unit.size() > 2 && unit[1] == 0x10 && unit[2] == 0x7C) << "a port-state block was written";
}

TEST(Jumperless, PreservationOptionsDecideWhatIsReadAndWrittenBack) {
    struct Case {
        const char* option;
        size_t reads;  // C_READX requests: 128 for the snapshot, then the check of what was written
        std::vector<int> kept, from_file;
        bool ports_kept;
    };
    // The check reads back every data-page byte written, 4 requests a page:
    // the file's 8 pages (0-7), from the file or written back, and 1 request
    // for the port states when they are kept.
    const Case cases[] = {
        {"-n", 128 + 32, {}, {2, 3, 4, 5}, false},
        {"-s", 128 + 33, {4, 5}, {2, 3}, true},
        {"-t", 128 + 33, {2, 3}, {4, 5}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        Unit u;
        ASSERT_TRUE(u.start(kOwnSettings)) << u.sim.error();
        const auto r = run_loader({"-j", c.option, "-f", u.fw, "-c", u.sim.device()});
        EXPECT_EQ(r.status, 0) << r.err;
        u.sim.stop();
        EXPECT_EQ(u.transcript().starting({0xC0}).size(), c.reads);
        const SimState s = u.sim.state();
        const auto file = file_bytes(u.fw);
        for (int page : c.kept) expect_page(s, page, static_cast<uint8_t>(0xA0 + page));
        for (int page : c.from_file) expect_page_from_file(s, file, page);
        for (uint32_t a = 0x107C00; a < 0x107D00; ++a)
            ASSERT_EQ(s.at(a), c.ports_kept && a != 0x107C22 ? 0x5A : 0xFF) << std::hex << a;
    }
    // The help says what -s does: the port states stay.
    const auto help = run_loader({"--help"});
    EXPECT_TRUE(contains(help.out, "  -s              do not preserve sensor calibrations (the port states are still kept,\n"
                                   "                  unless -t is given too)\n"))
        << help.out;
}

TEST(Jumperless, OldSerialFirmwareGetsTheRawPhrase) {
    Unit u;
    ASSERT_TRUE(u.start({"--serial", "old"})) << u.sim.error();
    // -n keeps settings out of this run; what counts here is the form of the boot entry and that
    // the reflash still completes.
    const auto r = run_loader({"-j", "-n", "-f", u.fw, "-c", u.sim.device()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Old style serial detected\n")) << r.out;
    u.sim.stop();
    const auto t = u.transcript();
    const std::string phrase = kv3::BOOT_PHRASE;
    // The phrase itself serves as the prefix, so this matches only a unit that begins with its
    // first character, with no length in front. The framed form must be absent as well.
    const auto raw = t.starting(std::vector<uint8_t>(phrase.begin(), phrase.end()));
    EXPECT_EQ(raw.size(), 1u);
    EXPECT_TRUE(t.starting({0x00, 0x0E}).empty());
    expect_program_flash(u.sim.state(), u.fw);
}

TEST(Jumperless, UnclearSerialFormatStopsAnUnattendedRun) {
    Unit u;
    // The three characters of the reply return in the error text as hex, 0x30 31 30, so the user
    // can see what the unit really sent.
    ASSERT_TRUE(u.start({"--serial-reply", "010"})) << u.sim.error();
    const auto r = run_loader({"-j", "-f", u.fw, "-c", u.sim.device()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Garbled reply, 0x30 31 30\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "Wasn't able to determine old or new serial. Aborting.")) << r.err;
    u.sim.stop();
    EXPECT_TRUE(u.transcript().starting({0x00, 0x0E}).empty()) << "no boot entry after the refusal";
}

TEST(Jumperless, FailedReadBackStopsBeforeAnythingIsErased) {
    Unit u;
    // Cut the line in the middle of the snapshot: 'Q' twice, 'F', the 20-byte
    // boot entry and one wake-up go first (24 bytes), then 5 bytes a read.
    std::vector<std::string> extra = kOwnSettings;
    // 74 - 24 leaves 50 bytes, enough for ten of the 128 read requests. If the bytes sent before
    // the snapshot change, this number must move with them, or the cut lands in another phase.
    extra.insert(extra.end(), {"--cut-after", "74"});
    ASSERT_TRUE(u.start(extra)) << u.sim.error();
    const auto r = run_loader({"-j", "-f", u.fw, "-c", u.sim.device()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "stopping before anything is erased")) << r.err;
    u.sim.stop();
    const SimState s = u.sim.state();
    // Compared with old_fw, not fw: the unit must still hold the firmware it came with, and its
    // own settings too.
    expect_program_flash(s, u.old_fw);
    for (int page : {2, 3, 4, 5}) expect_page(s, page, static_cast<uint8_t>(0xA0 + page));
    // 0xB6 is the erase-all command; the tests below count it to tell a full reflash from a quick
    // one.
    EXPECT_TRUE(u.transcript().starting({0xB6}).empty()) << "erase-all sent";
}

TEST(QuickReflash, NothingChangedEndsAtOnce) {
    Unit u;
    ASSERT_TRUE(u.start({}, {})) << u.sim.error();  // old firmware = the same file
    const auto r = run_loader({"-q", "-f", u.fw, "-c", u.sim.device()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Super-quick reflash enabled\n"
                                "Keeping every data page: only changed program-flash sectors are rewritten\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\nNothing changed - nothing to do!\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "Wrote ")) << "no end report";
    // The three lines must be the very end of the output, so the tail of the same length is
    // compared rather than searched for.
    const std::string end = "\nNothing changed - nothing to do!\n"
                            "Result: nothing to do - the ECU's program flash already holds this firmware\n"
                            "data pages were not compared: a full reflash writes them\n";
    // Stops the test when the output is shorter than the expected ending; the unsigned subtraction
    // below would wrap around otherwise.
    ASSERT_GE(r.out.size(), end.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end) << r.out;
    u.sim.stop();
    const auto t = u.transcript();
    // One 'k' for each touched block: 0x70, 0x73, 0x76, 0x79 (extra flash),
    // 0x7C-0x7D (80 KB of main flash) and 0x7F (vectors).
    const auto k = t.starting({0x00, 0x07, 0x6B});
    const std::vector<uint8_t> tables = {0x70, 0x73, 0x76, 0x79, 0x7C, 0x7D, 0x7F};
    // Equal sizes are asserted first because the loop uses one index for both lists.
    ASSERT_EQ(k.size(), tables.size());
    for (size_t i = 0; i < k.size(); ++i) {
        EXPECT_EQ(k[i][4], tables[i]);
        EXPECT_EQ(k[i][6], tables[i] == 0x7F ? 0xF0 : 0x00);
    }
    // The comparison is done while the firmware runs; with no difference found, the unit is never
    // sent into its monitor.
    EXPECT_TRUE(t.starting({0x00, 0x0E}).empty()) << "no boot entry";
}

TEST(QuickReflash, RewritesOnlyTheChangedSectors) {
    Unit u;
    std::vector<std::string> extra = kOwnSettings;
    ASSERT_TRUE(u.start(extra, {})) << u.sim.error();
    const std::string tweaked = u.variant("tweaked.s19", {"--tweak", "3"});
    const auto r = run_loader({"-q", "-f", tweaked, "-c", u.sim.device()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "3 x 1k pages to write.\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Wrote 3072 bytes\n")) << r.out;
    // The settings snapshot and backup come before the first sector is named.
    const size_t first = r.out.find("Sector 1 of 3: 0x");
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_LT(r.out.find("Settings backed up to "), first) << r.out;
    u.sim.stop();
    const auto t = u.transcript();
    EXPECT_EQ(t.starting({0xC4}).size(), 3u);
    EXPECT_EQ(t.starting({0xC1}).size(), 192u);
    EXPECT_TRUE(t.starting({0xB6}).empty()) << "no erase-all";
    const SimState s = u.sim.state();
    expect_program_flash(s, tweaked);
    for (int page : {2, 3, 4, 5}) expect_page(s, page, static_cast<uint8_t>(0xA0 + page));
}

TEST(QuickReflash, ManyChangesTakeTheFullRoad) {
    Unit u;
    ASSERT_TRUE(u.start(kOwnSettings, {})) << u.sim.error();
    const std::string tweaked = u.variant("tweaked.s19", {"--tweak", "65"});
    const auto r = run_loader({"-q", "-f", tweaked, "-c", u.sim.device()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "More than 64k to write, using old method for speed\n"
                                "The super-quick reflash becomes a full one, as -j would do it:\n"
                                "Preserving sensors calibrations, I/O pin states\n"
                                "Preserving KVQ / tuning settings\n"
                                "Kept from the ECU: pages 2-5, port states (when they are not blank)\n"
                                "Erased: the program flash (but for 764 unused extra-flash sector(s), which may keep "
                                "their old bytes) and every data page not kept (the backup holds them all)\n"))
        << r.out;
    u.sim.stop();
    const auto t = u.transcript();
    EXPECT_EQ(t.starting({0xB6}).size(), 1u) << "one erase-all";
    EXPECT_EQ(t.starting({0x00, 0x0E}).size(), 1u) << "one boot entry";
    const SimState s = u.sim.state();
    expect_program_flash(s, tweaked);
    for (int page : {2, 3, 4, 5}) expect_page(s, page, static_cast<uint8_t>(0xA0 + page));
}

// Old-serial firmware gives no block CRCs: the summary says before anything
// starts that the run takes the full road, what it keeps and what it
// erases, and the run does that.
TEST(QuickReflash, OldSerialRevertsToJumperless) {
    Unit u;
    std::vector<std::string> extra = kOwnSettings;
    extra.insert(extra.end(), {"--serial", "old"});
    ASSERT_TRUE(u.start(extra, {})) << u.sim.error();
    const auto r = run_loader({"-q", "-f", u.fw, "-c", u.sim.device()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Super-quick reflash enabled\n"
                                "No super-quick reflash: the ECU's old-serial firmware cannot give block CRCs. A full "
                                "reflash instead, as -j would do it:\n"
                                "Preserving sensors calibrations, I/O pin states\n"
                                "Preserving KVQ / tuning settings\n"
                                "Kept from the ECU: pages 2-5, port states (when they are not blank)\n"
                                "Erased: the program flash (but for 764 unused extra-flash sector(s), which may keep "
                                "their old bytes) and every data page not kept (the backup holds them all)\n"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "Keeping every data page")) << r.out;
    EXPECT_TRUE(contains(r.out, "Cannot do quick flash with old serial, reverting to jumperless\n")) << r.out;
    u.sim.stop();
    EXPECT_EQ(u.transcript().starting({0xB6}).size(), 1u) << "a full reflash";
    const SimState s = u.sim.state();
    expect_program_flash(s, u.fw);
    for (int page : {2, 3, 4, 5}) expect_page(s, page, static_cast<uint8_t>(0xA0 + page));
}

TEST(QuickReflash, MonitorWithoutSectorEraseTakesTheFullRoadWithoutSecondBootEntry) {
    Unit u;
    // The missing sector erase shows up only when the unit is already in its monitor. The full
    // road has to carry on from there, hence a single boot entry in the transcript.
    ASSERT_TRUE(u.start({"--erase-1k", "absent"}, {})) << u.sim.error();
    const std::string tweaked = u.variant("tweaked.s19", {"--tweak", "2"});
    const auto r = run_loader({"-q", "-f", tweaked, "-c", u.sim.device()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Quick reflash not supported by your monitor, reverting to old method.\n")) << r.err;
    u.sim.stop();
    const auto t = u.transcript();
    EXPECT_EQ(t.starting({0x00, 0x0E}).size(), 1u) << "one boot entry";
    EXPECT_EQ(t.starting({0xB6}).size(), 1u) << "one erase-all";
    expect_program_flash(u.sim.state(), tweaked);
}
