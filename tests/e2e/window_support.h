// Shared by the end-to-end tests of the critical window: a small firmware, a
// unit with settings of its own, and the commands the loader's advice gives.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "sim/srec.h"

namespace kv3test {

inline const std::vector<std::string> kWindowFirmware = {"--extra-sectors", "2", "--main-kb", "8"};
// The unit's own settings: pages 2-3 are marked 'P', 4-5 'M' by kv3genfw.
inline const std::vector<std::string> kOwnSettings = {"--fill-page", "2=a2", "--fill-page", "3=a3", "--fill-page",
                                                      "4=a4", "--fill-page", "5=a5", "--ports", "5a"};
constexpr uint32_t PORTS = 0x107C00;

// The new firmware and an older one of the same family, made in dir.
inline bool make_window_firmware(const std::string& dir, std::string& fw, std::string& old_fw) {
    fw = make_firmware(dir, "fw.s19", kWindowFirmware);
    std::vector<std::string> old = kWindowFirmware;
    old.insert(old.end(), {"--seed", "2"});
    old_fw = make_firmware(dir, "old.s19", old);
    return !fw.empty() && !old_fw.empty();
}

// kv3sim options for a unit that runs old_fw and holds settings of its own.
inline std::vector<std::string> own_unit_args(const std::string& old_fw) {
    std::vector<std::string> args = {"--load", old_fw};
    args.insert(args.end(), kOwnSettings.begin(), kOwnSettings.end());
    return args;
}

// The unit's own settings as it holds them before any reflash.
inline uint8_t own_setting(uint32_t address) {
    if (address >= PORTS && address < PORTS + 0x100) return 0x5A;
    return static_cast<uint8_t>(0xA0 + ((address - 0x100000) >> 10));
}

// What a complete reflash leaves of them: the port byte at 0x107C22 is forced to 0xFF.
inline uint8_t kept_setting(uint32_t address) {
    return address == PORTS + 0x22 ? 0xFF : own_setting(address);
}

// Whether a failed run advised the recovery through the boot monitor: the
// unit has no complete firmware, or its new firmware could not be checked and
// only its monitor can read the flash back (the reset may not have started it).
inline bool recovery_advised(const std::string& err) {
    return err.find("The ECU has no complete firmware") != std::string::npos ||
           err.find("The ECU may have no complete firmware") != std::string::npos ||
           err.find("The ECU did not answer the erase of the main flash, and a read shows") != std::string::npos ||
           err.find("The link to the ECU was lost before the erase of the main flash") != std::string::npos ||
           err.find("fit the boot jumper and power it on.\nThen recover it") != std::string::npos;
}

inline std::vector<std::string> words_of(const std::string& line) {
    std::istringstream ws(line);
    std::vector<std::string> w;
    for (std::string s; ws >> s;) w.push_back(s);
    return w;
}

// The line of the advice that prints a command of the loader's whose words
// include marker, as printed (its indent dropped); empty when there is none.
inline std::string advised_line(const std::string& err, const std::string& marker) {
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> w = words_of(line);
        if (w.size() < 2 || w[0].find("kv3loader") == std::string::npos) continue;
        if (std::find(w.begin(), w.end(), marker) == w.end()) continue;
        return line.substr(line.find_first_not_of(' '));
    }
    return "";
}

// The advised command whose words include marker, as arguments for the
// loader (program name dropped), with the device replaced by device.
inline std::vector<std::string> advised(const std::string& err, const std::string& marker,
                                        const std::string& device) {
    std::vector<std::string> w = words_of(advised_line(err, marker));
    if (w.empty()) return {};
    w.erase(w.begin());
    for (size_t i = 0; i + 1 < w.size(); ++i)
        if (w[i] == "-c") w[i + 1] = device;
    return w;
}

// Blocks the programming sends for this file: every data record but those at
// 1-0x3FF and those of held-back pages.
inline int firmware_blocks(const std::string& path, const std::vector<int>& held_pages) {
    int n = 0;
    for (const auto& rec : written_records(path)) {
        if ((rec.address >> 16) == 0x10) {
            const int page = static_cast<int>((rec.address & 0xFFFF) >> 10);
            if (std::find(held_pages.begin(), held_pages.end(), page) != held_pages.end()) continue;
        }
        ++n;
    }
    return n;
}

// What a backup's header says the run was keeping, and its data bytes.
struct BackupSeen {
    bool ok = false;
    uint32_t pages = 0;
    bool ports = false;
    std::map<uint32_t, uint8_t> bytes;
};

inline BackupSeen read_backup(const std::string& path) {
    BackupSeen b;
    std::vector<kv3sim::SRecord> recs;
    std::string error;
    if (!kv3sim::read_srecord_file(path, recs, error)) return b;
    for (const auto& rec : recs) {
        if (rec.type != '0') continue;
        const std::string text(rec.data.begin(), rec.data.end());
        if (text == "kept-ports=yes") b.ports = true;
        if (text.rfind("kept-pages=", 0) == 0 && text != "kept-pages=none") {
            std::istringstream list(text.substr(11));
            for (std::string n; std::getline(list, n, ',');) b.pages |= 1u << std::stoi(n);
        }
    }
    b.bytes = kv3sim::data_bytes(recs);
    b.ok = !recs.empty() && recs.back().type == '8';
    return b;
}

// The backup the advice names (its --recover command).
inline std::string advised_backup(const std::string& err) {
    const std::vector<std::string> w = advised(err, "--recover", "");
    for (size_t i = 0; i + 1 < w.size(); ++i)
        if (w[i] == "--recover") return w[i + 1];
    return "";
}

// The last backup a run wrote ("Settings backed up to PATH (keeps ...)").
inline std::string written_backup(const std::string& out) {
    const std::string said = "Settings backed up to ";
    const size_t at = out.rfind(said);
    if (at == std::string::npos) return "";
    const size_t from = at + said.size();
    return out.substr(from, out.find(" (keeps", from) - from);
}

// Data pages as a run that kept pages and ports leaves them: kept pages as the
// unit held them before, the port states too (their byte at 0x107C22 forced
// to 0xFF), every other byte the file's (0xFF where it has none).
inline void expect_data_pages(const SimState& s, const SimState& before, const std::string& fw, uint32_t pages,
                              bool ports) {
    const auto file = file_bytes(fw);
    int wrong = 0;
    for (uint32_t a = 0x100000; a < 0x108000; ++a) {
        const uint32_t page = (a - 0x100000) >> 10;
        uint8_t want;
        if (pages >> page & 1)
            want = before.at(a);
        else if (ports && a >= PORTS && a < PORTS + 0x100)
            want = a == PORTS + 0x22 ? 0xFF : before.at(a);
        else
            want = file.count(a) ? file.at(a) : 0xFF;
        if (s.at(a) != want && ++wrong <= 3)
            ADD_FAILURE() << std::hex << "data page byte at 0x" << a << ": 0x" << int(s.at(a)) << ", not 0x"
                          << int(want);
    }
    EXPECT_EQ(wrong, 0) << "data-page bytes differ from the kept settings and the file";
}

inline void expect_image(const SimState& s, const std::string& fw) {
    int wrong = 0;
    for (const auto& [a, b] : file_bytes(fw))
        if (a >= 0x700000 && s.at(a) != b && ++wrong <= 3) ADD_FAILURE() << std::hex << "program flash at 0x" << a;
    EXPECT_EQ(wrong, 0) << "program flash bytes differ from the image";
}

}  // namespace kv3test
