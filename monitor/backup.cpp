#include "monitor/backup.h"


#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/command_text.h"
#include "base/files.h"
#include "base/run_account.h"
#include "base/run_end.h"
#include "base/run_log.h"
#include "base/run_note.h"
#include "base/user_dirs.h"
#include "base/safe_file.h"
#include "base/settings.h"
#include "base/signals.h"
#include "image/srecord.h"
#include "monitor/program.h"
#include "monitor/readback.h"
#include "monitor/snapshot.h"
#include "monitor/window.h"

namespace kv3 {

std::string backup_dir;
uint8_t backup_optional = 0;
std::string backup_path;
std::string backup_error;
std::string restore_file;
std::string recover_file;
uint8_t restore_over_file = 0;
std::string backup_format;
RestoreSelection restore_selection;

namespace {

constexpr int BLOCK = 16;
constexpr uint32_t PAGE = DATA_PAGE_SIZE;
// Names tried after the plain one before giving up: enough for any number of
// loaders started in the same second in one directory.
constexpr int NAME_ATTEMPTS = 100;
// An S0 record carries at most 252 bytes of text.
constexpr size_t S0_TEXT_MAX = 252;
const char HEADER_MARK[] = "kv3-backup";

// What the file of this run says it keeps: a change (the quick reflash
// falling back to a full erase) writes a new one.
uint32_t written_pages = 0;
bool written_ports = false;
// --backup-dir named the folder: one that cannot take the backup is refused
// (or, with --backup-optional, followed by the state folder). The default,
// the current folder, falls back to the state folder.
bool dir_named = false;

std::string s0_record(const std::string& text) {
    // Cutting at 252 keeps the count byte in range: 2 address bytes, 252 of text and 1 checksum
    // make 255, the most that two hex digits hold.
    const std::string t = text.substr(0, S0_TEXT_MAX);
    return format_record('0', 0, reinterpret_cast<const uint8_t*>(t.data()), t.size());
}

std::string backup_text(const std::string& sha) {
    std::string text;
    for (const std::string& line : backup_header(kept_pages, kept_ports, backup_format, absolute_path(s19file), sha))
        text += s0_record(line);
    // The whole data flash is written, not just the kept pages; the header tells load_restore_file
    // which part to use. snapshot must be filled before this runs.
    for (uint32_t k = 0; k < DFLASH_SIZE; k += BLOCK) text += format_record('2', DFLASH_BASE + k, &snapshot[k], BLOCK);
    // The end record: count 04, address 000000, checksum FB (the complement of 04). load_backup
    // takes a file without an end record as cut short.
    text += "S804000000FB\n";
    return text;
}

// The whole text under a temporary name, synced, renamed to a name that did
// not exist, the folder synced: the file is whole or absent.
bool store(const std::string& text, const std::string& in, std::string& path, std::string& why) {
    char stamp[32];
    const time_t now = std::time(nullptr);
    const struct tm local = local_time(now);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string prefix = in_folder(in, "kv3-backup-" + std::string(stamp));

    PendingFile file;
    if (!file.open(prefix + ".s19", why) || !file.write(text, why)) return false;
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        path = prefix;
        if (attempt > 0) path += "-" + std::to_string(process_id()) + (attempt > 1 ? "-" + std::to_string(attempt) : "");
        path += ".s19";
        switch (file.commit(path, false, why)) {
        case PendingFile::Placed::Yes: return true;
        case PendingFile::Placed::Failed: return false;
        case PendingFile::Placed::Exists: break;
        }
    }
    why = std::strerror(EEXIST);
    return false;
}

[[noreturn]] void refuse(const char* path, int line, const std::string& why, const char* use) {
    if (line > 0)
        std::fprintf(stderr, "%s line %d: %s; refusing to %s this file.\n", path, line, why.c_str(), use);
    else
        std::fprintf(stderr, "%s: %s; refusing to %s this file.\n", path, why.c_str(), use);
    throw false;
}

// One header line "key=value" into the file's description.
void take_header(const std::string& text, BackupFile& file) {
    if (text == HEADER_MARK) {
        file.has_header = true;
        return;
    }
    // The split is at the first '=', so a firmware path that contains '=' stays whole. Lines
    // without '=' and unknown keys are passed over.
    const size_t eq = text.find('=');
    if (eq == std::string::npos) return;
    const std::string key = text.substr(0, eq), value = text.substr(eq + 1);
    if (key == "kept-pages") {
        // Starting from 0 lets a repeated line replace the earlier one. "0,2" sets bits 0 and 2,
        // giving 0x5; numbers outside the page range are ignored.
        file.kept_pages = 0;
        size_t at = 0;
        while (value != "none" && at < value.size()) {
            const size_t comma = value.find(',', at);
            // For the last number comma is npos, and substr then simply takes the rest of the
            // value.
            const int n = std::atoi(value.substr(at, comma - at).c_str());
            if (n >= 0 && n < DATA_PAGES) file.kept_pages |= 1u << n;
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    } else if (key == "kept-ports") {
        file.kept_ports = value == "yes";
    } else if (key == "data-format") {
        file.format = value == "unknown" ? "" : value;
    } else if (key == "firmware") {
        file.firmware = value;
    } else if (key == "sha256") {
        file.sha256 = value;
    }
}

}  // namespace

void own_pages_not_kept(uint32_t& erased, uint32_t& overwritten) {
    erased = overwritten = 0;
    if (!snapshot_taken) return;
    uint32_t not_kept = 0;
    for (int n = 0; n < KEPT_PAGE_COUNT; ++n) {
        const uint32_t from = static_cast<uint32_t>(n) * DATA_PAGE_SIZE;
        if (!(kept_pages >> n & 1) &&
            std::any_of(&snapshot[from], &snapshot[from] + DATA_PAGE_SIZE, [](uint8_t b) { return b != 0xFF; }))
            not_kept |= 1u << n;
    }
    // Those the file writes hold its bytes afterwards; the others are blank.
    overwritten = not_kept & data_pages_written_from_file();
    erased = not_kept & ~overwritten;
}

std::string page_list(uint32_t pages) {
    std::string text;
    // Bit n stands for page n, so 0x5 gives "0,2" and 0 gives "none"; take_header reads both forms
    // back.
    for (int n = 0; n < DATA_PAGES; ++n)
        if (pages >> n & 1) text += (text.empty() ? "" : ",") + std::to_string(n);
    return text.empty() ? "none" : text;
}


void clear_backup_state() {
    dir_named = false;
    backup_path.clear();
    backup_error.clear();
    written_pages = 0;
    written_ports = false;
}

void adopt_backup(const std::string& path, uint32_t pages, bool ports) {
    backup_path = absolute_path(path);
    written_pages = pages;
    written_ports = ports;
    // Adopted again once the recovery knows what it keeps: one record.
    if (!account.backups.empty() && account.backups.back().path == backup_path) account.backups.pop_back();
    account.backups.push_back({backup_path, ALL_PAGES, pages, ports});
}

std::string state_folder_text() {
    const std::string state = user_state_dir();
    return state.empty() ? std::string("the loader's state folder (") + user_state_dir_missing() + ")" : state;
}

void advise_state_folder() {
    // Without a named folder the state folder was tried already.
    if (!dir_named) return;
    const std::string state = user_state_dir();
    if (state.empty() || state == backup_dir || !make_dirs(state) || is_folder(state) != 1 ||
        folder_writable(state) != 0)
        return;
    std::fprintf(stderr, "The loader's state folder takes it: %s\n", command_words({"--backup-dir", state}).c_str());
}

namespace {

// False, with the reason on standard error, when dir is no folder the loader
// can write in; what names the folder in the message.
bool folder_usable(const std::string& dir, const std::string& what) {
    const int folder = is_folder(dir);
    if (folder < 0) {
        std::fprintf(stderr, "%s: %s\n", what.c_str(), std::strerror(errno));
        return false;
    }
    if (folder == 0) {
        std::fprintf(stderr, "%s: not a directory\n", what.c_str());
        return false;
    }
    if (const int err = folder_writable(dir)) {
        std::fprintf(stderr, "%s: the loader cannot write the settings backup there (%s)\n", what.c_str(),
                     std::strerror(err));
        return false;
    }
    return true;
}

// The state folder, made where it is missing; empty when it cannot be had.
std::string usable_state_folder() {
    const std::string state = user_state_dir();
    if (state.empty()) {
        std::fprintf(stderr, "The loader's state folder cannot be named: %s.\n", user_state_dir_missing());
        return {};
    }
    if (!make_dirs(state)) {
        std::fprintf(stderr, "The state folder %s cannot be made: %s\n", state.c_str(), std::strerror(errno));
        return {};
    }
    return folder_usable(state, "The state folder " + state) ? state : std::string();
}

}  // namespace

bool backup_dir_usable() {
    // The default is the directory the loader was started in, pinned here:
    // the set-up may change directory later (to look for the firmware file
    // beside the program), and the backup must not follow it there.
    dir_named = !backup_dir.empty();
    if (dir_named) return folder_usable(backup_dir, "--backup-dir " + backup_dir);
    const std::string cwd = current_folder();
    if (cwd.empty()) {
        std::fprintf(stderr, "The current directory cannot be named for the settings backup: %s\n",
                     std::strerror(errno));
    } else {
        backup_dir = cwd;
        if (folder_usable(backup_dir, "The current directory " + backup_dir)) return true;
    }
    // The current folder cannot take it: the state folder does, before
    // anything is read or erased.
    const std::string state = usable_state_folder();
    if (state.empty()) return false;
    backup_dir = state;
    std::fprintf(stderr, "The settings backup goes to the state folder %s instead.\n", state.c_str());
    return true;
}

std::vector<std::string> backup_header(uint32_t pages, bool ports, const std::string& format,
                                       const std::string& firmware, const std::string& sha256) {
    // A name too long for its record keeps its end: the file's own name.
    std::string name = firmware;
    const size_t room = S0_TEXT_MAX - std::strlen("firmware=");
    if (name.size() > room) name = name.substr(name.size() - room);
    return {HEADER_MARK,
            "held-pages=" + page_list(ALL_PAGES),
            "kept-pages=" + page_list(pages),
            std::string("kept-ports=") + (ports ? "yes" : "no"),
            "data-format=" + (format.empty() ? std::string("unknown") : format),
            "firmware=" + name,
            "sha256=" + sha256};
}

void write_backup() {
    // Written already, or found impossible (going on without it), for what
    // is kept now: said once.
    if ((!backup_path.empty() || !backup_error.empty()) && written_pages == kept_pages &&
        written_ports == (kept_ports != 0))
        return;
    std::string path, why;
    // The digest of the bytes read and written, not of the file as it stands now.
    const std::string sha = s19sha256.empty() ? std::string("unknown") : s19sha256;
    const std::string text = backup_text(sha);
    const std::string where = backup_dir.empty() ? "the current directory" : backup_dir;
    bool stored = store(text, backup_dir, path, why);
    // A folder that cannot take it (full, or gone, by now) is followed by the
    // state folder, unless it was named and the backup is not optional.
    if (!stored && (!dir_named || backup_optional)) {
        std::fflush(stdout);
        std::fprintf(stderr, "Warning: could not write the settings backup in %s: %s.\n", where.c_str(), why.c_str());
        const std::string state = usable_state_folder();
        std::string state_why;
        if (!state.empty() && state != backup_dir && store(text, state, path, state_why)) {
            stored = true;
            std::fprintf(stderr, "The settings backup goes to the state folder %s instead.\n", state.c_str());
        } else if (!state.empty() && state != backup_dir) {
            why += "; in the state folder " + state + ": " + state_why;
        }
    }
    if (stored) {
        backup_path = path;
        backup_error.clear();
        written_pages = kept_pages;
        written_ports = kept_ports != 0;
        account.backups.push_back({absolute_path(path), ALL_PAGES, kept_pages, kept_ports != 0});
        account.backup_error.clear();
        std::printf("Settings backed up to %s (keeps %s)\n", path.c_str(), kept_text(kept_pages, kept_ports).c_str());
        log_note("settings backup " + absolute_path(path));
        // Pages of the unit's own that the run erases: the backup holds them,
        // and --pages puts them back.
        uint32_t blank_after = 0;
        uint32_t from_file = 0;
        own_pages_not_kept(blank_after, from_file);
        if (from_file != 0)
            std::printf("Written from the file over the ECU's own bytes, and held in the backup: %s\n",
                        kept_text(from_file, false).c_str());
        if (blank_after != 0)
            std::printf("Not kept, and held in the backup: %s; after the reflash this puts them back:\n  %s\n",
                        kept_text(blank_after, false).c_str(),
                        advised_command({"--restore", absolute_path(path), "--pages", page_list(blank_after), "-c",
                                         commport, "-j"})
                            .c_str());
        std::fflush(stdout);
        return;
    }
    if (!backup_optional) {
        // The quick reflash falling back to the full erase has erased 1 KB
        // sectors already: what is not erased yet is the rest.
        const bool sectors = !account.sectors_erased.empty();
        std::fprintf(stderr, "Error: could not write the settings backup in %s: %s.\n%s (--backup-optional goes on "
                             "without a backup; --backup-dir DIR names another folder).\n",
                     where.c_str(), why.c_str(),
                     sectors ? "Stopping before the full erase" : "Stopping before anything is erased");
        advise_state_folder();
        note_failure(sectors ? "the settings backup for the full erase could not be written"
                             : "the settings backup could not be written; nothing was erased");
        stop_run();
    }
    backup_path.clear();
    backup_error = why;
    account.backup_error = why;
    written_pages = kept_pages;
    written_ports = kept_ports != 0;
    std::fprintf(stderr, "Warning: going on without a settings backup (--backup-optional).\n");
}

// True when every byte of the data pages came from some record; a single gap makes it false.
bool BackupFile::whole() const {
    return std::all_of(present.begin(), present.end(), [](uint8_t p) { return p != 0; });
}

bool load_backup(const char* path, BackupFile& file, const char* use) {
    FILE* f = std::fopen(path, "r");
    if (!f) {
        std::fprintf(stderr, "Unable to open %s. Exiting.\n", path);
        note_failure(std::string("cannot open ") + path + "; nothing was done");
        return false;
    }
    file = BackupFile();
    char buf[1024];
    int line_no = 0;
    bool ended = false;
    Record rec;
    try {
        while (!ended && std::fgets(buf, sizeof buf, f)) {
            ++line_no;
            remove_line_end(buf);
            const std::string line = buf;
            if (line.empty()) continue;
            if (line[0] == 'Q' || line[0] == 'P' || line[0] == 'M' || line.compare(0, 2, "S1") == 0)
                throw std::string("firmware");
            if (line.size() < 2 || line[0] != 'S' || !decode_record(line, rec) || !rec.checksum_ok)
                refuse(path, line_no, "not a data-page record", use);
            const char type = line[1];
            if (type == '7' || type == '8' || type == '9') {
                ended = true;
                continue;
            }
            if (type == '0') {
                take_header(std::string(rec.data.begin(), rec.data.begin() + rec.length), file);
                continue;
            }
            if (type != '2') refuse(path, line_no, "not a data-page record", use);
            // In 64 bits: a record near the top of the address space must not wrap.
            const uint64_t end = static_cast<uint64_t>(rec.address) + static_cast<uint64_t>(rec.length);
            if (rec.address >= PFLASH_BASE && end <= PFLASH_END) throw std::string("firmware");
            if (rec.address < DFLASH_BASE || end > DFLASH_END) {
                char why[96];
                std::snprintf(why, sizeof why, "address 0x%x is outside the data pages 0x%06X-0x%06X",
                              rec.address, DFLASH_BASE, DFLASH_END - 1);
                refuse(path, line_no, why, use);
            }
            for (int i = 0; i < rec.length; ++i) {
                const uint32_t k = rec.address - DFLASH_BASE + static_cast<uint32_t>(i);
                file.bytes[k] = rec.data[static_cast<size_t>(i)];
                file.present[k] = 1;
            }
        }
        if (std::ferror(f)) {
            std::fprintf(stderr, "Error reading %s. Exiting.\n", path);
            throw false;
        }
        if (!ended) {
            char why[128];
            std::snprintf(why, sizeof why, "the file ends at line %d without its end record: it was cut short",
                          line_no);
            refuse(path, 0, why, use);
        }
    } catch (const std::string&) {
        std::fprintf(stderr, "%s is a firmware file, not a settings backup.\n", path);
        std::fclose(f);
        note_failure(std::string(path) + " is not a settings backup; nothing was done");
        return false;
    } catch (bool) {
        std::fclose(f);
        note_failure(std::string(path) + " cannot be used as a settings backup; nothing was done");
        return false;
    }
    std::fclose(f);
    return true;
}

bool parse_restore_pages(const char* list) {
    RestoreSelection selection;
    selection.given = true;
    const std::string text = list;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        char* end = nullptr;
        const long n = std::strtol(item.c_str(), &end, 10);
        if (item == "ports") {
            selection.ports = true;
        } else if (!item.empty() && *end == '\0' && n >= 0 && n < KEPT_PAGE_COUNT) {
            selection.pages |= 1u << n;
        } else {
            std::fprintf(stderr,
                         "--pages takes data page numbers from 0 to %d and \"ports\", separated by commas: "
                         "\"%s\" is none of them\n",
                         KEPT_PAGE_COUNT - 1, item.c_str());
            return false;
        }
        at = comma + 1;
    }
    selection.list = text;
    restore_selection = selection;
    return true;
}

bool load_restore_file(const char* path, std::vector<RestoreBlock>& blocks, BackupFile* read) {
    BackupFile file;
    if (!load_backup(path, file, "restore from")) return false;
    if (read) *read = file;
    // With a header, what the run was keeping; without, all the file holds.
    std::array<uint8_t, DFLASH_SIZE> wanted = file.present;
    if (restore_selection.given) {
        wanted.fill(0);
        for (int n = 0; n < KEPT_PAGE_COUNT; ++n) {
            if (!(restore_selection.pages >> n & 1)) continue;
            const uint32_t from = static_cast<uint32_t>(n) * PAGE;
            if (!std::all_of(&file.present[from], &file.present[from] + PAGE, [](uint8_t p) { return p != 0; })) {
                std::fprintf(stderr, "%s does not hold the whole of page %d (0x%06X-0x%06X): nothing to restore there.\n",
                             path, n, data_page_address(n), data_page_address(n + 1) - 1);
                return false;
            }
            std::fill(&wanted[from], &wanted[from] + PAGE, 1);
        }
        if (restore_selection.ports) {
            if (!std::all_of(&file.present[PORTS_OFFSET], &file.present[PORTS_OFFSET] + PORTS_SIZE,
                             [](uint8_t p) { return p != 0; })) {
                std::fprintf(stderr, "%s does not hold the port states (0x%06X-0x%06X): nothing to restore there.\n",
                             path, PORTS_BASE, PORTS_END - 1);
                return false;
            }
            std::fill(&wanted[PORTS_OFFSET], &wanted[PORTS_OFFSET] + PORTS_SIZE, 1);
        }
    } else if (file.has_header) {
        wanted.fill(0);
        for (uint32_t k = 0; k < DFLASH_SIZE; ++k) {
            const bool page = file.kept_pages >> (k / PAGE) & 1;
            const bool port = file.kept_ports && k >= PORTS_OFFSET && k < PORTS_OFFSET + PORTS_SIZE;
            wanted[k] = file.present[k] && (page || port);
        }
    }
    // Every reflash writes this port byte back as 0xFF, whatever the unit
    // held: a restore of the port states does the same.
    if (wanted[PORTS_FORCED_OFFSET]) file.bytes[PORTS_FORCED_OFFSET] = PORTS_FORCED_VALUE;
    blocks.clear();
    for (uint32_t k = 0; k < DFLASH_SIZE;) {
        if (!wanted[k]) {
            ++k;
            continue;
        }
        RestoreBlock b;
        b.address = DFLASH_BASE + k;
        while (k < DFLASH_SIZE && wanted[k] && (b.length == 0 || k % BLOCK != 0)) b.data[b.length++] = file.bytes[k++];
        blocks.push_back(b);
    }
    if (blocks.empty()) {
        std::fprintf(stderr, "%s holds no kept settings: nothing to restore.\n", path);
        return false;
    }
    return true;
}

std::vector<RestoreRun> restore_runs(const std::vector<RestoreBlock>& blocks) {
    std::vector<RestoreRun> runs;
    for (const RestoreBlock& b : blocks) {
        if (runs.empty() || runs.back().address + runs.back().bytes.size() != b.address)
            runs.push_back({b.address, {}});
        runs.back().bytes.insert(runs.back().bytes.end(), b.data.begin(), b.data.begin() + b.length);
    }
    return runs;
}

RestoreConflicts find_restore_conflicts(const std::vector<RestoreBlock>& blocks,
                                        const std::array<uint8_t, DFLASH_SIZE>* file_bytes,
                                        const std::array<uint8_t, DFLASH_SIZE>* file_present) {
    RestoreConflicts c;
    for (const RestoreRun& run : restore_runs(blocks)) {
        std::vector<uint8_t> unit(run.bytes.size());
        if (!read_memory(run.address, static_cast<uint32_t>(unit.size()), unit.data(), &c.failed_at)) {
            c.read_failed = true;
            return c;
        }
        for (size_t i = 0; i < unit.size(); ++i) {
            if (unit[i] == 0xFF || unit[i] == run.bytes[i]) continue;
            const uint32_t a = run.address + static_cast<uint32_t>(i);
            const uint32_t k = a - DFLASH_BASE;
            if (!file_bytes || !(*file_present)[k] || (*file_bytes)[k] != unit[i]) ++c.not_file;
            if (c.bytes++ == 0) {
                c.first = a;
                c.unit_byte = unit[i];
                c.backup_byte = run.bytes[i];
            }
            c.pages |= 1u << data_page_of(a);
        }
    }
    return c;
}

void send_restore(const std::vector<RestoreBlock>& blocks) {
    if (debug >= 1) std::printf("Restoring %d block(s) of settings...\n", static_cast<int>(blocks.size()));
    // A block cut in half would leave the monitor taking the next bytes as its data.
    enter_critical_window(WINDOW_STOPS);
    for (const RestoreBlock& b : blocks) send_block_s12x(b.address, b.data.data(), b.length);
    in_critical_window = 0;
}

}  // namespace kv3
