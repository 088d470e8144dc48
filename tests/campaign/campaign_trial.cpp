#include "campaign/campaign_trial.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "campaign/campaign_files.h"
#include "e2e/window_support.h"
#include "protocol/memory_map.h"
#include "protocol/monitor_codes.h"
#include "sim/srec.h"
#include "support/sim_transcript.h"

namespace kv3test {

namespace {

namespace fs = std::filesystem;

enum class Road { Monitor, Jumperless, Quick, Recover, Restore, Read, Info, DryRun };

const char* road_name(Road road) {
    switch (road) {
    case Road::Monitor: return "monitor";
    case Road::Jumperless: return "-j";
    case Road::Quick: return "-q";
    case Road::Recover: return "--recover";
    case Road::Restore: return "--restore";
    case Road::Read: return "--read";
    case Road::Info: return "--info";
    case Road::DryRun: return "--dry-run";
    }
    return "?";
}

// What the unit is before the trial's run.
struct Unit {
    enum Flash { Same, Other, Half, Blank } flash = Other;
    bool other_format = false, old_serial = false, jumper = false, keeps_extra = false;
    uint32_t own_pages = 0x3C;  // pages holding settings of the unit's own
    bool own_ports = true;
    std::string erase_1k;  // kv3sim --erase-1k MODE; empty: supported
    int latency = 0;       // ms; 0: no adapter
};

// Another firmware of the family, the unit's where it holds another: other
// bytes, and extra-flash sectors the drawn files do not use (an erase-all
// that keeps the extra flash leaves them as they were).
const std::vector<std::string> kOldFirmware = {"--extra-sectors", "4", "--main-kb", "6", "--seed", "2"};

// Where the backup and the log go, and the places of the run.
enum class BackupDir { Given, Absent, Unwritable, Full, AFile };
enum class LogTo { Default, NewFile, Firmware, Backup, Folder, Unwritable, None };

struct Options {
    std::string flag;  // "", "-n", "-s" or "-t"
    int write_size = 0;
    bool no_verify = false;
    int reply_timeout = 1;
    BackupDir backup = BackupDir::Given;
    bool backup_optional = false;
    LogTo log = LogTo::Default;
    bool state_unwritable = false, home_unwritable = false, cwd_unwritable = false;
    bool look_j = true;  // -j on a look at a unit that runs its firmware
};

struct Trial {
    Road road = Road::Jumperless;
    FileShape file;
    Unit unit;
    Options opt;
    bool restore_pages = false;  // --restore with the --pages the reflash printed
    std::vector<std::string> faults;  // kv3sim options
};

const char* flash_name(Unit::Flash f) {
    return f == Unit::Same ? "the file" : f == Unit::Other ? "another firmware" : f == Unit::Half ? "half the file" : "nothing";
}

const char* backup_name(BackupDir b) {
    return b == BackupDir::Given ? "" : b == BackupDir::Absent ? "backup dir absent" : b == BackupDir::Unwritable ? "backup dir unwritable"
         : b == BackupDir::Full ? "backup dir full" : "backup dir a file";
}

const char* log_name(LogTo l) {
    switch (l) {
    case LogTo::Default: return "";
    case LogTo::NewFile: return "--log new";
    case LogTo::Firmware: return "--log the firmware";
    case LogTo::Backup: return "--log the backup";
    case LogTo::Folder: return "--log a folder";
    case LogTo::Unwritable: return "--log unwritable";
    case LogTo::None: return "--no-log";
    }
    return "";
}

std::string describe(const Trial& t) {
    std::string s = road_name(t.road);
    if (t.road == Road::Restore && t.restore_pages) s += " --pages";
    auto add = [&](const std::string& w) {
        if (!w.empty()) s += ", " + w;
    };
    add(t.opt.flag);
    if (t.opt.write_size) add("--write-size " + std::to_string(t.opt.write_size));
    if (t.opt.no_verify) add("--no-verify");
    if (t.opt.reply_timeout != 1) add("--reply-timeout " + std::to_string(t.opt.reply_timeout));
    add(backup_name(t.opt.backup));
    if (t.opt.backup_optional) add("--backup-optional");
    add(log_name(t.opt.log));
    if (t.opt.state_unwritable) add("state folder unwritable");
    if (t.opt.home_unwritable) add("home unwritable");
    if (t.opt.cwd_unwritable) add("working folder unwritable");
    if (!t.opt.look_j) add("look without -j");
    s += "; unit: ";
    s += flash_name(t.unit.flash);
    if (t.unit.other_format) s += ", other format";
    if (t.unit.old_serial) s += ", old serial";
    if (t.unit.jumper) s += ", jumper";
    if (!t.unit.erase_1k.empty()) s += ", erase-1k " + t.unit.erase_1k;
    if (t.unit.keeps_extra) s += ", erase-all keeps extra";
    char pages[32];
    std::snprintf(pages, sizeof pages, ", own pages %#x", t.unit.own_pages);
    s += pages;
    if (!t.unit.own_ports) s += ", blank ports";
    if (t.unit.latency) s += ", latency " + std::to_string(t.unit.latency);
    s += "; file: " + t.file.what;
    if (t.file.verdict != FileVerdict::Take)
        s += std::string(t.file.verdict == FileVerdict::Refuse ? " (to refuse: " : " (may be refused: ") + t.file.why + ")";
    s += "; faults:";
    for (const std::string& f : t.faults) s += " " + f;
    return s;
}

long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

int pick(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

// One fault at a random occurrence of a random command. A write acknowledged
// but not stored may be any write of the run, program flash, the file's data
// pages or the write-back: every road checks what it wrote; one in two aims
// at the write-back at the end.
std::string draw_fault(std::mt19937& rng, int firmware_writes, int write_back, bool& error_on) {
    struct Command {
        const char* hex;
        int most;  // occurrences worth aiming at
    };
    const Command commands[] = {{"C0", 150}, {"C1", firmware_writes + 300}, {"C2", 2}, {"B6", 2}, {"C4", 4},
                                {"0D", 3},   {"51", 2},                     {"46", 1}, {"6B", 30}, {"B4", 2}};
    const Command& c = commands[pick(rng, 0, static_cast<int>(std::size(commands)) - 1)];
    const int k = pick(rng, 1, c.most);
    error_on = pick(rng, 0, 5) == 0;
    if (error_on) return std::string(c.hex) + ":" + std::to_string(k) + "=" + (pick(rng, 0, 1) ? "E5" : "EC");
    const std::string at = std::string(c.hex) + ":" + std::to_string(k) + "=";
    switch (pick(rng, 0, 5)) {
    case 0: return at + "silent";
    case 1: return at + "short=" + std::to_string(pick(rng, 0, 8));
    case 2: return at + "garble";
    case 3: return at + "die=300";
    case 4: return at + "cut";
    default:
        if (pick(rng, 0, 1) && write_back > 0)
            return "C1:" + std::to_string(pick(rng, std::max(1, firmware_writes - write_back), firmware_writes + write_back)) +
                   "=unstored";
        return "C1:" + std::to_string(pick(rng, 1, firmware_writes + 16)) + "=unstored";
    }
}

std::vector<std::string> without_reply_bound(std::vector<std::string> w) {
    for (size_t i = 0; i + 1 < w.size();)
        if (w[i] == "--reply-timeout") w.erase(w.begin() + static_cast<long>(i), w.begin() + static_cast<long>(i) + 2);
        else ++i;
    return w;
}

// A power cut or a cut link at a random command of a recovery: its
// wake-up, status and erase, one of its writes, or one of its reads back.
std::string draw_recovery_fault(std::mt19937& rng, int firmware_writes) {
    const char* kind = pick(rng, 0, 1) ? "die=300" : "cut";
    switch (pick(rng, 0, 3)) {
    case 0: return std::string(pick(rng, 0, 1) ? "0D" : "B6") + ":" + std::to_string(pick(rng, 1, 2)) + "=" + kind;
    case 1: return "C4:" + std::to_string(pick(rng, 1, 2)) + "=" + kind;
    case 2: return "C0:" + std::to_string(pick(rng, 1, 40)) + "=" + kind;
    default: return "C1:" + std::to_string(pick(rng, 1, firmware_writes + 16)) + "=" + kind;
    }
}

Trial draw(std::mt19937& rng, const std::string& base, bool posix) {
    Trial t;
    const int road = pick(rng, 0, 19);
    t.road = road < 4 ? Road::Monitor : road < 9 ? Road::Jumperless : road < 12 ? Road::Quick : road < 14 ? Road::Recover
           : road < 16 ? Road::Restore : road < 17 ? Road::Read : road < 18 ? Road::Info : Road::DryRun;
    t.restore_pages = pick(rng, 0, 1) == 0;
    t.file = draw_file(rng, base, std::string(KV3_SHARED_DIR) + "/s19-samples");
    // A file the loader refuses leaves nothing to recover or restore: its
    // refusal is tried on the jumperless road instead.
    if (t.file.verdict != FileVerdict::Take && (t.road == Road::Recover || t.road == Road::Restore))
        t.road = Road::Jumperless;

    Unit& u = t.unit;
    const int flash = pick(rng, 0, 9);
    u.flash = flash < 2 ? Unit::Same : flash < 8 ? Unit::Other : flash < 9 ? Unit::Half : Unit::Blank;
    u.other_format = pick(rng, 0, 4) == 0;
    u.old_serial = pick(rng, 0, 5) == 0;
    u.jumper = pick(rng, 0, 9) == 0;
    u.keeps_extra = pick(rng, 0, 5) == 0;
    const char* erase_modes[] = {"", "", "", "", "absent", "e1", "e1-after=1"};
    u.erase_1k = erase_modes[pick(rng, 0, 6)];
    const int own = pick(rng, 0, 5);
    if (own == 0) u.own_pages = 0;
    else if (own <= 3) u.own_pages = 0x3C | (pick(rng, 0, 1) ? 1u << 9 : 0u);
    else u.own_pages = static_cast<uint32_t>(std::uniform_int_distribution<uint32_t>(0, 0x7FFFFFFFu)(rng));
    u.own_ports = pick(rng, 0, 4) != 0;
    const int latencies[] = {0, 0, 1, 16};
    u.latency = latencies[pick(rng, 0, 3)];

    Options& o = t.opt;
    const char* flags[] = {"", "", "-n", "-s", "-t"};
    o.flag = flags[pick(rng, 0, 4)];
    if (pick(rng, 0, 3) == 0) o.write_size = pick(rng, 0, 2) ? 256 : pick(rng, 16, 256);
    o.no_verify = pick(rng, 0, 7) == 0;
    if (pick(rng, 0, 9) == 0) o.reply_timeout = 2;
    const int b = pick(rng, 0, 11);
    o.backup = !posix ? BackupDir::Given : b < 7 ? BackupDir::Given : b < 8 ? BackupDir::Absent : b < 10 ? BackupDir::Unwritable
             : b < 11 ? BackupDir::Full : BackupDir::AFile;
    o.backup_optional = o.backup != BackupDir::Given ? pick(rng, 0, 1) == 0 : pick(rng, 0, 9) == 0;
    const int l = pick(rng, 0, 15);
    o.log = l < 6 ? LogTo::Default : l < 8 ? LogTo::NewFile : l < 10 ? LogTo::Firmware : l < 12 ? LogTo::Backup
          : l < 13 ? LogTo::Folder : l < 14 ? LogTo::Unwritable : LogTo::None;
    if (posix) {
        // No folder can take the backup: neither the one named nor the state folder.
        o.state_unwritable = pick(rng, 0, 5) == 0 || (o.backup == BackupDir::Unwritable && pick(rng, 0, 1) == 0);
        o.home_unwritable = pick(rng, 0, 9) == 0;
        o.cwd_unwritable = pick(rng, 0, 9) == 0;
    }
    o.look_j = pick(rng, 0, 5) != 0;

    // The writes of a reflash of the file record by record: those of the
    // pages it may keep come last, in the write-back (ports, then 64 blocks
    // a page).
    uint32_t keep = 0, match = 0;
    file_marks(t.file, keep, match);
    int kept_pages = 0, kept_records = 0, records = 0;
    for (int p = 0; p < kv3::KEPT_PAGE_COUNT; ++p) kept_pages += ((keep | match) >> p) & 1;
    for (const FileLine& l : t.file.lines) {
        if (l.type < '1' || l.type > '3' || l.data.empty()) continue;
        ++records;
        const uint32_t a = kv3sim::load_address(l.address);
        if (a >= kv3::DFLASH_BASE && a < kv3::DFLASH_END && ((keep | match) >> kv3::data_page_of(a) & 1)) ++kept_records;
    }
    const int firmware_writes = std::max(1, records - kept_records);
    const int write_back = 16 + 64 * kept_pages;

    // One trial in eight puts the settings at risk: no folder can take the
    // backup, the run goes on without one (--backup-optional), and the unit
    // acknowledges a write of the write-back without storing it. What the
    // advice then says of the settings must be what the unit holds.
    if (posix && pick(rng, 0, 7) == 0 && t.file.verdict == FileVerdict::Take) {
        t.road = pick(rng, 0, 1) ? Road::Monitor : Road::Jumperless;
        o.backup = pick(rng, 0, 1) ? BackupDir::Unwritable : BackupDir::Full;
        o.state_unwritable = true;
        o.backup_optional = true;
        if (o.flag == "-n") o.flag.clear();
        t.faults = {"--fault-on", "C1:" + std::to_string(firmware_writes + pick(rng, 1, write_back)) + "=unstored"};
        return t;
    }
    const int n = pick(rng, 1, 2);
    for (int i = 0; i < n; ++i) {
        bool error_on = false;
        const std::string f = draw_fault(rng, firmware_writes, write_back, error_on);
        t.faults.push_back(error_on ? "--error-on" : "--fault-on");
        t.faults.push_back(f);
    }
    return t;
}

// ---------------------------------------------------------------------------
// What a trial runs on: the files, the unit, the places.

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), {}};
}

std::string hash_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "(absent)";
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    return std::to_string(content.size()) + ":" + std::to_string(std::hash<std::string>{}(content));
}

bool page_blank(const SimState& s, int page) {
    return s.erased(kv3::data_page_address(page), kv3::DATA_PAGE_SIZE);
}

bool same_page(const SimState& a, const SimState& b, int page) {
    return a.range(kv3::data_page_address(page), kv3::DATA_PAGE_SIZE) ==
           b.range(kv3::data_page_address(page), kv3::DATA_PAGE_SIZE);
}

// The pages a reflash on this road with this flag keeps (with the port
// states), as the file marks them; tuning pages only where the summary said so.
// A run whose selected pages are all blank keeps nothing.
bool legit_kept(const Trial& t, Road road, const std::string& out, const SimState& before, uint32_t pages, bool ports) {
    uint32_t keep = 0, match = 0;
    file_marks(t.file, keep, match);
    const bool tuning = contains(out, "\nPreserving KVQ / tuning settings\n");
    if (t.opt.flag == "-n") return pages == 0 && !ports;
    // Blank port states are not kept.
    const bool ports_ok = ports || before.erased(kv3::PORTS_BASE, kv3::PORTS_SIZE);
    if (road == Road::Quick) {
        if (pages == 0xFFFFFFFFu && !ports) return true;
        if (!ports_ok) return false;
    }
    const uint32_t sensors = t.opt.flag == "-s" && road != Road::Quick ? 0 : keep;
    const uint32_t tuned = (t.opt.flag == "-t" && road != Road::Quick) || road == Road::Monitor ? 0 : match;
    const uint32_t expected = sensors | (tuning ? tuned : 0);
    if (pages == expected && (ports_ok || expected == 0)) return true;
    if (road == Road::Quick && pages == sensors && ports_ok) return true;
    // Selected pages that are all blank are not kept (the port states may be).
    if (pages != 0) return false;
    for (int p = 0; p < kv3::KEPT_PAGE_COUNT; ++p)
        if ((expected >> p & 1) && !page_blank(before, p)) return false;
    return true;
}

// Monitor requests read back from a transcript: every C_READX, C_WRITEX and
// C_ERASE_1K the unit took in its monitor, with the range it names.
struct Request {
    uint8_t command;
    uint32_t first, end;  // [first, end)
};

std::vector<Request> monitor_requests(const std::string& transcript) {
    std::vector<Request> out;
    std::ifstream in(transcript);
    bool monitor = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string time, kind;
        words >> time >> kind;
        if (kind == "--") {
            if (line.find(": monitor") != std::string::npos) monitor = true;
            if (line.find(": firmware") != std::string::npos) monitor = false;
            continue;
        }
        if (kind != "RX" || !monitor) continue;
        std::vector<uint8_t> u;
        for (std::string hex; words >> hex;) u.push_back(static_cast<uint8_t>(std::stoul(hex, nullptr, 16)));
        if (u.size() < 4) continue;
        const uint32_t a = static_cast<uint32_t>(u[1]) << 16 | static_cast<uint32_t>(u[2]) << 8 | u[3];
        if (u[0] == kv3::C_ERASE_1K) out.push_back({u[0], a, a + kv3::FLASH_SECTOR_SIZE});
        if ((u[0] == kv3::C_READX || u[0] == kv3::C_WRITEX) && u.size() >= 5) out.push_back({u[0], a, a + u[4] + 1u});
    }
    return out;
}

// Writes the programming sends as the file places them, outside the flash and
// the data pages: a header record at 0 (the eraser's too), records below the
// data pages' bank and of other banks (the monitor takes them as RAM writes).
bool files_own_write(const FileShape& file, const Request& r) {
    if (r.first == 0 && r.end <= 10) return true;  // the eraser's header, "eraser.s19"
    for (const FileLine& l : file.lines) {
        if (l.type < '0' || l.type > '3' || l.data.empty()) continue;
        const uint32_t a = kv3sim::load_address(l.address);
        if (r.first >= a && r.end <= a + l.data.size()) return true;
    }
    return false;
}

void expect_requests_in_bounds(const std::string& transcript, const FileShape& file) {
    int wrong = 0;
    for (const Request& r : monitor_requests(transcript)) {
        const bool flash = r.first >= kv3::PFLASH_BASE && r.end <= kv3::MONITOR_AREA_BASE;
        const bool pages = r.first >= kv3::DFLASH_BASE && r.end <= kv3::DFLASH_END;
        if (flash || pages) continue;
        if (r.command == kv3::C_WRITEX && files_own_write(file, r)) continue;
        if (++wrong <= 3)
            ADD_FAILURE() << std::hex << "monitor request 0x" << int(r.command) << " names 0x" << r.first << "-0x"
                          << r.end - 1 << ", outside the program flash below the monitor's 4 KB and the data pages";
    }
}

// Folders no run can write in, shared by the trials of a campaign: a
// read-only tmpfs (a working folder, home, state folder or backup folder
// that cannot be written) and a full one (a backup folder that takes the
// file's name but not its bytes). Only root can mount them; elsewhere a
// path under /dev/null stands for both, and the working folder stays
// writable (said once).
struct Mounts {
    std::string base, read_only, full;
    Mounts() {
        char name[] = "/tmp/kv3-campaign-mounts-XXXXXX";
        if (geteuid() != 0 || !mkdtemp(name)) {
            say();
            return;
        }
        base = name;
        const std::string ro = base + "/read-only", f = base + "/full";
        mkdir(ro.c_str(), 0755);
        mkdir(f.c_str(), 0755);
        if (shell("mount -t tmpfs -o ro,size=16k tmpfs " + ro + " 2>/dev/null")) read_only = ro;
        // Filled up: the next file's bytes find no room.
        if (shell("mount -t tmpfs -o size=16k tmpfs " + f + " 2>/dev/null") &&
            (shell("dd if=/dev/zero of=" + f + "/filler bs=4k 2>/dev/null") || true))
            full = f;
        if (read_only.empty() || full.empty()) say();
    }
    ~Mounts() {
        // Lazily: a run still in the folder does not keep it mounted.
        if (!read_only.empty()) shell("umount -l " + read_only);
        if (!full.empty()) shell("umount -l " + full);
        if (!base.empty()) shell("rm -rf " + base);
    }
    static bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }
    void say() const {
        std::printf("no tmpfs could be mounted (root only): unwritable and full folders are paths under /dev/null, "
                    "the working folder stays writable\n");
    }
    std::string unwritable(const std::string& name) const {
        return read_only.empty() ? "/dev/null/" + name : read_only + "/" + name;
    }
};

const Mounts& places() {
    static const Mounts mounts;
    return mounts;
}

// Files and folders under a folder, with their modes.
std::map<std::string, mode_t> tree(const std::string& dir) {
    std::map<std::string, mode_t> out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        struct stat st {};
        if (lstat(it->path().c_str(), &st) == 0) out[it->path().string()] = st.st_mode;
    }
    return out;
}

// The places of one trial: the firmware files, the backups' folder, home,
// the state folder and the working folder, all under one folder of its own.
struct Places {
    TempDir root;
    std::string fw, old_fw, base;
    std::string ref;  // a copy of fw no run is given: what the file holds, whatever a run did to fw
    std::string backups() const { return root.file("backups"); }
    std::string home() const { return root.file("home"); }
    std::string state() const { return root.file("state"); }
    std::string cwd() const { return root.file("work"); }
    bool make() {
        std::error_code ec;
        for (const std::string& d : {backups(), home(), state(), cwd()}) fs::create_directories(d, ec);
        return !ec;
    }
};

// ---------------------------------------------------------------------------

class TrialRun {
public:
    TrialRun(CampaignLoader& loader, const Trial& t, std::mt19937& rng) : loader_(loader), t_(t), rng_(rng) {}

    void run();
    // The trial as commands to run against kv3sim, in a folder holding its files.
    std::string commands() const;
    // The transcript of the last run's unit (the trial's own run), as text.
    const std::string& last_transcript() const { return last_transcript_; }

private:
    void step(const std::string& program, const std::vector<std::string>& args, const std::string& tail);
    ProcessResult run_plain(const std::vector<std::string>& args, SimProcess& sim) {
        step(loader_.program(), args, "");
        const ProcessResult r = loader_.run(args, 120, place());
        sim.stop();
        steps_.push_back("kill %1; wait");
        return r;
    }
    std::vector<std::string> unit_args() const;
    RunPlace place() const;
    std::vector<std::string> reflash_args(Road road, SimProcess& sim, const std::string& backup);
    bool start(SimProcess& sim, std::vector<std::string> args);
    ProcessResult run_loader_checked(const std::vector<std::string>& args, SimProcess& sim);
    ProcessResult run_advised_checked(const std::string& err, const std::string& marker, SimProcess& sim,
                                      const std::vector<std::string>& extra);
    void before_run();
    void after_run(SimProcess& sim);
    std::vector<std::string> drawn_extras(const std::string& input_backup);
    void judge_reflash(Road road, const ProcessResult& r, SimProcess& sim, const SimState& before);
    void follow_advice(const ProcessResult& r, SimProcess& sim, const SimState& before, Road road);
    void run_recover();
    void run_restore();
    void run_look();
    // --no-verify checks only the settings kept: a write acknowledged but not
    // stored is then no fault of the loader's.
    bool unchecked_unstored() const {
        bool unstored = false;
        for (const std::string& f : t_.faults) unstored |= contains(f, "unstored");
        return t_.opt.no_verify && unstored;
    }
    // The file's bytes in the program flash below the monitor's 4 KB.
    void expect_flash(const SimState& s) const {
        int wrong = 0;
        for (const auto& [a, b] : file_bytes(p_.ref))
            if (a >= kv3::PFLASH_BASE && a < kv3::WRITABLE_FLASH_END && s.at(a) != b && ++wrong <= 3)
                ADD_FAILURE() << std::hex << "program flash at 0x" << a << " holds 0x" << int(s.at(a)) << ", not 0x" << int(b);
        EXPECT_EQ(wrong, 0) << "program flash bytes differ from the file";
    }
    void expect_account(const std::string& out, const SimState& before, const SimState& after);

    CampaignLoader& loader_;
    const Trial& t_;
    std::mt19937& rng_;
    Places p_;
    std::vector<std::string> inputs_;  // files the next run reads
    std::map<std::string, std::string> hashes_;
    std::map<std::string, mode_t> trees_;
    std::vector<std::string> steps_, devices_;
    std::string last_transcript_;
};

// A word as a POSIX shell takes it.
std::string shell_word(const std::string& w) {
    if (!w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:,+%@") ==
                          std::string::npos)
        return w;
    std::string q = "'";
    for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

void TrialRun::step(const std::string& program, const std::vector<std::string>& args, const std::string& tail) {
    std::string line = program == loader_.program() ? "kv3loader" : program;
    for (std::string w : args) {
        // The trial's folder is the current one, each unit's device the link "kv3".
        const std::string root = p_.root.path() + "/";
        for (size_t at; (at = w.find(root)) != std::string::npos;) w.erase(at, root.size());
        if (w == "reference/fw.s19") w = "fw.s19";  // the copy no run is given
        for (const std::string& d : devices_)
            if (w == d) w = "kv3";
        if (w.rfind("/dev/pts/", 0) == 0) w = "kv3";
        line += " " + shell_word(w);
    }
    steps_.push_back(line + tail);
}

std::string TrialRun::commands() const {
    std::string text = "  cd \"$(mktemp -d)\"   # with build/ on PATH (kv3loader, kv3sim, kv3genfw)\n";
    text += "  kv3genfw -o old.s19";
    for (const std::string& w : kOldFirmware) text += " " + w;
    text += "\n";
    std::ifstream in(p_.ref, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    const long lines = std::count(content.begin(), content.end(), '\n');
    if (!t_.file.sample.empty()) {
        text += "  cp " + shell_word(t_.file.sample) + " fw.s19\n";
    } else if (lines <= 400 && !t_.file.crlf) {
        text += "  cat > fw.s19 <<'EOF'\n" + content + "EOF\n";
    } else {
        const std::string kept = std::string(KV3_BINARY_DIR) + "/campaign-failures/" +
                                 fs::path(p_.root.path()).filename().string() + "-fw.s19";
        std::error_code ec;
        fs::create_directories(fs::path(kept).parent_path(), ec);
        fs::copy_file(p_.ref, kept, fs::copy_options::overwrite_existing, ec);
        text += "  cp " + kept + " fw.s19   # " + std::to_string(lines) + " lines" + (t_.file.crlf ? ", CR LF" : "") + "\n";
    }
    text += "  mkdir -p backups home state work\n";
    for (std::string e : place().env) {
        const std::string root = p_.root.path() + "/";
        const size_t at = e.find(root);
        if (at != std::string::npos) e.replace(at, root.size(), "$PWD/");
        text += "  export " + e + "\n";
    }
    for (const std::string& st : steps_) {
        std::istringstream split(st);
        for (std::string l; std::getline(split, l);) text += "  " + l + "\n";
    }
    return text;
}

std::vector<std::string> TrialRun::unit_args() const {
    const Unit& u = t_.unit;
    std::vector<std::string> a;
    const bool file_loads = t_.file.verdict == FileVerdict::Take && t_.file.sample.empty();
    if (u.flash == Unit::Other || ((u.flash == Unit::Same || u.flash == Unit::Half) && !file_loads))
        a.insert(a.end(), {"--load", p_.old_fw});
    else if (u.flash == Unit::Same || u.flash == Unit::Half)
        a.insert(a.end(), {"--load", p_.ref});
    if (u.flash == Unit::Half) {
        // The last sectors of a run cut short are never written: the vectors' among them.
        const std::string blank(2 * kv3::FLASH_SECTOR_SIZE, 'f');
        char at[32];
        for (uint32_t s = kv3::WRITABLE_FLASH_END - 4 * kv3::FLASH_SECTOR_SIZE; s < kv3::WRITABLE_FLASH_END;
             s += kv3::FLASH_SECTOR_SIZE) {
            std::snprintf(at, sizeof at, "%x=", s);
            a.insert(a.end(), {"--poke", at + blank});
        }
    }
    for (int page = 0; page < kv3::KEPT_PAGE_COUNT; ++page)
        if (u.own_pages >> page & 1) {
            char fill[16];
            std::snprintf(fill, sizeof fill, "%d=%02x", page, 0xA0 + page);
            a.insert(a.end(), {"--fill-page", fill});
        }
    if (u.own_ports) a.insert(a.end(), {"--ports", "5a"});
    if (u.other_format) a.insert(a.end(), {"--format", "KV3-format-0.99"});
    if (u.old_serial) a.insert(a.end(), {"--serial", "old"});
    if (u.jumper) a.push_back("--jumper");
    if (u.keeps_extra) a.push_back("--erase-all-keeps-extra");
    if (!u.erase_1k.empty()) a.insert(a.end(), {"--erase-1k", u.erase_1k});
    if (u.latency) a.insert(a.end(), {"--latency", std::to_string(u.latency)});
    a.insert(a.end(), {"--cpu-time-scale", "0.05"});
    return a;
}

RunPlace TrialRun::place() const {
    RunPlace pl;
    if (!loader_.posix()) return pl;
    pl.cwd = t_.opt.cwd_unwritable && !places().read_only.empty() ? places().read_only : p_.cwd();
    pl.env.push_back("HOME=" + (t_.opt.home_unwritable ? places().unwritable("home") : p_.home()));
    pl.env.push_back("XDG_STATE_HOME=" + (t_.opt.state_unwritable ? places().unwritable("state") : p_.state()));
    return pl;
}

bool TrialRun::start(SimProcess& sim, std::vector<std::string> args) {
    std::vector<std::string> shown = args;
    for (size_t i = 0; i + 1 < shown.size(); ++i)
        if (shown[i] == "--state") shown[i + 1] = "unit.bin";
    if (std::find(shown.begin(), shown.end(), "--state") == shown.end()) shown.insert(shown.begin(), {"--state", "unit.bin"});
    step("kv3sim", shown, " --link kv3 &\nsleep 1");
    args.insert(args.end(), {"--transcript", sim.file("transcript.txt")});
    const bool ok = sim.start(args);
    devices_.push_back(sim.device());
    EXPECT_TRUE(ok) << sim.error() << "\n" << sim.log();
    return ok;
}

void TrialRun::before_run() {
    hashes_.clear();
    for (const std::string& f : inputs_) hashes_[f] = hash_of(f);
    trees_.clear();
    if (!loader_.posix()) return;
    trees_ = tree(p_.root.path());
}

// What every run must leave: its inputs as they were, its requests in
// bounds, what it made closed to others.
void TrialRun::after_run(SimProcess& sim) {
    for (const auto& [f, h] : hashes_) EXPECT_EQ(hash_of(f), h) << f << ": a file the run reads was changed by it";
    expect_requests_in_bounds(sim.file("transcript.txt"), t_.file);
    if (!loader_.posix()) return;
    // A backup that found no room leaves nothing behind in the full folder.
    if (!places().full.empty()) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(places().full, ec)) {
            if (e.path().filename() == "filler") continue;
            ADD_FAILURE() << e.path() << ": left in the full folder by the run";
            fs::remove(e.path(), ec);
        }
    }
    for (const auto& [path, mode] : tree(p_.root.path())) {
        if (trees_.count(path)) continue;
        if (S_ISREG(mode) || S_ISDIR(mode)) {
            EXPECT_EQ(mode & 077, 0u) << path << " (mode " << std::oct << (mode & 0777)
                                      << "): made by the run, open to others";
        }
    }
}

ProcessResult TrialRun::run_loader_checked(const std::vector<std::string>& args, SimProcess& sim) {
    before_run();
    step(loader_.program(), args, "");
    const ProcessResult r = loader_.run(args, 120, place());
    EXPECT_NE(r.status, 128 + SIGKILL) << "the loader did not end within its bound:\n" << r.out << r.err;
    sim.stop();
    steps_.push_back("kill %1; wait");
    last_transcript_ = read_text(sim.file("transcript.txt"));
    after_run(sim);
    return r;
}

ProcessResult TrialRun::run_advised_checked(const std::string& err, const std::string& marker, SimProcess& sim,
                                            const std::vector<std::string>& extra) {
    before_run();
    std::vector<std::string> shown = words_of(advised_line(err, marker));
    if (!shown.empty()) shown.erase(shown.begin());
    shown.insert(shown.end(), extra.begin(), extra.end());
    step(loader_.program(), shown, "   # as advised");
    const ProcessResult r = loader_.run_advised(err, marker, sim, extra, 120, place());
    EXPECT_NE(r.status, 128 + SIGKILL) << "the advised command did not end within its bound:\n" << r.out << r.err;
    sim.stop();
    steps_.push_back("kill %1; wait");
    last_transcript_ = read_text(sim.file("transcript.txt"));
    after_run(sim);
    return r;
}

// Options drawn for any road: the check, the write size, the reply bound,
// where the backup and the log go.
std::vector<std::string> TrialRun::drawn_extras(const std::string& input_backup) {
    const Options& o = t_.opt;
    std::vector<std::string> a;
    if (o.write_size) a.insert(a.end(), {"--write-size", std::to_string(o.write_size)});
    if (o.no_verify) a.push_back("--no-verify");
    a.insert(a.end(), {"--reply-timeout", std::to_string(o.reply_timeout)});
    switch (o.backup) {
    case BackupDir::Given: a.insert(a.end(), {"--backup-dir", loader_.file(p_.backups())}); break;
    case BackupDir::Absent: break;
    case BackupDir::Unwritable: a.insert(a.end(), {"--backup-dir", places().unwritable("backups")}); break;
    case BackupDir::Full: a.insert(a.end(), {"--backup-dir", places().full.empty() ? places().unwritable("backups") : places().full}); break;
    case BackupDir::AFile: a.insert(a.end(), {"--backup-dir", loader_.file(p_.old_fw)}); break;
    }
    if (o.backup_optional) a.push_back("--backup-optional");
    switch (o.log) {
    case LogTo::Default: break;
    case LogTo::NewFile: a.insert(a.end(), {"--log", loader_.file(p_.root.file("run.log"))}); break;
    case LogTo::Firmware: a.insert(a.end(), {"--log", loader_.file(p_.fw)}); break;
    case LogTo::Backup:
        // The backup the run reads; a reflash reads none, and logs to a new file.
        a.insert(a.end(), {"--log", loader_.file(input_backup.empty() ? p_.root.file("run.log") : input_backup)});
        break;
    case LogTo::Folder: a.insert(a.end(), {"--log", loader_.file(p_.backups())}); break;
    case LogTo::Unwritable: a.insert(a.end(), {"--log", "/dev/null/run.log"}); break;
    case LogTo::None: a.push_back("--no-log"); break;
    }
    return a;
}

std::vector<std::string> TrialRun::reflash_args(Road road, SimProcess& sim, const std::string& backup) {
    std::vector<std::string> a;
    if (road == Road::Jumperless) a.push_back("-j");
    if (road == Road::Quick) a.push_back("-q");
    if (!t_.opt.flag.empty()) a.push_back(t_.opt.flag);
    a.insert(a.end(), {"-f", loader_.file(p_.fw), "-c", loader_.attach(sim)});
    const std::vector<std::string> extra = drawn_extras(backup);
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// The pages the account of a run names, after the words that lead its line.
std::set<int> account_pages(const std::string& out, const std::string& lead) {
    std::set<int> pages;
    const size_t at = out.rfind("\n" + lead);
    if (at == std::string::npos) return pages;
    const size_t from = out.find("pages ", at + 1 + lead.size());
    const size_t end = out.find('\n', at + 1);
    if (from == std::string::npos || from > end) return pages;
    std::istringstream list(out.substr(from + 6, end - from - 6));
    for (std::string item; std::getline(list, item, ',');) {
        int a = -1, b = -1;
        if (std::sscanf(item.c_str(), " %d-%d", &a, &b) == 2)
            for (int p = a; p <= b; ++p) pages.insert(p);
        else if (std::sscanf(item.c_str(), " %d", &a) == 1)
            pages.insert(a);
    }
    return pages;
}

// What a completed reflash's account says of the unit's own settings against
// what its memories hold: a page of the unit's own that it no longer holds is
// named, as written over from the file or as not kept.
void TrialRun::expect_account(const std::string& out, const SimState& before, const SimState& after) {
    const std::set<int> over = account_pages(out, "Written from the file over the ECU's own bytes");
    const std::set<int> not_kept = account_pages(out, "Not kept, and held in the backup");
    for (int p = 0; p < kv3::PORTS_PAGE; ++p) {
        if (page_blank(before, p) || same_page(before, after, p)) continue;
        EXPECT_TRUE(over.count(p) || not_kept.count(p))
            << "page " << p << " of the unit's own is no longer in it, and the account does not say so:\n" << out;
    }
    // The summary: pages it says come from the file are pages the file has
    // data for; a program flash it says is erased holds the file's bytes,
    // the zero fill after its short records, and 0xFF elsewhere.
    const auto file = file_bytes(p_.ref);
    for (int p : account_pages(out, "From the file:")) {
        const auto first = file.lower_bound(kv3::data_page_address(p));
        EXPECT_TRUE(first != file.end() && first->first < kv3::data_page_address(p) + kv3::DATA_PAGE_SIZE)
            << "the summary says page " << p << " comes from the file, which has no data for it:\n" << out;
    }
    if (!contains(out, "\nErased: the program flash")) return;
    std::set<uint32_t> fill;
    for (const FileLine& l : t_.file.lines) {
        if (l.type < '1' || l.type > '3' || l.data.empty() || l.data.size() >= 16) continue;
        const uint32_t a = kv3sim::load_address(l.address);
        for (uint32_t f = a + static_cast<uint32_t>(l.data.size()); f < a + 16; ++f) fill.insert(f);
    }
    // "(but for N unused extra-flash sector(s), which may keep their old bytes)"
    const bool extra_kept = contains(out, "unused extra-flash sector");
    std::set<uint32_t> used;
    for (const auto& [a, b] : file) used.insert(a / kv3::FLASH_SECTOR_SIZE);
    int wrong = 0;
    for (uint32_t a = kv3::PFLASH_BASE; a < kv3::WRITABLE_FLASH_END; ++a) {
        const auto it = file.find(a);
        const uint8_t b = after.at(a);
        if (it != file.end() || b == 0xFF || (b == 0x00 && fill.count(a))) continue;
        if (extra_kept && a < kv3::EXTRA_FLASH_END && !used.count(a / kv3::FLASH_SECTOR_SIZE)) continue;
        if (++wrong <= 3)
            ADD_FAILURE() << std::hex << "the summary says the program flash was erased, but 0x" << a << " holds 0x"
                          << int(b) << ", where the file has no data";
    }
    EXPECT_EQ(wrong, 0) << out;
}

void TrialRun::judge_reflash(Road road, const ProcessResult& r, SimProcess& sim, const SimState& before) {
    const SimState after = sim.state();
    ASSERT_TRUE(after.ok());
    const bool advice = recovery_advised(r.err);
    if (road == Road::DryRun) {
        EXPECT_TRUE(after.bytes == before.bytes) << "a dry run changed the unit\n" << r.out << r.err;
        return;
    }
    if (r.status == 0) {
        EXPECT_FALSE(advice) << r.err;
        if (unchecked_unstored()) return;
        expect_flash(after);
        const std::string written = loader_.local(written_backup(r.out));
        if (written.empty()) {
            if (contains(r.out, "Nothing changed")) {
                EXPECT_TRUE(after.bytes == before.bytes);
                return;
            }
            // No backup stored (--backup-optional): the settings the summary keeps.
            EXPECT_TRUE(t_.opt.backup_optional) << "a completed reflash without a backup:\n" << r.out;
            return;
        }
        const BackupSeen kept = read_backup(written);
        EXPECT_TRUE(legit_kept(t_, road, r.out, before, kept.pages, kept.ports)) << std::hex << kept.pages << "\n" << r.out;
        expect_data_pages(after, before, p_.ref, kept.pages, kept.ports);
        expect_account(r.out, before, after);
        return;
    }
    EXPECT_FALSE(r.err.empty()) << "a failed run says why";
    follow_advice(r, sim, before, road);
}

// A failed run: a stop before the erase leaves the unit as it was; any
// other end advises a command that, run as printed, finishes the reflash.
void TrialRun::follow_advice(const ProcessResult& r, SimProcess& sim, const SimState& before, Road road) {
    const SimState after = sim.state();
    const bool advice = recovery_advised(r.err);
    const bool check = !advice && contains(r.err, "If the ECU runs its firmware, check it with this command");
    const std::string backup = loader_.local(advised_backup(r.err));
    if (!advice && !check) {
        EXPECT_TRUE(after.bytes == before.bytes) << "unit changed by a run that stopped before the erase\n" << r.err;
        return;
    }
    if (backup.empty()) {
        // No backup could be written: what the advice says of the settings
        // must be what the unit holds.
        EXPECT_TRUE(t_.opt.backup_optional) << "advice without a backup:\n" << r.err;
        uint32_t keep = 0, match = 0;
        file_marks(t_.file, keep, match);
        const bool kept_said = contains(r.err, "Its settings were written back") ||
                               contains(r.err, "every setting is still in the ECU");
        if (kept_said) {
            for (int p = 0; p < kv3::KEPT_PAGE_COUNT; ++p)
                if ((keep >> p & 1) && t_.opt.flag != "-n" && t_.opt.flag != "-s" && !page_blank(before, p)) {
                    EXPECT_TRUE(same_page(before, after, p))
                        << "the advice says the settings are in the ECU, but page " << p << " differs:\n" << r.err;
                }
        }
        SimProcess again;
        std::vector<std::string> args = {"--state", sim.state_path()};
        if (!check) args.insert(args.end(), {"--start", "monitor"});
        if (!start(again, args)) return;
        const ProcessResult fix = run_advised_checked(r.err, "-f", again, {});
        EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
        const SimState fixed = again.state();
        expect_flash(fixed);
        if (kept_said)
            for (int p = 0; p < kv3::KEPT_PAGE_COUNT; ++p)
                if ((keep >> p & 1) && t_.opt.flag != "-n" && t_.opt.flag != "-s" && !page_blank(before, p)) {
                    EXPECT_TRUE(same_page(before, fixed, p))
                        << "the advice said the settings were kept; after it, page " << p << " differs";
                }
        return;
    }
    const BackupSeen seen = read_backup(backup);
    ASSERT_TRUE(seen.ok) << backup;
    if (road != Road::Recover) {
        EXPECT_TRUE(legit_kept(t_, road, r.out, before, seen.pages, seen.ports)) << std::hex << seen.pages << "\n" << r.out;
    }
    ASSERT_EQ(seen.bytes.size(), 0x8000u);
    const SimState& original = before;
    int differ = 0;
    for (const auto& [a, byte] : seen.bytes) differ += byte != original.at(a);
    if (road != Road::Recover) {
        EXPECT_EQ(differ, 0) << "the backup differs from the unit's data pages before the run";
    }

    const std::vector<std::string> way_back = advised(r.err, check ? "-q" : "--recover", "");
    std::string final_advice = r.err;
    if (!check && pick(rng_, 0, 2) == 0) {
        // The way back is interrupted too. Its own advice must name the same
        // command, and that command, run as printed, must still finish it.
        const std::string fault = draw_recovery_fault(rng_, firmware_blocks(p_.ref, {}));
        std::printf("  the recovery meets --fault-on %s\n", fault.c_str());
        std::fflush(stdout);
        SCOPED_TRACE("recovery fault " + fault);
        SimProcess cut;
        if (!start(cut, {"--state", sim.state_path(), "--start", "monitor", "--fault-on", fault})) return;
        const ProcessResult first = run_advised_checked(r.err, "--recover", cut, {"--reply-timeout", "1"});
        if (first.status == 0) {
            const SimState s = cut.state();
            expect_flash(s);
            expect_data_pages(s, original, p_.ref, seen.pages, seen.ports);
            return;
        }
        // An end after the recovery's erase advises the same command; one
        // before it leaves the unit as it was, and the first advice stands.
        if (contains(first.err, "The ECU has no complete firmware")) {
            // The same command, but for the reply bound it was run with.
            EXPECT_EQ(without_reply_bound(advised(first.err, "--recover", "")), without_reply_bound(way_back)) << first.err;
            final_advice = first.err;
        }
    }
    SimProcess again;
    std::vector<std::string> again_args = {"--state", sim.state_path()};
    if (!check) again_args.insert(again_args.end(), {"--start", "monitor"});
    if (!start(again, again_args)) return;
    const ProcessResult recover = run_advised_checked(final_advice, check ? "-q" : "--recover", again, {});
    EXPECT_EQ(recover.status, 0) << recover.out << recover.err;
    const SimState recovered = again.state();
    expect_flash(recovered);
    expect_data_pages(recovered, original, p_.ref, seen.pages, seen.ports);
}

void TrialRun::run() {
    ASSERT_TRUE(p_.make());
    p_.base = make_firmware(p_.root.path(), "base.s19", kWindowFirmware);
    p_.old_fw = make_firmware(p_.root.path(), "old.s19", kOldFirmware);
    p_.fw = p_.root.file("fw.s19");
    ASSERT_FALSE(p_.base.empty() || p_.old_fw.empty());
    ASSERT_TRUE(write_file(t_.file, p_.fw));
    p_.ref = p_.root.file("reference/fw.s19");
    std::error_code ec;
    fs::create_directories(p_.root.file("reference"), ec);
    ASSERT_TRUE(write_file(t_.file, p_.ref));
    if (t_.road == Road::Recover) return run_recover();
    if (t_.road == Road::Restore) return run_restore();
    if (t_.road == Road::Read || t_.road == Road::Info) return run_look();

    SimProcess sim;
    std::vector<std::string> args = unit_args();
    if (t_.road == Road::Monitor) args.insert(args.end(), {"--start", "monitor"});
    args.insert(args.end(), t_.faults.begin(), t_.faults.end());
    if (!start(sim, args)) return;
    const SimState before = sim.state();
    ASSERT_TRUE(before.ok());
    const Road road = t_.road == Road::DryRun ? Road::Jumperless : t_.road;
    std::vector<std::string> la = reflash_args(road, sim, "");
    if (t_.road == Road::DryRun) la.push_back("--dry-run");
    inputs_ = {p_.fw};
    const ProcessResult r = run_loader_checked(la, sim);
    if (t_.file.verdict == FileVerdict::Refuse ||
        (t_.file.verdict == FileVerdict::Either && read_transcript(sim.file("transcript.txt")).rx.empty())) {
        EXPECT_EQ(r.status, 1) << "a file the loader must refuse (" << t_.file.why << ") was taken:\n" << r.out << r.err;
        EXPECT_TRUE(read_transcript(sim.file("transcript.txt")).rx.empty())
            << "the refusal of the file (" << t_.file.why << ") came after bytes were sent to the unit";
        EXPECT_TRUE(sim.state().bytes == before.bytes);
        return;
    }
    judge_reflash(t_.road, r, sim, before);
}

// --recover: a monitor-road reflash cut short by a power cut mid-programming
// leaves its backup and advice; the recovery is then run with the trial's
// options against a unit with the trial's faults.
void TrialRun::run_recover() {
    if (t_.file.verdict != FileVerdict::Take) return;  // a refused file leaves nothing to recover
    SimProcess first;
    std::vector<std::string> args = unit_args();
    args.insert(args.end(), {"--start", "monitor", "--fault-on",
                             "C1:" + std::to_string(std::max(1, firmware_blocks(p_.ref, {}) / 2)) + "=die=300"});
    if (!start(first, args)) return;
    const SimState before = first.state();
    const ProcessResult cut = run_plain({"-f", loader_.file(p_.fw), "-c", loader_.attach(first), "--reply-timeout", "1",
                                         "--backup-dir", loader_.file(p_.backups())},
                                        first);
    const std::string backup = loader_.local(advised_backup(cut.err));
    if (cut.status == 0 || backup.empty()) return;  // nothing to recover: the file was too small to cut
    const BackupSeen seen = read_backup(backup);
    ASSERT_TRUE(seen.ok);

    SimProcess unit;
    std::vector<std::string> uargs = {"--state", first.state_path(), "--start", "monitor"};
    if (t_.unit.latency) uargs.insert(uargs.end(), {"--latency", std::to_string(t_.unit.latency)});
    uargs.insert(uargs.end(), t_.faults.begin(), t_.faults.end());
    if (!start(unit, uargs)) return;
    const SimState cut_state = unit.state();
    std::vector<std::string> extra = drawn_extras(backup);
    inputs_ = {p_.fw, backup};
    const ProcessResult r = run_advised_checked(cut.err, "--recover", unit, extra);
    if (r.status == 0) {
        if (unchecked_unstored()) return;
        const SimState s = unit.state();
        expect_flash(s);
        expect_data_pages(s, before, p_.ref, seen.pages, seen.ports);
        return;
    }
    // A recovery that stopped: before its erase the unit is as the cut left
    // it and the first advice stands; after it, its own advice.
    const SimState s = unit.state();
    if (!recovery_advised(r.err)) {
        EXPECT_TRUE(s.bytes == cut_state.bytes) << "a recovery that stopped before the erase changed the unit\n" << r.err;
    }
    SimProcess again;
    if (!start(again, {"--state", first.state_path(), "--start", "monitor"})) return;
    inputs_ = {p_.fw, backup};
    const ProcessResult fix = run_advised_checked(recovery_advised(r.err) ? r.err : cut.err, "--recover", again, {});
    EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
    const SimState fixed = again.state();
    expect_flash(fixed);
    expect_data_pages(fixed, before, p_.ref, seen.pages, seen.ports);
}

// --restore: a completed -j reflash of a unit with settings of its own on
// pages the file does not keep; then its backup is restored (the pages the
// reflash kept, or with --pages those it printed) with the trial's options
// against the unit with the trial's faults.
void TrialRun::run_restore() {
    if (t_.file.verdict != FileVerdict::Take) return;
    SimProcess first;
    std::vector<std::string> args = unit_args();
    if (!start(first, args)) return;
    const ProcessResult made = run_plain({"-j", "-f", loader_.file(p_.fw), "-c", loader_.attach(first), "--reply-timeout",
                                          "1", "--backup-dir", loader_.file(p_.backups())},
                                         first);
    const std::string backup = loader_.local(written_backup(made.out));
    if (made.status != 0 || backup.empty()) return;  // a unit the plain reflash does not take (jumper, old serial...)
    const BackupSeen seen = read_backup(backup);
    ASSERT_TRUE(seen.ok);
    const std::string printed = advised_line(made.out, "--pages");
    if (t_.restore_pages && printed.empty()) return;  // nothing left out to put back

    SimProcess unit;
    std::vector<std::string> uargs = {"--state", first.state_path()};
    if (t_.unit.latency) uargs.insert(uargs.end(), {"--latency", std::to_string(t_.unit.latency)});
    if (t_.unit.jumper) uargs.push_back("--jumper");
    uargs.insert(uargs.end(), t_.faults.begin(), t_.faults.end());
    if (!start(unit, uargs)) return;
    const SimState before = unit.state();
    std::vector<std::string> extra = drawn_extras(backup);
    inputs_ = {backup};  // a restore reads no firmware file
    ProcessResult r;
    if (t_.restore_pages) {
        r = run_advised_checked(made.out, "--pages", unit, extra);
    } else {
        std::vector<std::string> la = {"--restore", loader_.file(backup), "-c", loader_.attach(unit)};
        if (!t_.unit.jumper) la.push_back("-j");
        la.insert(la.end(), extra.begin(), extra.end());
        r = run_loader_checked(la, unit);
    }
    const SimState after = unit.state();
    // The pages it puts back.
    uint32_t pages = seen.pages;
    if (t_.restore_pages) {
        pages = 0;
        const std::vector<std::string> w = words_of(printed);
        for (size_t i = 0; i + 1 < w.size(); ++i)
            if (w[i] == "--pages") {
                std::istringstream list(w[i + 1]);
                for (std::string n; std::getline(list, n, ',');)
                    if (n != "ports") pages |= 1u << std::stoi(n);
            }
    }
    int wrong = 0;
    for (uint32_t a = kv3::DFLASH_BASE; a < kv3::DFLASH_END; ++a) {
        const int page = kv3::data_page_of(a);
        const bool restored = r.status == 0 && (pages >> page & 1);
        const uint8_t want = restored ? seen.bytes.at(a) : before.at(a);
        if (after.at(a) != want && r.status == 0 && ++wrong <= 3)
            ADD_FAILURE() << std::hex << "after the restore, 0x" << a << " holds 0x" << int(after.at(a)) << ", not 0x"
                          << int(want);
    }
    if (r.status == 0) {
        EXPECT_EQ(wrong, 0);
        expect_flash(after);
        return;
    }
    // A restore that stopped: its program flash is as it was, and the same
    // restore run again (as printed where it says so) puts the pages back.
    for (uint32_t a = kv3::PFLASH_BASE; a < kv3::PFLASH_END; a += 1)
        if (after.at(a) != before.at(a)) {
            ADD_FAILURE() << std::hex << "a restore changed the program flash at 0x" << a;
            break;
        }
}

// --read and --info: nothing in the unit changes; what --read wrote is what
// the unit holds.
void TrialRun::run_look() {
    SimProcess sim;
    std::vector<std::string> args = unit_args();
    args.insert(args.end(), t_.faults.begin(), t_.faults.end());
    if (!start(sim, args)) return;
    const SimState before = sim.state();
    const bool runs_firmware = !t_.unit.jumper && (t_.unit.flash == Unit::Same || t_.unit.flash == Unit::Other);
    const std::string out_file = p_.root.file("read.s19");
    std::vector<std::string> la;
    if (t_.road == Road::Read) la = {"--read", loader_.file(out_file)};
    else la = {"--info"};
    la.insert(la.end(), {"-c", loader_.attach(sim), "--reply-timeout", std::to_string(t_.opt.reply_timeout)});
    if (runs_firmware == t_.opt.look_j) la.push_back("-j");
    if (t_.opt.log == LogTo::NewFile) la.insert(la.end(), {"--log", loader_.file(p_.root.file("run.log"))});
    // A look reads no firmware file: the log over the file --read writes instead.
    if (t_.opt.log == LogTo::Firmware)
        la.insert(la.end(), {"--log", loader_.file(t_.road == Road::Read ? out_file : p_.root.file("run.log"))});
    inputs_.clear();
    const ProcessResult r = run_loader_checked(la, sim);
    const SimState after = sim.state();
    EXPECT_TRUE(after.bytes == before.bytes) << "a look changed the unit\n" << r.out << r.err;
    if (t_.road == Road::Read && r.status == 0) {
        std::vector<kv3sim::SRecord> recs;
        std::string error;
        ASSERT_TRUE(kv3sim::read_srecord_file(out_file, recs, error)) << error;
        int wrong = 0;
        for (const auto& [a, b] : kv3sim::data_bytes(recs))
            if (after.at(a) != b && ++wrong <= 3) ADD_FAILURE() << std::hex << "--read wrote 0x" << int(b) << " at 0x" << a;
        EXPECT_EQ(wrong, 0);
    }
}

}  // namespace

namespace {

// The failed checks of the test so far.
int failed_parts() {
    const ::testing::TestResult* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < r->total_part_count(); ++i) n += r->GetTestPartResult(i).failed();
    return n;
}

// Runs trial t quietly: whether any check failed, and its commands.
bool trial_fails(CampaignLoader& loader, const Trial& t, uint32_t rng_seed, std::string& commands) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter quiet(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        std::mt19937 rng(rng_seed);
        TrialRun run(loader, t, rng);
        run.run();
        for (int i = 0; i < results.size(); ++i)
            if (results.GetTestPartResult(i).failed()) {
                commands = run.commands();
                return true;
            }
    }
    return false;
}

// The smaller trials to try in place of t, the most promising first: without
// a fault, an option or the unit's oddities, then with fewer records.
std::vector<Trial> smaller(const Trial& t) {
    std::vector<Trial> out;
    auto with = [&](const std::function<void(Trial&)>& change) {
        Trial c = t;
        change(c);
        if (describe(c) != describe(t) || c.file.lines.size() != t.file.lines.size()) out.push_back(c);
    };
    for (size_t i = 0; i + 1 < t.faults.size(); i += 2)
        with([&](Trial& c) { c.faults.erase(c.faults.begin() + static_cast<long>(i), c.faults.begin() + static_cast<long>(i) + 2); });
    with([](Trial& c) { c.opt.flag.clear(); });
    with([](Trial& c) { c.opt.write_size = 0; });
    with([](Trial& c) { c.opt.no_verify = false; });
    with([](Trial& c) { c.opt.reply_timeout = 1; });
    with([](Trial& c) { c.opt.backup = BackupDir::Given; });
    with([](Trial& c) { c.opt.backup_optional = false; });
    with([](Trial& c) { c.opt.log = LogTo::Default; });
    with([](Trial& c) { c.opt.state_unwritable = false; });
    with([](Trial& c) { c.opt.home_unwritable = false; });
    with([](Trial& c) { c.opt.cwd_unwritable = false; });
    with([](Trial& c) { c.unit.latency = 0; });
    with([](Trial& c) { c.unit.jumper = false; });
    with([](Trial& c) { c.unit.erase_1k.clear(); });
    with([](Trial& c) { c.unit.keeps_extra = false; });
    with([](Trial& c) { c.unit.old_serial = false; });
    with([](Trial& c) { c.unit.other_format = false; });
    with([](Trial& c) { c.unit.flash = Unit::Other; });
    with([](Trial& c) { c.unit.own_pages = 0x3C; });
    with([](Trial& c) { c.file.crlf = false; });
    if (t.file.sample.empty()) {
        // Records in halves, quarters, eighths: each part left out once.
        std::vector<size_t> data;
        for (size_t i = 0; i < t.file.lines.size(); ++i)
            if (t.file.lines[i].type >= '1' && t.file.lines[i].type <= '3') data.push_back(i);
        for (size_t parts = 2; parts <= 16 && parts <= data.size(); parts *= 2)
            for (size_t k = 0; k < parts; ++k)
                with([&](Trial& c) {
                    std::set<size_t> drop;
                    for (size_t j = k * data.size() / parts; j < (k + 1) * data.size() / parts; ++j) drop.insert(data[j]);
                    std::vector<FileLine> kept;
                    for (size_t i = 0; i < c.file.lines.size(); ++i)
                        if (!drop.count(i)) kept.push_back(c.file.lines[i]);
                    c.file.lines = kept;
                    if (!contains(c.file.what, " (fewer records)")) c.file.what += " (fewer records)";
                });
    }
    return out;
}

}  // namespace

void run_trial(CampaignLoader& loader, long seed, int index) {
    const uint32_t rng_seed = static_cast<uint32_t>(seed * 1000003 + index);
    std::mt19937 rng(rng_seed);
    // Every trial's unit is a new one: what an earlier trial left unfinished
    // is not this unit's (the Linux loader's trials have a state folder each;
    // the Windows loader's share Wine's).
    forget_unfinished_runs();
    TempDir scratch;
    const std::string base = make_firmware(scratch.path(), "base.s19", kWindowFirmware);
    ASSERT_FALSE(base.empty());
    Trial t = draw(rng, base, loader.posix());
    std::printf("trial %d (KV3_FAULT_SEED=%ld KV3_FAULT_TRIAL=%d): %s\n", index, seed, index, describe(t).c_str());
    std::fflush(stdout);
    const int failures_before = failed_parts();
    std::string commands;
    {
        SCOPED_TRACE("trial " + std::to_string(index) + ": " + describe(t));
        TrialRun run(loader, t, rng);
        run.run();
        if (failed_parts() != failures_before) commands = run.commands();
    }
    if (failed_parts() == failures_before) return;
    // Shrinking: the first smaller trial that still fails takes its place,
    // within a bound on the runs (KV3_FAULT_SHRINK runs, 0 for none).
    const long budget = env_number("KV3_FAULT_SHRINK", 40);
    long runs = 0;
    bool smaller_found = true;
    while (smaller_found && runs < budget) {
        smaller_found = false;
        for (const Trial& c : smaller(t)) {
            if (runs++ >= budget) break;
            std::string cmds;
            if (trial_fails(loader, c, rng_seed, cmds)) {
                t = c;
                commands = cmds;
                smaller_found = true;
                break;
            }
        }
    }
    std::printf("trial %d shrunk in %ld run(s) to: %s\n", index, runs, describe(t).c_str());
    ADD_FAILURE() << "trial " << index << " (KV3_FAULT_SEED=" << seed << " KV3_FAULT_TRIAL=" << index
                  << ") fails; shrunk in " << runs << " run(s) to: " << describe(t)
                  << "\nIts commands (each run's checks as above):\n" << commands;
}

void run_campaign(CampaignLoader& loader, long default_trials) {
    const long seed = env_number("KV3_FAULT_SEED", static_cast<long>(std::random_device{}() & 0x7FFFFFFF));
    const long trials = env_number("KV3_FAULT_TRIALS", default_trials);
    const long only = env_number("KV3_FAULT_TRIAL", -1);
    const long shards = std::max(1L, env_number("KV3_FAULT_SHARDS", 1));
    const long shard = env_number("KV3_FAULT_SHARD", 0);
    std::printf("Fault campaign: KV3_FAULT_SEED=%ld, %ld trial(s)", seed, only >= 0 ? 1L : trials);
    if (shards > 1 && only < 0) std::printf(", shard %ld of %ld", shard, shards);
    std::printf("\n");
    std::fflush(stdout);
    if (only >= 0) {
        // One trial, in the shard that holds it.
        if (only % shards == shard) run_trial(loader, seed, static_cast<int>(only));
        return;
    }
    for (long i = shard; i < trials; i += shards) run_trial(loader, seed, static_cast<int>(i));
}

const char* cut_road_name(CutRoad road) {
    switch (road) {
    case CutRoad::Monitor: return "Monitor";
    case CutRoad::Jumperless: return "Jumperless";
    case CutRoad::Quick: return "Quick";
    case CutRoad::Recover: return "Recover";
    case CutRoad::Restore: return "Restore";
    }
    return "?";
}

void run_cut_points(CampaignLoader& loader, CutRoad road) {
    // A small firmware: one extra-flash sector, 1 KB of main flash, two
    // pages of defaults, 64-byte records; the unit holds another of its
    // family and settings of its own.
    TempDir scratch;
    const std::vector<std::string> small = {"--extra-sectors", "1", "--main-kb", "1", "--data-pages", "2", "--record-bytes", "64"};
    const std::string fw = make_firmware(scratch.path(), "small.s19", small);
    ASSERT_FALSE(fw.empty());
    Trial t;
    t.file = read_file_shape(fw);
    ASSERT_EQ(t.file.verdict, FileVerdict::Take) << t.file.why;
    t.file.what = "kv3genfw";
    for (const std::string& w : small) t.file.what += " " + w;
    t.unit.flash = Unit::Other;
    t.unit.own_pages = 0x23C;  // pages 2-5 and 9, which the file does not keep
    switch (road) {
    case CutRoad::Monitor: t.road = Road::Monitor; break;
    case CutRoad::Jumperless: t.road = Road::Jumperless; break;
    case CutRoad::Quick: t.road = Road::Quick; break;
    case CutRoad::Recover: t.road = Road::Recover; break;
    case CutRoad::Restore: t.road = Road::Restore; t.restore_pages = true; break;
    }
    // The run without a fault: its monitor commands, by command and count.
    std::vector<std::pair<uint8_t, int>> points;
    {
        std::mt19937 rng(1);
        TrialRun reference(loader, t, rng);
        reference.run();
        ASSERT_FALSE(::testing::Test::HasFailure()) << "the run without a fault fails:\n" << reference.commands();
        std::map<uint8_t, int> seen;
        std::istringstream in(reference.last_transcript());
        bool monitor = false;
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string time, kind, first;
            words >> time >> kind;
            if (kind == "--") {
                if (line.find(": monitor") != std::string::npos) monitor = true;
                if (line.find(": firmware") != std::string::npos) monitor = false;
                continue;
            }
            if (kind != "RX" || !monitor || !(words >> first)) continue;
            const uint8_t command = static_cast<uint8_t>(std::stoul(first, nullptr, 16));
            points.emplace_back(command, ++seen[command]);
        }
    }
    ASSERT_FALSE(points.empty());
    const long shards = std::max(1L, env_number("KV3_CUT_SHARDS", 1));
    const long shard = env_number("KV3_CUT_SHARD", 0);
    std::printf("Cut at every command, %s road: %zu monitor commands, %zu cut points (a power cut and a cut link at "
                "each)%s\n",
                cut_road_name(road), points.size(), 2 * points.size(),
                shards > 1 ? (", shard " + std::to_string(shard) + " of " + std::to_string(shards)).c_str() : "");
    std::fflush(stdout);
    int judged = 0;
    for (size_t i = 0; i < 2 * points.size(); ++i) {
        if (static_cast<long>(i % static_cast<size_t>(shards)) != shard) continue;
        const auto& [command, k] = points[i / 2];
        char fault[48];
        std::snprintf(fault, sizeof fault, "%02X:%d=%s", command, k, i % 2 ? "cut" : "die=300");
        Trial c = t;
        c.faults = {"--fault-on", fault};
        const int before = failed_parts();
        std::mt19937 rng(static_cast<uint32_t>(i));
        std::string commands;
        {
            SCOPED_TRACE(std::string(cut_road_name(road)) + " road, --fault-on " + fault);
            TrialRun run(loader, c, rng);
            run.run();
            if (failed_parts() != before) commands = run.commands();
        }
        ++judged;
        if (failed_parts() != before)
            ADD_FAILURE() << "cut point --fault-on " << fault << " on the " << cut_road_name(road)
                          << " road fails; its commands:\n" << commands;
    }
    std::printf("Cut at every command, %s road: %d cut point(s) judged\n", cut_road_name(road), judged);
}

}  // namespace kv3test
