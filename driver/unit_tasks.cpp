/*
 * Rejects option combinations that cannot run together and dispatches the runs that only look. The
 * dispatcher takes the first request set, in the order list, info, read, so task_clash has to be
 * consulted beforehand or a second request would be silently dropped.
 */
#include "driver/unit_tasks.h"

#include <vector>

#include "driver/info.h"
#include "driver/list.h"
#include "driver/read_unit.h"
#include "base/run_account.h"
#include "base/run_note.h"
#include "monitor/backup.h"
#include "monitor/window.h"

namespace kv3 {

uint8_t list_request = 0;
uint8_t list_probe = 0;
uint8_t info_request = 0;
std::string read_file;
uint8_t dry_run = 0;

std::string task_clash() {
    std::vector<const char*> given;
    if (list_request) given.push_back("--list");
    if (info_request) given.push_back("--info");
    if (!read_file.empty()) given.push_back("--read");
    if (!restore_file.empty()) given.push_back("--restore");
    // Names the first two in the order tested above: --restore, --read and --info together give
    // "--info and --read cannot go together".
    if (given.size() > 1) return std::string(given[0]) + " and " + given[1] + " cannot go together";
    if (dry_run && !given.empty()) return std::string("--dry-run goes with a reflash, not with ") + given[0];
    if (list_probe && !list_request) return "--probe goes with --list";
    if (restore_selection.given && restore_file.empty()) return "--pages goes with --restore";
    if (restore_over_file && restore_file.empty()) return "--over-file goes with --restore";
    return {};
}

namespace {

// A look that changes nothing ends with a closing line of its own.
int ended(int status, const std::string& done) {
    // A nonzero status leaves account.done as it was, so a failed look never claims success.
    if (status == 0) account.done = done;
    return status;
}

}  // namespace

int run_unit_task() {
    if (list_request) {
        // Set first, because the task itself runs while the arguments of ended are evaluated.
        run_phase = "the list of serial devices";
        return ended(list_run(list_probe != 0), "the serial devices were listed; nothing was changed");
    }
    if (info_request) {
        run_phase = "the look at the ECU (--info)";
        return ended(info_run(), "the ECU was looked at; nothing was changed");
    }
    if (!read_file.empty()) {
        run_phase = "the read of the ECU (--read)";
        return ended(read_unit_run(), "the ECU was read into " + absolute_path(read_file) + "; nothing was changed");
    }
    // A --restore run gets here too, as restore_file is not tested above.
    return -1;
}

}  // namespace kv3
