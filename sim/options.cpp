#include "sim/options.h"

#include <cctype>
#include <cstdlib>

#include "sim/protocol.h"

namespace kv3sim {

namespace {

const char USAGE[] =
    "Usage: kv3sim [OPTION]...\n"
    "A virtual Kavrel-3 engine-control unit on a pseudo-terminal.\n"
    "\n"
    "On start it prints the device path for the loader as one line on standard\n"
    "output, then serves that device until SIGINT or SIGTERM, when it saves its\n"
    "state, removes the --link symlink and exits with status 0. Messages go to\n"
    "standard error. Bad options exit with status 2, a failed start with 1.\n"
    "\n"
    "Numbers: byte values, addresses and versions are hexadecimal (0x optional);\n"
    "counts, page numbers and times are decimal. Counted faults count from 1.\n"
    "\n"
    "Device and records:\n"
    "  --link PATH          also make a symlink PATH to the device (an existing\n"
    "                       symlink there is replaced); removed at exit\n"
    "  --state FILE         keep the memories in FILE: loaded at start when it\n"
    "                       exists, saved after changes (once the line has been\n"
    "                       quiet for 50 ms, at least every second while it is\n"
    "                       busy), when the link is cut, and at exit; written to\n"
    "                       FILE.tmp and renamed. Raw bytes, 1,081,344 long:\n"
    "                       program flash 0x700000-0x7FFFFF (1 MB), then data pages\n"
    "                       0x100000-0x107FFF (32 KB). Byte k of the file is\n"
    "                       0x700000+k for k < 0x100000, else 0x100000+(k-0x100000);\n"
    "                       so `xxd -s $((0x100000+0x7C00)) -l 256 FILE` shows the\n"
    "                       port states. Without --state nothing is kept.\n"
    "  --transcript FILE    log every byte in and out, one line per item:\n"
    "                         SECONDS RX hh hh ...   a command as the ECU took it\n"
    "                         SECONDS TX hh hh ...   a reply as it went out\n"
    "                         SECONDS -- TEXT        an event (mode change, fault)\n"
    "                       SECONDS is the time since start, \"%.6f\"; bytes are\n"
    "                       two lower-case hex digits each, separated by spaces\n"
    "  --baud RATE          pace both directions like a serial line of RATE bits/s\n"
    "                       (10 bits a byte: 115200 -> 11520 bytes/s); default:\n"
    "                       unpaced\n"
    "  --latency MS         play a USB-serial adapter with a latency timer of MS\n"
    "                       milliseconds (1-255) between the unit and the loader:\n"
    "                       what the unit sends is held and passed on MS after the\n"
    "                       first held byte, or at once when 62 bytes are held (a\n"
    "                       full packet); default: no adapter\n"
    "  -v, --verbose        report mode changes and faults on standard error\n"
    "  -h, --help           this text\n"
    "      --version        the program's version\n"
    "\n"
    "What the unit holds at start (applied after --state, in this order):\n"
    "  --load FILE          old firmware already in the unit: program flash below\n"
    "                       0x7FF000 and the data pages are erased, then the S19\n"
    "                       file's records are placed (0x8000-0xBFFF folded down by\n"
    "                       0x4000, as the loader sends them; records for other\n"
    "                       addresses than flash and data pages are skipped, and so\n"
    "                       are records reaching into the monitor's area, with a\n"
    "                       warning). A firmware starts when its reset pseudo-vector\n"
    "                       0x7FEFFE-0x7FEFFF is not FFFF.\n"
    "  --fill-page N=BYTE   fill data page N (0-31, at 0x100000+N*0x400) with BYTE\n"
    "  --ports BYTE         fill the port-state area 0x107C00-0x107CFF with BYTE\n"
    "  --poke ADDR=HEX      put the bytes HEX (e.g. 0102ff) at ADDR, as they are\n"
    "  A fresh unit (no state file) is erased except the monitor's own area\n"
    "  0x7FF000-0x7FFFFF, which holds a stand-in for the monitor code.\n"
    "\n"
    "Running firmware:\n"
    "  --start WHAT         what runs at power-on: reset (default: the firmware\n"
    "                       when one is in flash and no jumper is fitted, else the\n"
    "                       monitor), firmware (whatever flash holds) or monitor\n"
    "  --firmware KIND      the firmware's 'Q' answer, zero-padded to 20 bytes:\n"
    "                         kv3    \"KV3-format-1.00\" (default)\n"
    "                         kv2    \"KV2Plus-format-1.00\"\n"
    "                         trans  \"Trans-format-1.00\"\n"
    "                         kvii   \"KVII-1.00\"   legacy: old serial, no answer\n"
    "                         iobx   \"IOBX-1.00\"   to 'F', phrase ignored\n"
    "                         garbage  20 bytes no loader recognises\n"
    "  --format TEXT        answer 'Q' with TEXT instead (cut or padded with zero\n"
    "                       bytes to 20)\n"
    "  --serial KIND        new (default): answers 'F' with \"001\" and takes framed\n"
    "                       packets; old: answers \"000\" and ignores frames\n"
    "  --serial-reply TEXT  answer 'F' with these characters (1-8; the loader reads\n"
    "                       3) instead; none: no answer at all\n"
    "  --no-boot-entry      the firmware ignores the boot-entry phrase\n"
    "  Framed packets (new serial): 2-byte big-endian length L (1-2054), L payload\n"
    "  bytes, CRC-32 of the payload big-endian. 'M' answers 00 03 00 VERHI VERLO\n"
    "  CRC; 'k' (6B canid table off256 len256 00 08) answers 00 05 STATUS RANGECRC\n"
    "  CRC, RANGECRC being the CRC-32 of the flash range; a 'k' whose range is not\n"
    "  in program flash, or whose payload is not 7 bytes, gets status 85 and\n"
    "  RANGECRC 0. A bad frame or stray byte gets an error frame 00 01 CODE CRC:\n"
    "  81 stray byte, 82 bad length, 83 bad CRC, 84 unknown request. A frame left\n"
    "  unfinished for 1 s is dropped. The boot-entry phrase \"@PHRASE@\"\n"
    "  switches to the monitor: framed with new serial, raw with old serial.\n"
    "  Old-serial firmware answers nothing but 'Q' and 'F'.\n"
    "\n"
    "Boot monitor:\n"
    "  --jumper             boot jumper fitted: the unit starts in the monitor and\n"
    "                       a reset stays in it\n"
    "  --monver HEX         monitor version for C_DEVICE_INFO and 'M' (default 0300)\n"
    "  --erase-1k MODE      C_ERASE_1K: supported (default); absent (the lone 0xC4\n"
    "                       gets E1 00 3E at once, as an unknown command); e1 (takes\n"
    "                       the address, answers E1 00 3E); e1-after=N (erases N\n"
    "                       sectors, then as e1)\n"
    "  --erase-all-keeps-extra\n"
    "                       C_ERASE_ALL leaves the extra flash 0x700000-0x7BFFFF\n"
    "                       as it is (it always erases 0x7C0000-0x7FEFFF and the\n"
    "                       data pages)\n"
    "  C_RESET (and power-on with --start reset) without the jumper, when the\n"
    "  reset pseudo-vector 0x7FEFFE is not FFFF, runs the program in flash on a\n"
    "  model of the S12X processor and its flash module until it resets the\n"
    "  processor (the monitor then takes over if no program is left) or runs for\n"
    "  200 million bus cycles (the unit then answers nothing). A program that\n"
    "  crashes (illegal opcode, runaway, reset loop, protection violation) or that\n"
    "  the model cannot follow leaves a unit that answers nothing; the reason and\n"
    "  address go to the transcript and standard error. A reset vector pointing at\n"
    "  the marker \"KV3GENFW NO CODE\" (kv3genfw's sample images) is not run: the\n"
    "  unit plays its firmware. The transcript notes how the run ended.\n"
    "  Flash rules: programming can only clear bits. A write needing a 0->1 change\n"
    "  answers EC 81 00 00 3E (EC, FSTAT, FERSTAT, status, prompt); a write or\n"
    "  sector erase touching the monitor's area answers EC 90 00 00 3E; a sector\n"
    "  erase outside program flash EC A0 00 00 3E. A refused write changes nothing.\n"
    "  Writes to addresses outside flash and data pages (RAM) are accepted and\n"
    "  forgotten; reads there give 00. Unknown commands answer E1 00 3E.\n"
    "\n"
    "Faults (any number, combined):\n"
    "  --garble N           send the Nth reply with every byte inverted\n"
    "  --silent             never answer: the unit is dead\n"
    "  --silent-from N      from the Nth received byte on, the unit takes in and\n"
    "                       answers nothing\n"
    "  --error-on CMD[:K]=CODE\n"
    "                       answer command CMD (a monitor command byte, or 4D / 6B\n"
    "                       for the framed 'M' / 'k') with error code CODE instead\n"
    "                       of doing it: every time, or only the Kth time (e.g.\n"
    "                       C1=E5, C1:5=E5). EC brings FSTAT 81 and FERSTAT 00\n"
    "                       along. Replies with data keep their data.\n"
    "  --fault-on CMD[:K]=KIND\n"
    "                       what command CMD (as for --error-on; also 51 / 46 for\n"
    "                       'Q' / 'F') gets instead of its reply, every time or only\n"
    "                       the Kth time. KIND: short=N (the reply stops after N\n"
    "                       bytes), garble (every byte inverted), silent (no reply,\n"
    "                       and the unit takes nothing in from then on), die[=MS]\n"
    "                       (power cut: the command is not carried out, the unit is\n"
    "                       dead for MS ms, default 500, then comes back in its\n"
    "                       monitor holding what was written), cut (the command is\n"
    "                       not carried out and the link is cut), unstored (a\n"
    "                       C_WRITEX is acknowledged as written but not stored)\n"
    "  --drop-rx N          the Nth received byte is lost\n"
    "  --drop-tx N          the Nth sent byte is lost\n"
    "  --cut-after N        after the Nth received byte (and the reply to it) the\n"
    "                       link is cut: the device closes and the loader gets an\n"
    "                       error; the unit keeps its state and waits for SIGTERM\n"
    "  --slow-erase MS      C_ERASE_ALL takes MS milliseconds before it answers\n"
    "  --stuck-sector ADDR  the 1 KB program-flash sector holding ADDR keeps what\n"
    "                       it holds: writes into it and the monitor's erases of\n"
    "                       it are acknowledged as done (E0 00 3E) but change\n"
    "                       nothing; a program's sector erase of it ends with\n"
    "                       MGSTAT set\n"
    "  --reply-delay MS     wait MS milliseconds before every reply\n"
    "  --cpu-time-scale F   a program that a reset started on the processor model\n"
    "                       keeps the unit silent for F times the time it ran (its\n"
    "                       bus cycles at 4 MHz); bytes received meanwhile are\n"
    "                       lost. Default 1, a unit's real time (some 21 s for the\n"
    "                       eraser when every sector is dirty); 0 to 1000, e.g.\n"
    "                       0.1 for tests\n";

// Gives exactly Q_REPLY_LEN characters: longer text loses its tail, shorter text gains zero bytes,
// and empty text becomes all zero bytes. substr accepts a length beyond the end, so short text
// needs no test of its own.
std::string pad20(const std::string& text) {
    std::string r = text.substr(0, Q_REPLY_LEN);
    r.resize(Q_REPLY_LEN, '\0');
    return r;
}

// Reads an unsigned hexadecimal number with an optional 0x. The digit test refuses the signs and
// leading spaces that strtoul would take, and 8 digits at most fit a 32-bit unsigned long. A lone
// 0x fails because the prefix is cut only when something follows it. value is also written when it
// exceeds max, so callers must ignore it after a false return.
bool parse_hex(const std::string& text, unsigned long max, unsigned long& value) {
    std::string t = text;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
    if (t.empty() || t.size() > 8) return false;
    for (char c : t)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    value = std::strtoul(t.c_str(), nullptr, 16);
    return value <= max;
}

// Reads a plain decimal number without sign, spaces or prefix. Twelve digits can overflow a 32-bit
// long, but strtol then returns the largest long, 2147483647, which is above every max passed in
// this file and so is still refused.
bool parse_count(const std::string& text, long min, long max, long& value) {
    if (text.empty() || text.size() > 12) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = std::strtol(text.c_str(), nullptr, 10);
    return value >= min && value <= max;
}

// A plain decimal number from 0 to 1000: digits with at most one point.
bool parse_scale(const std::string& text, double& value) {
    if (text.empty() || text.size() > 12 || text == ".") return false;
    int points = 0;
    for (char c : text) {
        if (c == '.') ++points;
        else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    if (points > 1) return false;
    value = std::strtod(text.c_str(), nullptr);
    return value >= 0 && value <= 1000;
}

// Takes two digits per byte in written order: 0102ff gives 01, 02, FF. A 0x prefix is refused,
// since the x in the first pair is no digit. Bytes are appended, so the caller passes an empty
// vector, and a failure midway leaves the earlier ones in it.
bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>& bytes) {
    if (text.empty() || text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned long b;
        if (!parse_hex(text.substr(i, 2), 0xFF, b)) return false;
        bytes.push_back(static_cast<uint8_t>(b));
    }
    return true;
}

// Cuts at the first occurrence of at, which goes into neither half; either half may be empty.
// Without a match left and right keep their old contents. text must not be the same string as left
// or right: assigning left would shorten text before right is taken from it.
bool split(const std::string& text, char at, std::string& left, std::string& right) {
    size_t p = text.find(at);
    if (p == std::string::npos) return false;
    left = text.substr(0, p);
    right = text.substr(p + 1);
    return true;
}

}  // namespace

std::string usage_text() {
    std::string text = USAGE;
    auto put = [&text](const std::string& mark, const std::string& value) {
        size_t at = text.find(mark);
        if (at != std::string::npos) text.replace(at, mark.size(), value);
    };
    put("@PHRASE@", BOOT_PHRASE);
    return text;
}

// An empty string means the kind is unknown, and parse_options uses that to refuse the name. Known
// kinds give 20-byte replies, so the two cannot be confused.
std::string q_reply_for(const std::string& kind) {
    if (kind == "kv3") return pad20("KV3-format-1.00");
    if (kind == "kv2") return pad20("KV2Plus-format-1.00");
    if (kind == "trans") return pad20("Trans-format-1.00");
    if (kind == "kvii") return pad20("KVII-1.00");
    if (kind == "iobx") return pad20("IOBX-1.00");
    // No signature, no echoed 'Q', nothing shaped like a monitor reply.
    if (kind == "garbage") return std::string("#\x7f\x12garbled\xa5reply\x01\x02\x03\x04\x05", 20);
    return {};
}

bool parse_options(const std::vector<std::string>& args, SimOptions& o, std::string& error) {
    std::string firmware = "kv3", format, serial, serial_reply;
    bool format_given = false, serial_given = false, serial_reply_given = false, no_boot_entry = false;

    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i], value;
        bool inline_value = false;
        if (name.rfind("--", 0) == 0) {
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                inline_value = true;
            }
        }
        auto flag = [&](const char* n) { return name == n; };
        auto take = [&](const char* n) {
            if (name != n) return false;
            if (!inline_value) {
                if (i + 1 >= args.size()) {
                    error = std::string("option ") + n + " needs a value";
                    return false;
                }
                value = args[++i];
            }
            return true;
        };
        auto bad = [&]() {
            error = "bad value for " + name + ": '" + value + "'";
            return false;
        };
        long n = 0;
        unsigned long h = 0;

        if (flag("-h") || flag("--help")) {
            o.help = true;
        } else if (flag("--version")) {
            o.version = true;
        } else if (flag("-v") || flag("--verbose")) {
            o.verbose = true;
        } else if (flag("--jumper")) {
            o.ecu.jumper = true;
        } else if (flag("--no-boot-entry")) {
            no_boot_entry = true;
        } else if (flag("--erase-all-keeps-extra")) {
            o.ecu.erase_all_keeps_extra = true;
        } else if (flag("--silent")) {
            o.line.silent_from = 1;
        } else if (take("--link")) {
            o.link_path = value;
        } else if (take("--state")) {
            o.state_path = value;
        } else if (take("--transcript")) {
            o.transcript_path = value;
        } else if (take("--load")) {
            o.load_path = value;
        } else if (take("--baud")) {
            if (!parse_count(value, 10, 100000000, o.baud)) return bad();
        } else if (take("--latency")) {
            if (!parse_count(value, 1, 255, n)) return bad();
            o.latency_ms = static_cast<int>(n);
        } else if (take("--fill-page")) {
            std::string page, byte;
            long p;
            if (!split(value, '=', page, byte) || !parse_count(page, 0, 31, p) ||
                !parse_hex(byte, 0xFF, h))
                return bad();
            o.fill_pages.emplace_back(static_cast<int>(p), static_cast<uint8_t>(h));
        } else if (take("--ports")) {
            if (!parse_hex(value, 0xFF, h)) return bad();
            o.ports = static_cast<int>(h);
        } else if (take("--poke")) {
            std::string addr, bytes;
            Poke p;
            if (!split(value, '=', addr, bytes) || !parse_hex(addr, 0xFFFFFF, h) ||
                !parse_hex_bytes(bytes, p.bytes))
                return bad();
            p.address = static_cast<uint32_t>(h);
            o.pokes.push_back(p);
        } else if (take("--start")) {
            if (value == "reset") o.start = StartMode::Reset;
            else if (value == "firmware") o.start = StartMode::Firmware;
            else if (value == "monitor") o.start = StartMode::Monitor;
            else return bad();
        } else if (take("--firmware")) {
            if (q_reply_for(value).empty()) return bad();
            firmware = value;
        } else if (take("--format")) {
            format = value;
            format_given = true;
        } else if (take("--serial")) {
            if (value != "new" && value != "old") return bad();
            serial = value;
            serial_given = true;
        } else if (take("--serial-reply")) {
            if (value != "none" && (value.empty() || value.size() > 8)) return bad();
            serial_reply = value;
            serial_reply_given = true;
        } else if (take("--monver")) {
            if (!parse_hex(value, 0xFFFF, h)) return bad();
            o.ecu.monver = static_cast<uint16_t>(h);
        } else if (take("--erase-1k")) {
            if (value == "supported") o.ecu.erase_1k = Erase1kMode::Supported;
            else if (value == "absent") o.ecu.erase_1k = Erase1kMode::Absent;
            else if (value == "e1") o.ecu.erase_1k = Erase1kMode::E1;
            else if (value.rfind("e1-after=", 0) == 0 &&
                     parse_count(value.substr(9), 0, 1024, o.ecu.erase_1k_limit))
                o.ecu.erase_1k = Erase1kMode::E1After;
            else return bad();
        } else if (take("--slow-erase")) {
            if (!parse_count(value, 0, 600000, n)) return bad();
            o.ecu.slow_erase_ms = static_cast<int>(n);
        } else if (take("--stuck-sector")) {
            if (!parse_hex(value, 0xFFFFFF, h) || h < 0x700000 || h > 0x7FFFFF) return bad();
            o.ecu.has_stuck_sector = true;
            o.ecu.stuck_sector = static_cast<uint32_t>(h) & ~0x3FFu;
        } else if (take("--reply-delay")) {
            if (!parse_count(value, 0, 600000, n)) return bad();
            o.ecu.reply_delay_ms = static_cast<int>(n);
        } else if (take("--cpu-time-scale")) {
            if (!parse_scale(value, o.ecu.cpu_time_scale)) return bad();
        } else if (take("--garble")) {
            if (!parse_count(value, 1, 1000000000, n)) return bad();
            o.line.garble.insert(n);
        } else if (take("--silent-from")) {
            if (!parse_count(value, 1, 1000000000, n)) return bad();
            o.line.silent_from = n;
        } else if (take("--drop-rx")) {
            if (!parse_count(value, 1, 1000000000, n)) return bad();
            o.line.drop_rx.insert(n);
        } else if (take("--drop-tx")) {
            if (!parse_count(value, 1, 1000000000, n)) return bad();
            o.line.drop_tx.insert(n);
        } else if (take("--cut-after")) {
            if (!parse_count(value, 1, 1000000000, n)) return bad();
            o.line.cut_after = n;
        } else if (take("--fault-on")) {
            std::string cmd, kind, which, arg;
            FaultOn f;
            if (!split(value, '=', cmd, kind)) return bad();
            std::string whole = cmd;
            if (split(whole, ':', cmd, which) && !parse_count(which, 1, 1000000000, f.occurrence)) return bad();
            if (!parse_hex(cmd, 0xFF, h) || cmd.size() > 4) return bad();
            f.command = static_cast<uint8_t>(h);
            const std::string fault = kind;
            const bool has_arg = split(fault, '=', kind, arg);
            if (kind == "short" && has_arg && parse_count(arg, 0, 100000, f.value)) f.kind = FaultKind::Short;
            else if (kind == "garble" && !has_arg) f.kind = FaultKind::Garble;
            else if (kind == "silent" && !has_arg) f.kind = FaultKind::Silent;
            else if (kind == "cut" && !has_arg) f.kind = FaultKind::Cut;
            else if (kind == "unstored" && !has_arg) f.kind = FaultKind::Unstored;
            else if (kind == "die" && (!has_arg || parse_count(arg, 0, 3600000, f.value))) {
                f.kind = FaultKind::Die;
                if (!has_arg) f.value = 500;
            } else return bad();
            o.ecu.fault_on.push_back(f);
        } else if (take("--error-on")) {
            std::string cmd, code, which;
            ErrorOn e;
            if (!split(value, '=', cmd, code) || !parse_hex(code, 0xFF, h)) return bad();
            e.code = static_cast<uint8_t>(h);
            std::string whole = cmd;
            if (split(whole, ':', cmd, which) && !parse_count(which, 1, 1000000000, e.occurrence)) return bad();
            if (!parse_hex(cmd, 0xFF, h) || cmd.size() > 4) return bad();
            e.command = static_cast<uint8_t>(h);
            o.ecu.error_on.push_back(e);
        } else {
            if (!error.empty()) return false;
            error = "unknown option '" + args[i] + "'";
            return false;
        }
        if (!error.empty()) return false;
    }

    // Legacy firmware knows neither the serial-format query nor the phrase;
    // explicit options still win.
    bool legacy = firmware == "kvii" || firmware == "iobx";
    o.ecu.q_reply = format_given ? pad20(format) : q_reply_for(firmware);
    o.ecu.new_serial = serial_given ? serial == "new" : !legacy;
    if (serial_reply_given) o.ecu.f_reply = serial_reply == "none" ? "" : serial_reply;
    else if (legacy && !serial_given) o.ecu.f_reply = "";
    else o.ecu.f_reply = o.ecu.new_serial ? "001" : "000";
    o.ecu.boot_entry = !no_boot_entry && !legacy;
    return true;
}

}  // namespace kv3sim
