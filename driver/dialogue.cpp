#include "driver/dialogue.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <libgen.h>
#include <string>
#include <unistd.h>

#include "base/console.h"
#include "base/run_account.h"
#include "base/run_end.h"
#include "base/run_note.h"
#include "base/settings.h"
#include "base/testfile.h"
#include "driver/file_check.h"
#include "driver/recover.h"
#include "ecu/firmware.h"
#include "ecu/identify.h"
#include "image/srecord.h"
#include "monitor/backup.h"
#include "monitor/link.h"
#include "monitor/unfinished.h"
#include "serial/conventions.h"
#include "serial/exchange.h"
#include "serial/port.h"
#include "serial/port_diagnosis.h"

namespace kv3 {

namespace {

// Firmware files the dialogue knows by name, as bits of found_files.
constexpr uint8_t FOUND_KV3 = 0x01;             // "kv3.s19"
constexpr uint8_t FOUND_KV3_MAX = 0x08;         // "kv3max.s19"
constexpr uint8_t FOUND_KV3_MAX_NEO = 0x10;     // "kv3max-neo.s19"
constexpr uint8_t FOUND_KV3_MAX_SUMMIT = 0x20;  // "kv3max-sum.s19"

uint8_t dir_retry = 0;     // non-zero once the dialogue moved to the program's directory
uint8_t found_files = 0;   // FOUND_* bits of the last discovery (state 71)
uint8_t files_listed = 0;  // 1 when that discovery listed other s19 files

constexpr int ANSWER_SIZE = 256;

// The highest debug level; the menu asks again above it.
constexpr unsigned DEBUG_MAX = 5;


struct KnownFile {
    const char* name;
    uint8_t bit;
};

// The order in which the files are looked for; the last one found becomes
// the menu's default.
constexpr KnownFile DISCOVERY_ORDER[] = {
    {"kv3max.s19", FOUND_KV3_MAX},
    {"kv3.s19", FOUND_KV3},
    {"kv3max-neo.s19", FOUND_KV3_MAX_NEO},
    {"kv3max-sum.s19", FOUND_KV3_MAX_SUMMIT},
};

struct MenuFile {
    uint8_t bit;
    const char* line;
};

// The menu lists found files by bit in this order; its answers 1-4 follow
// the menu numbers, found or not.
constexpr MenuFile MENU_ORDER[] = {
    {FOUND_KV3, "1: Kavrel 3."},
    {FOUND_KV3_MAX, "2: KV3-Max."},
    {FOUND_KV3_MAX_SUMMIT, "3: KV3-Max Summit."},
    {FOUND_KV3_MAX_NEO, "4: KV3-Max Neo."},
};
constexpr const char* MENU_NAMES[] = {"kv3.s19", "kv3max.s19", "kv3max-sum.s19", "kv3max-neo.s19"};

bool input_ended() {
    return std::feof(stdin) || std::ferror(stdin);
}

// One answer line, the prompt shown first.
void ask(char* answer) {
    std::fflush(stdout);
    read_answer(answer);
}

// An empty answer, or one that ended with standard input: the question's default.
bool is_empty(const char* answer) {
    return answer[0] == '\0' || answer[0] == '\n';
}

// A typed name or path: the answer without its line end. A last line that
// ended with standard input has no line end, and keeps every character.
std::string typed_text(const char* answer) {
    std::string text(answer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void set_temp_string(const char* text) {
    std::snprintf(reinterpret_cast<char*>(temp_string), sizeof temp_string, "%s", text);
}

// The device did not open: say so, wait for Enter and go back to the scan
// question, unless nobody is left to answer it.
int device_did_not_open() {
    char answer[ANSWER_SIZE];
    std::printf("Unable to open %s\nPress enter to continue...", commport.c_str());
    ask(answer);
    std::printf("\n");
    if (input_ended()) stop_for_ended_input();
    return 30;
}

void debug_menu() {
    char answer[ANSWER_SIZE];
    unsigned level;
    do {
        std::printf("\n");
        std::printf("Debug message Level:\n1: Normal\n2: More detail\n3: + serial comms\n"
                    "4: + the s19 file as parsed\n");
        std::printf("Selection (default: 1): ");
        ask(answer);
        // Ended input gives the empty answer and with it level 1, so the menu
        // cannot ask for ever.
        if (is_empty(answer)) std::strcpy(answer, "1");
        level = 0;
        // Leading digits only; a long number stops growing once it is out of
        // range, so it asks again instead of wrapping to a small or negative level.
        for (const char* p = answer; *p >= '0' && *p <= '9'; ++p) {
            level = level * 10 + static_cast<unsigned>(*p - '0');
            if (level > DEBUG_MAX) break;
        }
    } while (level > DEBUG_MAX);
    debug = static_cast<int>(level);
}

}  // namespace

namespace {

// A unit in its boot monitor where the record of an unfinished run names
// this device (or, failing that, another): its way back is the default.
// Declined, the set-up goes on as a fresh start.
int offer_way_back() {
    WayBack way;
    if (!find_way_back(true, nullptr, way)) return 71;
    print_way_back(way, false);
    char answer[ANSWER_SIZE];
    std::printf("\nRecover it now, as that command does (y/n default = y)? ");
    ask(answer);
    std::printf("\n");
    if (answer_is_no(answer)) {
        std::printf("Going on with a fresh start: the settings of that run stay in %s.\n", way.run.backup.c_str());
        ignore_unfinished = true;
        return 71;
    }
    recover_file = way.run.backup;
    s19file = way.firmware;
    account.road = Road::Recover;
    account.task_file = way.run.backup;
    start_recovery();
    return 100;
}

}  // namespace

int state_20() {
    interactive = 1;
    std::printf("\nRemove the fuse powering your ignition coils.\n");
    std::printf("(Spark outputs may be undefined until you re-load your settings.)\n");
    press_enter();
    std::printf("\nEnsure that your Kavrel/Nimlet/ECU is\n-connected to your computer\n"
                "-has fused 12V power connected.\n");
    press_enter();
    std::printf("\nEnsure that no tuning software is running.\n"
                "Be sure to Quit the software, not just minimise it..\n");
    press_enter();
    debug_menu();
    return 30;
}

int state_30() {
    char answer[ANSWER_SIZE];
    std::printf("\nDo you want to scan your serial ports automatically? (y/n default y)");
    ask(answer);
    std::printf("\n");
    return answer_is_no(answer) ? 50 : 40;
}

int state_40() {
    ecutype = 0;
    // Most paths of the list are not there on any one machine.
    quiet_open_failures = true;
    for (const std::string& device : scan_devices()) {
        if (!commport.empty()) {
            close_comm_port();
            commport.clear();
        }
        commport = device;
        // query_port names the device from commport on its "Trying" line.
        ecutype |= query_port(commport.c_str());
        if (ecutype != 0) break;  // the device stays open for the version request
    }
    quiet_open_failures = false;
    if (ecutype != 0)
        std::printf("                             \r%s ", commport.c_str());
    else
        std::printf("                             \r");

    if (ecutype & ECU_MONITOR) monver2ecutype(static_cast<unsigned>(fetch_monver1()));

    char answer[ANSWER_SIZE];
    if (ecutype & ECU_KV2) {
        std::printf("KV2/Nimlet-type ECU detected\n");
        std::printf("\nWARNING! Wrong ECU type! Found KV2 type ECU, running KV3 firmware loader!?\n"
                    "Do you want to exit (y/n default = y)");
        ask(answer);
        std::printf("\n");
        if (!answer_is_no(answer)) {
            ecutype = 0;
            // Nobody needs to press Enter after choosing to leave.
            interactive = 0;
            return 0;
        }
    }
    if (ecutype & ECU_KV3) std::printf("KV3-type ECU detected\n");
    if (ecutype & ECU_MONITOR) {
        if (ecutype & (ECU_KV2 | ECU_KV3))
            std::printf("Boot-jump/monitor mode detected\n");
        else
            std::printf("KV2/KV3 in boot-jump/monitor mode detected\n");
    }
    if (ecutype & ECU_KVII) {
        std::printf("KV2/R&T or similar detected\n");
        std::printf("\nWARNING! Wrong ECU type! Do you want to exit (y/n default = y)");
        ask(answer);
        std::printf("\n");
        if (!answer_is_no(answer)) stop_run();
    }
    if (!commport.empty()) close_comm_port();
    return 45;
}

int state_45() {
    char answer[ANSWER_SIZE];
    if (ecutype != 0) {
        std::printf("\nDo you want to use %s (y/n default = y)", commport.c_str());
        ask(answer);
        if (answer_is_no(answer)) {
            std::printf("Ignoring scan results and allowing user entry.\n");
            return 50;
        }
        return 70;
    }
    std::printf("\n\nWARNING!!!\nNo valid ports or ECUs found. Cannot load firmware without communications.\n");
    std::printf("\nCommon problems:\n");
    std::printf("\n- Something is hogging the serial port. \n e.g. Mapwright, modem or mobile phone cable "
                "software.\n Be sure to close/exit those applications.\n");
    std::fputs(HINT_DEVICE_NAME, stdout);
    std::printf("\n- ECU not powered up, be sure there is fused power applied. Use a mains\nadapter or vehicle "
                "battery. PP9 batteries are too feeble.\n");
    std::printf("\n- Serial cable not connected correctly\n");
    std::printf("\n- Software driver problems\n");
    std::printf("\nCheck the above.  Do you want to try probing again? (y/n default = y) ");
    ask(answer);
    std::printf("\n");
    // Probing again starts the dialogue over; with standard input ended it
    // would do so for ever, so ended input takes the answer that ends the run.
    if (answer_is_no(answer) || input_ended()) {
        std::printf("Without serial comms, loading cannot continue. Exiting.\n");
        return 0;
    }
    return 20;
}

int state_50() {
    commport = default_device();
    return 60;
}

int state_60() {
    char answer[ANSWER_SIZE];
    std::printf("\n");
    std::printf("Serial device:\n1: %s\n2: %s\n", DEVICE_CHOICE_1, DEVICE_CHOICE_2);
    std::printf(DEVICE_PROMPT, commport.c_str());
    ask(answer);
    if (answer[0] == '1')
        commport = DEVICE_CHOICE_1;
    else if (answer[0] == '2')
        commport = DEVICE_CHOICE_2;
    else if (!is_empty(answer))
        commport = typed_text(answer);
    return 65;
}

int state_65() {
    const int previous = ecutype;
    ecutype = query_port(commport.c_str());
    if ((previous & ECU_KVII) && (ecutype & ECU_MONITOR) && debug)
        std::printf("\n\nBoot-jumper monitor mode ok!\n");
    close_comm_port();
    return 45;
}

int state_70() {
    std::printf("\n");
    if (ecutype & ECU_KVII) {
        std::printf("The firmware on your ECU does not support jumperless reflash.\n\n");
        std::printf("Please take the following steps:\n1. Turn off ECU\n");
        std::printf("2. Install boot jumper shunt onto B/LD on the CPU card,\n    or ground the bootload wire.\n");
        std::printf("3. Turn on ECU\n");
        press_enter();
        // Without a person to fit the jumper the probe finds the same firmware
        // and comes back here for ever.
        if (input_ended()) stop_for_ended_input();
        return 65;
    }
    if (!open_comm_port(commport.c_str())) return device_did_not_open();
    if (!(ecutype & ECU_MONITOR)) monver2ecutype(fetch_monver2(commport.c_str()));
    close_comm_port();
    if (ecutype & ECU_MONITOR) return offer_way_back();
    return 71;
}

int state_71(char** argv) {
    found_files = 0;
    files_listed = 0;
    for (const KnownFile& f : DISCOVERY_ORDER) {
        if (!testfile(f.name)) continue;
        std::printf(found_files ? " : " : "Found firmware files on disk : ");
        std::printf("%s", f.name);
        set_temp_string(f.name);
        found_files |= f.bit;
    }
    if (found_files == 0) {
        set_temp_string("unknown");
        if (DIR* dir = opendir("./")) {
            while (const struct dirent* entry = readdir(dir)) {
                if (!std::strstr(entry->d_name, "s19") && !std::strstr(entry->d_name, "S19")) continue;
                if (!files_listed)
                    std::printf("\nThe following s19 files were found, type in the filename you require.\n\n");
                files_listed = 1;
                std::printf("%s\n", entry->d_name);
                set_temp_string(entry->d_name);
            }
            closedir(dir);
        }
        if (!files_listed) std::printf("Did not find expected firmware files in current directory.\n");
    }
    if (found_files) std::printf("\n");

    if (found_files || files_listed || dir_retry) return (ecutype & ECU_MODEL_MASK) ? 76 : 74;

    // Firmware files often sit beside the program: look there, once per run.
    std::printf("Changing to executable directory for retry.\n\n");
    std::string start_path = (argv && argv[0]) ? argv[0] : ".";
    std::string dir = dirname(&start_path[0]);  // dirname may write into its argument
    if (chdir(dir.c_str()) != 0) {
        char answer[ANSWER_SIZE];
        std::printf("Failed to change directory to %s\nPress enter to continue...", dir.c_str());
        ask(answer);
        std::printf("\n");
        end_process(0);
    }
    ++dir_retry;
    return 71;
}

int state_74() {
    if (found_files) std::printf("\n\n");
    for (const MenuFile& m : MENU_ORDER)
        if (found_files & m.bit) std::printf("%s\n", m.line);
    std::printf("\n\n");
    std::printf("File to upload (1, 2..., filename, default= %s): ", reinterpret_cast<const char*>(temp_string));
    char answer[ANSWER_SIZE];
    ask(answer);
    if (is_empty(answer))
        s19file = reinterpret_cast<const char*>(temp_string);
    else if (answer[0] >= '1' && answer[0] <= '4')
        s19file = MENU_NAMES[answer[0] - '1'];
    else
        s19file = typed_text(answer);
    return 78;
}

int state_76() {
    const char* name = nullptr;
    if ((ecutype & ECU_KV3_BASE) && (found_files & FOUND_KV3))
        name = "kv3.s19";
    else if ((ecutype & ECU_KV3_MAX_NEO) && (found_files & FOUND_KV3_MAX_NEO))
        name = "kv3max-neo.s19";
    else if ((ecutype & ECU_KV3_MAX_SUMMIT) && (found_files & FOUND_KV3_MAX_SUMMIT))
        name = "kv3max-sum.s19";
    else if ((ecutype & ECU_KV3_MAX) && (found_files & FOUND_KV3_MAX))
        name = "kv3max.s19";
    if (!name) {
        std::printf("\n\nECU hardware type was detected, but did not find matching firmware files\n"
                    "in current directory. You will have to choose it.\n");
        return 74;
    }
    s19file = name;
    return 77;
}

int state_77() {
    char answer[ANSWER_SIZE];
    std::printf("\nAuto-selected firmware file: %s - ok? (y/n default = y)", s19file.c_str());
    ask(answer);
    std::printf("\n");
    if (answer_is_no(answer)) {
        std::printf("Please manually select firmware:");
        return 74;
    }
    return 78;
}

int state_78() {
    if (!testfile(s19file.c_str())) {
        char answer[ANSWER_SIZE];
        std::printf("Unable to open that file!\nPress enter to continue...");
        ask(answer);
        std::printf("\n");
        s19file.clear();
        // A new name comes from the file menu, which offers the files found
        // and takes a typed name. With nobody left to type one, the menu's
        // default would fail here again and again.
        if (input_ended()) stop_for_ended_input();
        return 74;
    }
    // Read and judged here, before state 80 sends anything for this file;
    // state 100 uses the lines read here.
    if (!load_firmware_file(s19file)) {
        note_failure(s19file + " did not open");
        stop_run();
    }
    return 80;
}

int state_80() {
    if (!open_comm_port(commport.c_str())) return device_did_not_open();
    if (!(ecutype & ECU_MONITOR)) fetch_format();
    close_comm_port();
    return 90;
}

int state_90() {
    char answer[ANSWER_SIZE];
    preserve = 0;
    std::printf("\n");
    if ((ecutype & ECU_KV2) && !(ecutype & (ECU_MONITOR | ECU_KVII))) {
        std::printf("Preserve sensor calibrations (only for KV2/Plus) (y/n, default: n)? ");
        ask(answer);
        if (answer[0] == 'Y' || answer[0] == 'y') preserve |= PRESERVE_SENSORS;
        std::printf("\n");
    }
    // A unit in its monitor keeps them as on the unattended road: a failed
    // run leaves it there, with its calibrations still in the data pages.
    if ((ecutype & ECU_KV3) || (ecutype & ECU_MONITOR)) {
        std::printf("Preserve sensor calibrations,\nand I/O pin states (y/n, default: y)? ");
        ask(answer);
        if (!answer_is_no(answer)) preserve |= PRESERVE_SENSORS;
    }
    std::printf("\n");
    if (ecutype & ECU_MONITOR) {
        std::printf("ECU is already in monitor mode, cannot preserve KVQ / tuning settings\n");
    } else if (match) {
        std::printf("Preserve KVQ / tuning settings (y/n, default: y)? ");
        ask(answer);
        if (!answer_is_no(answer)) preserve |= PRESERVE_TUNING;
    } else {
        std::printf("Serial format different, you will need to reload your KVQ / tuning settings\n");
    }
    if ((ecutype & (ECU_KV2 | ECU_KV3)) && !(ecutype & ECU_MONITOR)) bootmode = 1;
    return 100;
}

}  // namespace kv3
