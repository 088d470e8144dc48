// Shared by the end-to-end tests of the critical window: a small firmware, a
// unit with settings of its own, and the commands the loader's advice gives.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"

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

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The advised command whose words include marker, as arguments for the
// loader (program name dropped), with the device replaced by device.
inline std::vector<std::string> advised(const std::string& err, const std::string& marker,
                                        const std::string& device) {
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ws(line);
        std::vector<std::string> w;
        for (std::string s; ws >> s;) w.push_back(s);
        if (w.size() < 2 || w[0].find("kv3loader") == std::string::npos) continue;
        if (std::find(w.begin(), w.end(), marker) == w.end()) continue;
        w.erase(w.begin());
        for (size_t i = 0; i + 1 < w.size(); ++i)
            if (w[i] == "-c") w[i + 1] = device;
        return w;
    }
    return {};
}

inline void expect_image(const SimState& s, const std::string& fw) {
    int wrong = 0;
    for (const auto& [a, b] : file_bytes(fw))
        if (a >= 0x700000 && s.at(a) != b && ++wrong <= 3) ADD_FAILURE() << std::hex << "program flash at 0x" << a;
    EXPECT_EQ(wrong, 0) << "program flash bytes differ from the image";
}

}  // namespace kv3test
