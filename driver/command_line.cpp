/*
 * Turns the command line into the settings variables that the rest of the loader reads, and prints
 * the help texts. answer_info_options looks only for --help and --version and sets nothing.
 * parse_args walks the options with getopt_long, checks values as they come, and asks task_clash
 * about the combination once all are in. A refused command line ends the process with status 1
 * from here. log_clash works on the settings parse_args has filled, so it must come after it, and
 * it returns its refusal as text instead of ending the run.
 */
#include "driver/command_line.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>

#include "base/files.h"
#include "base/run_end.h"
#include "base/run_log.h"
#include "base/settings.h"
#include "monitor/write_blocks.h"
#include "driver/verify.h"
#include "driver/unit_tasks.h"
#include "monitor/backup.h"
#include "monitor/unfinished.h"
#include "serial/conventions.h"
#include "serial/exchange.h"

namespace kv3 {

// Goes to stderr, for -h as well as after a refusal, while long_help goes to stdout. It does not
// end the process; the callers do that.
void usage(char** argv) {
    std::fprintf(stderr, "Usage:\n");
    std::fprintf(stderr,
                 "%s [-j] [-f <s19file>] [-c <serial dev>] [-d <debug level>] [-n] [-s] [-t] [-h]\n",
                 usage_name(argv[0]).c_str());
    std::fprintf(stderr, "-j: Specify if using jumperless flash\n");
    std::fprintf(stderr, "-f: Specify file to upload\n");
    std::fprintf(stderr, "-c: Specify the serial device\n");
    std::fprintf(stderr, "-d: (or -v) Specify debug level (0-5)\n");
    std::fprintf(stderr, "-n: Do not preserve sensors or tuning data over reflash\n");
    std::fprintf(stderr, "-s: Do not preserve sensors over reflash\n");
    std::fprintf(stderr, "-t: Do not preserve tuning data over reflash\n");
    std::fprintf(stderr, "(Tuning data can only be preserved if the major serial version is the same.)\n");
    std::fprintf(stderr, "-h: Display this help\n");
}

namespace {

// Long options have no short letter; their codes lie above every character.
enum LongOption {
    // A char option is at most 0xFF, so counting up from 0x100 keeps these codes apart from the
    // short letters in the one switch of parse_args.
    OPT_HELP = 0x100,
    OPT_VERSION,
    OPT_WRITE_SIZE,
    OPT_VERIFY,
    OPT_NO_VERIFY,
    OPT_RESTORE,
    OPT_BACKUP_DIR,
    OPT_BACKUP_OPTIONAL,
    OPT_REPLY_TIMEOUT,
    OPT_READ,
    OPT_INFO,
    OPT_DRY_RUN,
    OPT_LIST,
    OPT_PROBE,
    OPT_RECOVER,
    OPT_PAGES,
    OPT_LOG,
    OPT_NO_LOG,
    OPT_IGNORE_UNFINISHED,
    OPT_OVER_FILE,
};

// The longest wait for a reply that --reply-timeout accepts, in seconds.
constexpr long MAX_REPLY_TIMEOUT_S = 600;

// With a null flag pointer getopt_long returns the code in the last column. The row of zeros marks
// the end of the table and must stay last. A new option needs a code above, a row here, a case in
// parse_args and its text in long_help.
const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"write-size", required_argument, nullptr, OPT_WRITE_SIZE},
    {"verify", no_argument, nullptr, OPT_VERIFY},
    {"no-verify", no_argument, nullptr, OPT_NO_VERIFY},
    {"restore", required_argument, nullptr, OPT_RESTORE},
    {"backup-dir", required_argument, nullptr, OPT_BACKUP_DIR},
    {"backup-optional", no_argument, nullptr, OPT_BACKUP_OPTIONAL},
    {"reply-timeout", required_argument, nullptr, OPT_REPLY_TIMEOUT},
    {"read", required_argument, nullptr, OPT_READ},
    {"info", no_argument, nullptr, OPT_INFO},
    {"dry-run", no_argument, nullptr, OPT_DRY_RUN},
    {"list", no_argument, nullptr, OPT_LIST},
    {"probe", no_argument, nullptr, OPT_PROBE},
    {"recover", required_argument, nullptr, OPT_RECOVER},
    {"pages", required_argument, nullptr, OPT_PAGES},
    {"log", required_argument, nullptr, OPT_LOG},
    {"no-log", no_argument, nullptr, OPT_NO_LOG},
    {"ignore-unfinished", no_argument, nullptr, OPT_IGNORE_UNFINISHED},
    {"over-file", no_argument, nullptr, OPT_OVER_FILE},
    {nullptr, 0, nullptr, 0},
};

// The line naming what is wrong comes first, then the usage text: a run with
// an argument nobody meant, or at a level nobody asked for, is not started.
[[noreturn]] void refuse(char** argv, const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    usage(argv);
    // The callers count on not coming back: debug_level goes on to use the number, and the last
    // case in parse_args has no break.
    end_process(1);
}

// Decimal digits only, 0 to 5.
int debug_level(const char* text, char** argv) {
    char* end = nullptr;
    const long level = std::strtol(text, &end, 10);
    // strtol alone would accept leading spaces and a sign, so the first character must be a digit:
    // "+3", " 3" and the empty text are refused, and "3x" fails because the x is left over.
    const bool digits_only = text[0] >= '0' && text[0] <= '9' && *end == '\0';
    // No lower bound is needed, since a text that starts with a digit cannot be negative. A number
    // too large for long becomes LONG_MAX and is refused here too.
    if (!digits_only || level > 5)
        refuse(argv, std::string("Invalid debug level '") + text + "': give a number from 0 to 5");
    return static_cast<int>(level);
}

}  // namespace

// The text goes out in pieces, and the order of the calls is the order on the screen. The pieces
// in printf are format strings, so a percent sign added to one of them must be doubled.
void long_help(const char* program) {
    std::printf("Usage: %s [options]\n", usage_name(program).c_str());
    std::printf("Writes a firmware file (Motorola S-records) into the program flash of a Kavrel-3 ECU.\n"
                "Without options it leads you through an interactive set-up.\n\n");
    std::printf("Options:\n"
                "  -j              jumperless reflash: restart the running firmware into its boot monitor\n"
                "  -f FILE         firmware file (default kv3.s19)\n");
    // The HELP_ texts are shared constants, printed with fputs so that nothing in them is taken as
    // a format.
    std::fputs(HELP_DEVICE, stdout);
    // Limits and defaults are repeated here as plain words. The 1-600 s of --reply-timeout, for
    // example, does not follow MAX_REPLY_TIMEOUT_S when that changes.
    std::printf("  -d N, -v N      debug level 0-5 (default 1)\n"
                "  -n              preserve nothing over the reflash\n"
                "  -s              do not preserve sensor calibrations (the port states are still kept,\n"
                "                  unless -t is given too)\n"
                "  -t              do not preserve tuning settings\n"
                "  -q              super-quick reflash: rewrite only the changed 1 KB sectors (implies -j)\n"
                "  -h              the short usage text\n"
                "  --verify        the default: after the reflash the ECU is checked against the file, every\n"
                "                  sector it uses and every data-page byte written; by block CRCs with the\n"
                "                  new firmware where the unit restarts into firmware that answers them\n"
                "                  (-j, -q; about a second), else read back before the reset (about\n"
                "                  0.09 s per KB at 115200 baud); a unit that fails it is not reset\n"
                "  --no-verify     leave out the check (the closing line then says \"not verified\";\n"
                "                  the kept settings are still read back)\n"
                "  --help          this text\n"
                "  --version       the program's version\n"
                "  --write-size N  join records that continue one another into blocks of up to N bytes\n"
                "                  (16-256; never across a 1 KB sector); \"records\": each record as it\n"
                "                  stands; default: records, or 256 where the ECU's first replies come\n"
                "                  back late enough to show an adapter's latency timer\n"
                "  --recover BACKUP  with -f FILE -c DEV: bring back an ECU a run left without complete\n"
                "                  firmware: reflash FILE through its boot monitor and put back, from\n"
                "                  BACKUP, the settings that run was keeping (the command it printed)\n"
                "  --restore FILE  write the settings FILE (a backup) says were kept back into a complete\n"
                "                  ECU, then reset it; with -c, and -j when the ECU runs its firmware;\n"
                "                  only where its pages are blank or hold the same bytes, read back after\n"
                "  --pages LIST    with --restore: these pages of the backup instead (0-30 and ports,\n"
                "                  for example 9,12)\n"
                "  --over-file     with --restore: also where the ECU's firmware file wrote its own bytes:\n"
                "                  reflashes that file (-f FILE, else the one the backup names) and keeps\n"
                "                  every other page and the port states as the ECU holds them\n"
                "  --backup-dir DIR  where the settings backup goes (default: the current directory)\n"
                "  --backup-optional go on when the settings backup cannot be written\n"
                "  --ignore-unfinished  erase a unit even where the record of an unfinished run fits it\n"
                "                  (a fresh start: the settings in that run's backup are not put back)\n"
                "  --reply-timeout S  longest wait for a reply from the ECU, 1-600 s (default 30)\n"
                "  --log FILE      write the run's log (what it printed, every byte on the line) to FILE\n"
                "                  instead of ~/.local/state/kv3loader/logs ($XDG_STATE_HOME/kv3loader/logs)\n"
                "  --no-log        write no log of the run\n"
                "  --list          list the serial devices (by-id name, adapter, driver, latency timer, holder)\n"
                "  --list --probe  also probe each free device and say what answered\n"
                "  --info          what the ECU on -c is, changing nothing (with -j: also its monitor)\n"
                "  --read FILE     read the ECU on -c into FILE (S19: data pages and used program flash);\n"
                "                  -j when it runs its firmware\n"
                "  --dry-run       with a reflash command line: everything up to the first erase, then\n"
                "                  the plan (sectors, settings kept, estimated time); nothing is changed\n");
    std::printf("\nSettings snapshot and backup: before the first erase, on every road and whatever is\n"
                "kept, the whole data-page area 0x100000-0x107FFF (32 KB: calibrations, tuning, port\n"
                "states) is read (about 3 s at 115200 baud) and written to kv3-backup-YYYYMMDD-HHMMSS.s19:\n"
                "under a temporary name, synced, renamed; its path is printed. Its S0 header names the\n"
                "pages it holds (all 32) and those the run keeps, the ECU's data format where known, and\n"
                "the firmware file with its SHA-256; the pages of the ECU's own it does not keep are named\n"
                "with the --restore --pages command that puts them back. If it cannot be read or written\n"
                "the run stops before the erase. The kept\n"
                "pages are written back from it and read back to check them. A run that ends after\n"
                "the erase without finishing leaves the ECU in its boot monitor and prints the one\n"
                "command that recovers it: --recover BACKUP -f FILE -c DEV.\n"
                "\nUnfinished runs: before its first erase every run writes a record (device, firmware\n"
                "file and SHA-256, backup, what it keeps, the time) in the state folder's \"unfinished\"\n"
                "folder, and removes it once the ECU is whole and checked or nothing was erased. A run\n"
                "that finds an ECU in its boot monitor, or one whose kept pages read blank, where such a\n"
                "record fits it, erases nothing and prints the way back (the set-up offers it).\n");
    std::fputs(HELP_INTERRUPTS, stdout);
    std::printf("\nExit status:\n"
                "  0  a completed reflash, or an orderly end (nothing to do, -h, the person chose to stop)\n"
                "  1  any failure: a refused option or file, a device that does not open or is in use,\n"
                "     a stop of the run\n");
    std::fputs(HELP_INTERRUPT_STATUS, stdout);
    std::fputs(HELP_MANUAL, stdout);
}

// Because it looks at nothing else, help and version are answered even beside options that
// parse_args would refuse. The first of the two on the line wins, and only the full spelling
// counts.
void answer_info_options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // As in getopt, what follows "--" is not an option.
        if (arg == "--") return;
        if (arg == "--help") {
            long_help(argv[0]);
            end_process(0);
        }
        if (arg == "--version") {
            std::printf("kv3loader %s\n", KV3_VERSION);
            end_process(0);
        }
    }
}

// Most cases only store a value, so where two options write the same setting the later one counts.
// Returning at all means that the command line was accepted; help, version and refusals end the
// process inside.
void parse_args(int argc, char** argv) {
    // getopt keeps its position, and where it moved the arguments that are not
    // options, between calls; 0 makes it forget both and start afresh at 1.
    optind = 0;
    int c;
    // A letter followed by a colon takes a value, which getopt_long leaves in optarg; -1 means no
    // options are left.
    while ((c = getopt_long(argc, argv, "jnf:c:d:v:hqst", LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
        // Still needed beside answer_info_options: getopt_long also accepts a shortened long
        // option that fits just one name, such as --hel.
        case OPT_HELP:
            long_help(argv[0]);
            end_process(0);
        case OPT_VERSION:
            std::printf("kv3loader %s\n", KV3_VERSION);
            end_process(0);
        case OPT_WRITE_SIZE: {
            // The one word accepted in place of a number; it has to be tried before strtol sees
            // the text.
            if (std::strcmp(optarg, "records") == 0) {
                write_size = WRITE_SIZE_RECORDS;
                break;
            }
            char* end = nullptr;
            const long n = std::strtol(optarg, &end, 10);
            // The digit test refuses an empty value, a sign and leading spaces, and "64k" fails on
            // the k left over. The cast matters because isdigit is undefined for a negative char.
            // An overflowing number becomes LONG_MAX and falls to the upper limit.
            if (!std::isdigit(static_cast<unsigned char>(*optarg)) || *end != '\0' || n < WRITE_SIZE_MIN ||
                n > WRITE_SIZE_MAX) {
                std::fprintf(stderr, "Bad value for --write-size: '%s' (%d to %d bytes, or records)\n", optarg, WRITE_SIZE_MIN,
                             WRITE_SIZE_MAX);
                usage(argv);
                end_process(1);
            }
            write_size = static_cast<int>(n);
            break;
        }
        case OPT_VERIFY:  // the last of the two options given counts
            verify = 1;
            no_verify = 0;
            break;
        case OPT_NO_VERIFY:
            verify = 0;
            no_verify = 1;
            break;
        case 'j':
            bootmode = 1;
            break;
        case OPT_RESTORE:
            restore_file = optarg;
            break;
        case OPT_RECOVER:
            recover_file = optarg;
            break;
        case OPT_PAGES:
            // The list is parsed on the spot, so a bad one ends the run before later options are
            // read.
            if (!parse_restore_pages(optarg)) {
                usage(argv);
                end_process(1);
            }
            break;
        case OPT_BACKUP_DIR:
            backup_dir = optarg;
            break;
        case OPT_BACKUP_OPTIONAL:
            backup_optional = 1;
            break;
        case OPT_LOG:
            log_file = optarg;
            break;
        case OPT_NO_LOG:
            // Does not clear log_file; log_clash looks at both, and with this set it has nothing
            // to compare.
            log_off = true;
            break;
        case OPT_IGNORE_UNFINISHED:
            ignore_unfinished = true;
            break;
        case OPT_OVER_FILE:
            restore_over_file = 1;
            break;
        case OPT_REPLY_TIMEOUT: {
            char* end = nullptr;
            const long s = std::strtol(optarg, &end, 10);
            // end equal to optarg means that strtol found no number, which also covers an empty
            // value. Zero, negative and overflowing numbers fall to the range test.
            if (end == optarg || *end != '\0' || s < 1 || s > MAX_REPLY_TIMEOUT_S) {
                std::fprintf(stderr, "--reply-timeout takes a number of seconds from 1 to %ld\n", MAX_REPLY_TIMEOUT_S);
                end_process(1);
            }
            // Seconds become milliseconds; the largest accepted value, 600, gives 600000, which
            // fits an int.
            reply_wait_ms = static_cast<int>(s * 1000);
            break;
        }
        case OPT_READ:
            read_file = optarg;
            break;
        case OPT_INFO:
            info_request = 1;
            break;
        case OPT_DRY_RUN:
            dry_run = 1;
            break;
        case OPT_LIST:
            list_request = 1;
            break;
        case OPT_PROBE:
            list_probe = 1;
            break;
        case 'n':
            // Sets the whole value, so order matters against -q: "-q -n" ends with 0, "-n -q" with
            // PRESERVE_QUICK.
            preserve = 0;
            // debug holds the level as parsed so far, so -d 0 silences notes like this one only
            // for the options after it.
            if (debug) std::printf("Fresh flash, not preserving sensors, settings or ports\n");
            break;
        case 'f':
            s19file = optarg;
            break;
        case 'c':
            commport = optarg;
            break;
        case 'd':
        case 'v':
            // A bad level does not return from debug_level, so debug keeps its old value until a
            // good one is known.
            debug = debug_level(optarg, argv);
            if (debug) std::fprintf(stderr, "Enabled debug level %d\n", debug);
            break;
        case 'h':
            usage(argv);
            end_process(0);
        case 'q':
            // Replaces whatever -n, -s or -t left before it. The restart into the monitor comes
            // with it, so -j need not be given as well.
            preserve = PRESERVE_QUICK;
            bootmode = 1;
            if (debug) std::printf("Super-quick reflash\n");
            break;
        case 's':
            // Clears only the sensor bits, so -s and -t add up in either order. The ~ works on
            // int, and the cast brings the mask back to the width of preserve.
            preserve &= static_cast<uint8_t>(~PRESERVE_SENSORS);  // leaves PRESERVE_QUICK as it is
            if (debug) std::printf("Resetting sensors to standard\n");
            break;
        case 't':
            preserve &= static_cast<uint8_t>(~PRESERVE_TUNING);
            if (debug) std::printf("Resetting settings to standard\n");
            break;
        default:
            // getopt_long returns '?' for an unknown option or a missing value, so this line then
            // ends in "-?"; by default getopt_long has already named the option on stderr.
            refuse(argv, std::string("Unrecognized commandline flag -") + static_cast<char>(c));
        }
    }
    // getopt_long moves the arguments that are not options to the end.
    if (optind < argc)
        refuse(argv, std::string("Unexpected argument '") + argv[optind] +
                         "': the firmware file is given with -f, the device with -c");
    // Asked only after the loop, so that the answer does not depend on the order of the options.
    // An empty text means that nothing clashes.
    const std::string clash = task_clash();
    if (!clash.empty()) refuse(argv, clash);
}

// Gives the refusal for a --log file that is also one of the run's own files, or an empty text
// when there is none. Only a log named with --log is compared; without a name, or with --no-log,
// the answer is empty at once.
std::string log_clash() {
    if (log_file.empty() || log_off) return {};
    const std::string log = "Refusing --log " + log_file + ": it is ";
    const char* const reads = ", which this run reads, and a run never writes over a file it reads";
    // --info and --list reflash nothing, so the firmware file is not compared for them.
    const bool looks = info_request || list_request;
    // The roads that read the firmware file: every reflash, the recovery, the dry run.
    if (restore_file.empty() && read_file.empty() && !looks) {
        // Without -f the default name is compared, so "--log kv3.s19" is refused for a plain
        // reflash too.
        const std::string firmware = s19file.empty() ? "kv3.s19" : s19file;
        if (same_file(log_file, firmware)) return log + "the firmware file " + firmware + reads;
    }
    // A recovery reads two files: the firmware file, compared above, and this backup.
    if (!recover_file.empty() && same_file(log_file, recover_file))
        return log + "the settings backup " + recover_file + reads;
    if (!restore_file.empty() && same_file(log_file, restore_file))
        return log + "the settings backup " + restore_file + reads;
    // This file is written by the run, not read, so the sentence ends differently from the others.
    if (!read_file.empty() && same_file(log_file, read_file))
        return log + "the file --read writes (" + read_file + "); give the log another name";
    return {};
}

}  // namespace kv3
