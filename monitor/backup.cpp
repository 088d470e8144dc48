#include "monitor/backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "base/run_end.h"
#include "base/settings.h"
#include "base/signals.h"
#include "image/flash_image.h"
#include "image/srecord.h"
#include "monitor/program.h"
#include "monitor/window.h"

namespace kv3 {

std::string backup_dir;
uint8_t backup_optional = 0;
std::string backup_path;
std::string backup_error;
std::string restore_file;

namespace {

constexpr int BLOCK = 16;
constexpr uint32_t DATA_END = DFLASH_BASE + DFLASH_SIZE;  // exclusive
// Names tried after the plain one before giving up: enough for any number of
// loaders started in the same second in one directory.
constexpr int NAME_ATTEMPTS = 100;

std::map<uint32_t, std::array<uint8_t, BLOCK>> read_back;  // 16-byte blocks as the unit gave them

// An S2 record: three address bytes, the data, the checksum.
std::string s2_record(uint32_t address, const uint8_t* data, int n) {
    char text[8 + 2 * 256 + 4];
    const int count = 3 + n + 1;
    unsigned sum = static_cast<unsigned>(count) + ((address >> 16) & 0xFF) + ((address >> 8) & 0xFF) + (address & 0xFF);
    int at = std::snprintf(text, sizeof text, "S2%02X%06X", count, address & 0xFFFFFFu);
    for (int i = 0; i < n; ++i) {
        sum += data[i];
        at += std::snprintf(text + at, sizeof text - static_cast<size_t>(at), "%02X", data[i]);
    }
    std::snprintf(text + at, sizeof text - static_cast<size_t>(at), "%02X\n", ~sum & 0xFF);
    return text;
}

std::string backup_text() {
    // S0 carries the name "kv3-backup"; S804 000000 FB ends a file of S2 records.
    std::string text = "S00D00006B76332D6261636B75703B\n";
    for (const auto& [address, bytes] : read_back) text += s2_record(address, bytes.data(), BLOCK);
    text += "S804000000FB\n";
    return text;
}

// Creates a file that did not exist; never opens one that does.
int create_new(const std::string& dir, const std::string& stamp, std::string& path) {
    const std::string prefix = (dir.empty() ? std::string() : dir + "/") + "kv3-backup-" + stamp;
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        path = prefix;
        if (attempt > 0) path += "-" + std::to_string(getpid()) + (attempt > 1 ? "-" + std::to_string(attempt) : "");
        path += ".s19";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The whole text to the file, then to the disk, directory entry included.
bool store(const std::string& text, std::string& path, std::string& why) {
    char stamp[32];
    const time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);

    const int fd = create_new(backup_dir, stamp, path);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(put);
    }
    if (ok && fsync(fd) != 0) ok = false;
    if (!ok) why = std::strerror(errno);
    if (close(fd) != 0 && ok) {
        ok = false;
        why = std::strerror(errno);
    }
    if (!ok) {
        // A half-written backup must not pass for a whole one.
        unlink(path.c_str());
        return false;
    }
    const int dfd = open(backup_dir.empty() ? "." : backup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

}  // namespace

void note_read_back(uint32_t address, const uint8_t* data) {
    if (address < DFLASH_BASE || address + BLOCK > DATA_END) return;
    std::array<uint8_t, BLOCK>& kept = read_back[address];
    std::memcpy(kept.data(), data, BLOCK);
}

void clear_read_back() {
    read_back.clear();
    backup_path.clear();
    backup_error.clear();
}

void write_backup() {
    if (read_back.empty() || !backup_path.empty()) return;
    std::string path, why;
    if (store(backup_text(), path, why)) {
        backup_path = path;
        std::printf("Settings backed up to %s\n", path.c_str());
        std::fflush(stdout);
        return;
    }
    const std::string where = backup_dir.empty() ? "the current directory" : backup_dir;
    if (!backup_optional) {
        std::fprintf(stderr,
                     "Error: could not write the settings backup in %s: %s.\n"
                     "Stopping before anything is erased (--backup-optional goes on without a backup).\n",
                     where.c_str(), why.c_str());
        stop_run();
    }
    backup_error = why;
    std::fprintf(stderr, "Warning: could not write the settings backup in %s: %s. Going on without it.\n",
                 where.c_str(), why.c_str());
}

bool load_restore_file(const char* path, std::vector<RestoreBlock>& blocks) {
    FILE* f = std::fopen(path, "r");
    if (!f) {
        std::fprintf(stderr, "Unable to open %s. Exiting.\n", path);
        return false;
    }
    blocks.clear();
    char buf[1024];
    int line_no = 0;
    bool ok = true;
    Record rec;
    while (ok && std::fgets(buf, sizeof buf, f)) {
        ++line_no;
        remove_line_end(buf);
        const std::string line = buf;
        if (line.empty()) continue;
        const bool record = line.size() >= 2 && line[0] == 'S';
        const char type = record ? line[1] : 0;
        if (type == '0' || type == '7' || type == '8' || type == '9') continue;
        if (!record || (type != '1' && type != '2' && type != '3') || !decode_record(line, rec) ||
            !rec.checksum_ok) {
            std::fprintf(stderr, "%s line %d: not a data-page record; refusing to restore from this file.\n", path,
                         line_no);
            ok = false;
            break;
        }
        // Data pages only: a restore never writes program flash.
        if (rec.address < DFLASH_BASE || rec.address + static_cast<uint32_t>(rec.length) > DATA_END) {
            std::fprintf(stderr,
                         "%s line %d: address 0x%x is outside the data pages 0x100000-0x107FFF; refusing to restore "
                         "from this file.\n",
                         path, line_no, rec.address);
            ok = false;
            break;
        }
        for (int i = 0; i < rec.length;) {
            RestoreBlock b;
            b.address = rec.address + static_cast<uint32_t>(i);
            b.length = std::min(rec.length - i, BLOCK - static_cast<int>(b.address % BLOCK));
            std::memcpy(b.data.data(), &rec.data[static_cast<size_t>(i)], static_cast<size_t>(b.length));
            blocks.push_back(b);
            i += b.length;
        }
    }
    if (ok && std::ferror(f)) {
        std::fprintf(stderr, "Error reading %s. Exiting.\n", path);
        ok = false;
    }
    std::fclose(f);
    if (ok && blocks.empty()) {
        std::fprintf(stderr, "%s holds no data-page records: nothing to restore.\n", path);
        ok = false;
    }
    return ok;
}

void send_restore(const std::vector<RestoreBlock>& blocks) {
    if (debug >= 1) std::printf("Restoring %d block(s) of settings...\n", static_cast<int>(blocks.size()));
    // A block cut in half would leave the monitor taking the next bytes as its data.
    in_critical_window = 1;
    for (const RestoreBlock& b : blocks) send_block_s12x(b.address, b.data.data(), b.length);
    in_critical_window = 0;
}

}  // namespace kv3
