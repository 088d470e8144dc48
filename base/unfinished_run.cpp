/*
 * Keeps the records of unfinished runs as small text files, one key=value pair to a line between a
 * marker line and an end line. unfinished_text and parse_unfinished are the two halves of that
 * format and must change together. write_unfinished puts a record in place and stores its path in
 * the run. read_unfinished finds records again by the shape of their names, and close_unfinished
 * takes that stored path to remove one.
 */
#include "base/unfinished_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/run_log_side.h"
#include "base/safe_file.h"
#include "base/user_dirs.h"

namespace kv3 {

namespace {

// parse_unfinished compares the whole first line with this, so changing it makes the records
// already on disk unreadable.
const char MARK[] = "kv3-unfinished-run";
const char PREFIX[] = "run-";
const char SUFFIX[] = ".txt";

// The size must exceed prefix and suffix together: "run-.txt" has 8 characters, 4 + 4, and is
// refused for having nothing between them.
bool is_record_name(const std::string& name) {
    const size_t prefix = sizeof PREFIX - 1, suffix = sizeof SUFFIX - 1;
    return name.size() > prefix + suffix && name.compare(0, prefix, PREFIX) == 0 &&
           name.compare(name.size() - suffix, suffix, SUFFIX) == 0;
}

// Lists the set bits in rising order: 0x1200 has bits 9 and 12 and gives "9,12". No bit set gives
// "none", so the line never has an empty value.
std::string page_numbers(uint32_t pages) {
    std::string text;
    for (int n = 0; n < 32; ++n)
        if (pages >> n & 1) text += (text.empty() ? "" : ",") + std::to_string(n);
    return text.empty() ? "none" : text;
}

// The reverse of page_numbers. An item that is not a whole number from 0 to 31 is dropped without
// an error, which is also how "none" comes back as 0.
uint32_t parse_pages(const std::string& value) {
    uint32_t pages = 0;
    std::istringstream in(value);
    for (std::string item; std::getline(in, item, ',');) {
        char* end = nullptr;
        const long n = std::strtol(item.c_str(), &end, 10);
        // strtol reads an empty item as 0 with nothing left over, so without the empty test
        // "9,,12" would add page 0.
        if (!item.empty() && *end == '\0' && n >= 0 && n < 32) pages |= 1u << n;
    }
    return pages;
}

}  // namespace

// An empty state folder stays empty here; write_unfinished and read_unfinished both stop on it.
std::string unfinished_dir() {
    const std::string state = user_state_dir();
    return state.empty() ? state : in_folder(state, "unfinished");
}

std::string unfinished_text(const UnfinishedRun& r) {
    std::string t = std::string(MARK) + "\n";
    t += "started=" + std::to_string(r.started) + "\n";
    t += "time=" + r.time + "\n";
    t += "device=" + r.device + "\n";
    t += "firmware=" + r.firmware + "\n";
    t += "sha256=" + r.sha256 + "\n";
    t += "file-format=" + r.file_format + "\n";
    t += "unit-format=" + r.unit_format + "\n";
    t += "backup=" + r.backup + "\n";
    t += "kept-pages=" + page_numbers(r.kept_pages) + "\n";
    t += std::string("kept-ports=") + (r.kept_ports ? "yes" : "no") + "\n";
    // Last on purpose: a text cut short lacks this line and parse_unfinished refuses it.
    t += "end\n";
    return t;
}

// Fields are stored as their lines are read, so r may be partly filled when the result is false.
// Unknown keys and lines without '=' are skipped.
bool parse_unfinished(const std::string& text, UnfinishedRun& r) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != MARK) return false;
    bool ended = false;
    while (std::getline(in, line)) {
        if (line == "end") {
            ended = true;
            break;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Split at the first '=', so a path that itself holds one keeps it in the value.
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "started") r.started = std::atoll(value.c_str());
        else if (key == "time") r.time = value;
        else if (key == "device") r.device = value;
        else if (key == "firmware") r.firmware = value;
        else if (key == "sha256") r.sha256 = value;
        else if (key == "file-format") r.file_format = value;
        else if (key == "unit-format") r.unit_format = value;
        else if (key == "backup") r.backup = value;
        else if (key == "kept-pages") r.kept_pages = parse_pages(value);
        else if (key == "kept-ports") r.kept_ports = value == "yes";
    }
    // A record without its end line, or without the device, says nothing sure.
    return ended && !r.device.empty();
}

bool write_unfinished(UnfinishedRun& r, std::string& why) {
    const std::string dir = unfinished_dir();
    if (dir.empty()) {
        why = user_state_dir_missing();
        return false;
    }
    if (!make_dirs(dir)) {
        why = "its folder " + dir + " cannot be made";
        return false;
    }
    // Whole or absent, under a name that did not exist (or over its own).
    const std::string first = in_folder(
        dir, std::string(PREFIX) + std::to_string(r.started) + "-" + std::to_string(process_id()) + SUFFIX);
    // The text is written before a final name is tried, so the same pending file can be offered
    // under one name after another.
    PendingFile file;
    if (!file.open(r.record.empty() ? first : r.record, why) || !file.write(unfinished_text(r), why)) return false;
    // A run that already has a record replaces it and keeps its path.
    if (!r.record.empty()) return file.commit(r.record, true, why) == PendingFile::Placed::Yes;
    // A taken name gets a number before the suffix: run-1700000000-42.txt, then
    // run-1700000000-42-1.txt, up to -99. A failure other than a taken name ends the search at
    // once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path =
            attempt == 0 ? first : first.substr(0, first.size() - (sizeof SUFFIX - 1)) + "-" + std::to_string(attempt) + SUFFIX;
        switch (file.commit(path, false, why)) {
        case PendingFile::Placed::Yes: r.record = path; return true;
        case PendingFile::Placed::Failed: return false;
        case PendingFile::Placed::Exists: break;
        }
    }
    return false;
}

// A file that does not open or does not parse is left out without a message, and stays on disk.
std::vector<UnfinishedRun> read_unfinished() {
    std::vector<UnfinishedRun> runs;
    const std::string dir = unfinished_dir();
    if (dir.empty()) return runs;
    for (const log_side::LogFile& f : log_side::list_files(dir, is_record_name)) {
        std::ifstream in(in_folder(dir, f.name), std::ios::binary);
        if (!in) continue;
        std::ostringstream text;
        text << in.rdbuf();
        UnfinishedRun r;
        if (!parse_unfinished(text.str(), r)) continue;
        // The path is not part of the text, so it is set from where the file was found;
        // close_unfinished needs it.
        r.record = in_folder(dir, f.name);
        runs.push_back(r);
    }
    std::sort(runs.begin(), runs.end(), [](const UnfinishedRun& a, const UnfinishedRun& b) {
        // Records with the same start second fall back to comparing paths, so their order does not
        // depend on the folder listing.
        return a.started != b.started ? a.started > b.started : a.record > b.record;
    });
    return runs;
}

// An empty path means no record was written, which counts as gone. Once the file is removed, the
// outcome of the folder sync does not change the answer.
bool close_unfinished(const std::string& record) {
    if (record.empty()) return true;
    if (!log_side::remove_file(record)) return false;
    std::string why;
    sync_folder_of(record, why);
    return true;
}

}  // namespace kv3
