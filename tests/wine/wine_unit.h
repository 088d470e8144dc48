// A virtual ECU for the Windows loader's tests: a kv3sim process on a COM
// port of the prefix.
#pragma once
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/background_run.h"
#include "e2e/window_support.h"
#include "wine/wine_support.h"

namespace kv3test {

struct WinUnit {
    SimProcess sim;
    std::string fw, old_fw;
    std::unique_ptr<ComPort> port;
    SimState before;  // the memories as start_running left them

    bool start(std::vector<std::string> args) {
        if (!sim.start(args)) return false;
        port = std::make_unique<ComPort>(sim.device());
        return !port->name().empty();
    }
    // A unit running old firmware of the window tests' family, with settings
    // of its own and a transcript.
    bool start_running(const std::vector<std::string>& extra) {
        if (!make_window_firmware(sim.dir(), fw, old_fw)) return false;
        std::vector<std::string> args = own_unit_args(old_fw);
        args.insert(args.end(), {"--transcript", sim.file("t.log")});
        args.insert(args.end(), extra.begin(), extra.end());
        if (!start(args)) return false;
        before = sim.state();
        return before.ok();
    }
    std::string com() const { return port ? port->name() : ""; }
    std::string win_fw() const { return windows_path(fw); }
    // Waits (bounded) until the unit took a command starting with head. A
    // Windows program under Wine, with the suite's others beside it on a
    // fresh prefix, can take many seconds to reach its first command.
    bool took(const std::string& head) const { return unit_took(sim.file("t.log"), head, 60); }
};

// The unit's own settings, kept over a reflash: pages 2-5 (the port states
// too, 0x5A).
inline void expect_own_settings_kept(const SimState& s) {
    ASSERT_TRUE(s.ok());
    for (uint32_t page : {2u, 5u})
        EXPECT_EQ(s.at(0x100000 + page * 0x400 + 7), own_setting(0x100000 + page * 0x400 + 7)) << "page " << page;
}

}  // namespace kv3test
