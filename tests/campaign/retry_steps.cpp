#include "campaign/retry_steps.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/background_run.h"
#include "e2e/window_support.h"

namespace kv3test {

namespace {

int pick(std::mt19937& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

const char* retry_name(Retry r) {
    switch (r) {
    case Retry::Advice: return "the advice as printed";
    case Retry::Same: return "the same command again";
    case Retry::WithoutJumperless: return "the same command without -j (or -q)";
    case Retry::Quick: return "the same command with -q";
    case Retry::SetUp: return "the interactive set-up with every default";
    case Retry::OtherFile: return "the advice with another firmware file";
    case Retry::Hint: return "the hint's suggestion";
    case Retry::PowerCycle: return "the same command after a power cycle";
    }
    return "?";
}

const char* signal_name(int sig) { return sig == SIGHUP ? "HUP" : sig == SIGINT ? "INT" : "TERM"; }

// A fault that ends the first run: mostly inside the window (the writes, the
// erase-all, the checks' reads), sometimes before it (the snapshot, the
// wake-up, the status query, the framed requests of -q) or at the reset.
std::string draw_first_fault(std::mt19937& rng, int firmware_writes, bool& error_on) {
    struct Aim {
        const char* hex;
        int most;
        int weight;
    };
    const Aim aims[] = {{"C1", firmware_writes + 16, 10},
                        {"C0", 160, 3},
                        {"B6", 1, 2},
                        {"C4", 4, 1},
                        {"0D", 3, 1},
                        {"C2", 2, 1},
                        {"6B", 30, 1},
                        {"B4", 1, 1}};
    int total = 0;
    for (const Aim& a : aims) total += a.weight;
    int w = pick(rng, 1, total);
    const Aim* aim = &aims[0];
    for (const Aim& a : aims)
        if ((w -= a.weight) <= 0) {
            aim = &a;
            break;
        }
    const std::string at = std::string(aim->hex) + ":" + std::to_string(pick(rng, 1, aim->most)) + "=";
    error_on = pick(rng, 0, 7) == 0;
    if (error_on) return at + (pick(rng, 0, 1) ? "E5" : "EC");
    switch (pick(rng, 0, 5)) {
    case 0:
    case 1: return at + "silent";
    case 2: return at + "die=300";
    case 3: return at + "cut";
    case 4: return at + "short=" + std::to_string(pick(rng, 0, 4));
    default: return at + "garble";
    }
}

// Where the next run could not be what was drawn (no advice, no hint, no -j
// to leave out), the first of these that applies is run instead.
const Retry kFallbacks[] = {Retry::Advice, Retry::Same};

struct Command {
    std::string program;
    std::vector<std::string> args;
    std::string input;  // standard input (the set-up's answers)
    bool set_up = false;
};

bool has(const std::vector<std::string>& w, const std::string& word) {
    return std::find(w.begin(), w.end(), word) != w.end();
}

bool is_reflash(const Command& c) {
    if (c.set_up) return false;
    for (const char* look : {"--recover", "--restore", "--info", "--read", "--list", "--dry-run"})
        if (has(c.args, look)) return false;
    return true;
}

std::string shell_word(const std::string& w) {
    if (!w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:,+@") ==
                          std::string::npos)
        return w;
    std::string q = "'";
    for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string shell_line(const std::string& program, const std::vector<std::string>& args) {
    std::string line = shell_word(program);
    for (const std::string& a : args) line += " " + shell_word(a);
    return line;
}

std::string input_text(const std::string& input) {
    std::string t;
    for (char c : input) t += c == '\n' ? std::string("\\n") : std::string(1, c);
    return t;
}

// Every command of the loader's that a text prints, as printed: a line whose
// first word is the loader (its indent dropped).
std::vector<std::string> printed_commands(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> w = words_of(line);
        if (w.size() < 2 || w[0].find("kv3loader") == std::string::npos) continue;
        if (w[0].find('/') == std::string::npos) continue;  // usage lines name the program bare
        lines.push_back(line.substr(line.find_first_not_of(' ')));
    }
    return lines;
}

// Whether a text tells the person to fit the boot jumper before its command,
// not only if the unit does not answer without it.
bool jumper_needed(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    for (size_t at = text.find("fit the boot jumper"); at != std::string::npos;
         at = text.find("fit the boot jumper", at + 1)) {
        const std::string before = text.substr(at < 80 ? 0 : at - 80, at < 80 ? at : 80);
        const size_t sentence = before.find_last_of(".:;");
        const std::string lead = sentence == std::string::npos ? before : before.substr(sentence);
        if (!contains(lead, "if it still does not answer") && !contains(lead, "if it does not answer") &&
            !contains(lead, "if that is not enough"))
            return true;
    }
    return false;
}

// Whether a text tells the person to power the unit off and on before the
// command it gives (or before running the same command again).
bool power_cycle_needed(std::string text, bool same) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return contains(text, "Power it off and on again, then run") ||
           (same && contains(text, "off and on") && contains(text, "run the same command"));
}

// The way back a run printed on standard error: the recovery, else a
// restore, else the check, else any other command it gave; else a recovery
// on its output; where it printed none but tells to run the same command
// again, that one. (A `--restore --pages` on the output before the erase is
// for pages the run does not keep, no way back.)
std::optional<Command> way_back(const std::string& err, const std::string& out,
                                const std::optional<Command>& same = std::nullopt) {
    for (const std::string* text : {&err, &out}) {
        const std::vector<std::string> lines = printed_commands(*text);
        const std::vector<const char*> markers =
            text == &err ? std::vector<const char*>{"--recover", "--restore", "-q", ""}
                         : std::vector<const char*>{"--recover"};
        for (const char* marker : markers) {
            for (const std::string& line : lines) {
                const std::vector<std::string> w = words_of(line);
                if (*marker && !has(w, marker)) continue;
                Command c;
                c.program = w[0];
                c.args.assign(w.begin() + 1, w.end());
                return c;
            }
        }
    }
    std::string text = err;
    std::replace(text.begin(), text.end(), '\n', ' ');
    if (same && contains(text, "run the same command again")) return same;
    return std::nullopt;
}

enum class Left { Firmware, Monitor, Dead };

const char* left_name(Left l) {
    return l == Left::Firmware  ? "running its firmware"
           : l == Left::Monitor ? "in its boot monitor"
                                : "answering nothing";
}

// How the unit was when its kv3sim ended, from the events of its transcript.
Left left_by(const std::string& transcript) {
    Left left = Left::Firmware;
    std::istringstream in(slurp(transcript));
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(" -- ");
        if (at == std::string::npos) continue;
        const std::string e = line.substr(at + 4);
        if (contains(e, "fault: unit silent") || contains(e, "fault: link cut") || contains(e, "link cut") ||
            contains(e, "unit silent from") || contains(e, "fault: power cut") || contains(e, "answers nothing"))
            left = Left::Dead;
        else if (contains(e, ": firmware"))
            left = Left::Firmware;
        else if (contains(e, ": monitor"))
            left = Left::Monitor;
    }
    return left;
}

// Counts the commands starting with hex in a transcript as it grows, reading
// only what is new each time.
class CommandCount {
public:
    CommandCount(const std::string& transcript, const std::string& hex) : path_(transcript), head_(" RX " + hex) {}
    int now() {
        if (!in_.is_open()) in_.open(path_);
        in_.clear();
        for (std::string line; std::getline(in_, line);) {
            if (in_.eof()) {  // a line not yet ended: kept for the next look
                partial_ += line;
                break;
            }
            if (contains(partial_ + line, head_)) ++n_;
            partial_.clear();
        }
        return n_;
    }

private:
    std::string path_, head_, partial_;
    std::ifstream in_;
    int n_ = 0;
};

std::string closing_line(const std::string& err, const std::string& out) {
    for (const std::string* text : {&err, &out}) {
        const size_t at = text->rfind("Result: ");
        if (at != std::string::npos) return text->substr(at, text->find('\n', at) - at);
    }
    return "(no closing line)";
}

// One sequence being run: its folder, files, unit and the lines run so far.
class Run {
public:
    explicit Run(const std::string& tag) {
        char tmpl[] = "/tmp/kv3-retry-XXXXXX";
        if (mkdtemp(tmpl)) dir_ = tmpl;
        link_ = dir_ + "/ecu";
        state_ = dir_ + "/state.bin";
        line("# " + tag);
        line("mkdir -p " + dir_ + "/files && cd " + dir_);
        // The state folder is the person's: unfinished runs are known across runs.
        setenv("XDG_STATE_HOME", (dir_ + "/state-home").c_str(), 1);
        line("export XDG_STATE_HOME=" + dir_ + "/state-home");
    }
    ~Run() {
        unit_.reset();
        if (!keep_ && !dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
        setenv("XDG_STATE_HOME", test_state_home().c_str(), 1);
    }

    bool make_files() {
        fw_ = firmware("kv3.s19", {});
        old_fw_ = firmware("files/old.s19", {"--seed", "2"});
        other_fw_ = firmware("files/other.s19", {"--seed", "3"});
        return !fw_.empty() && !old_fw_.empty() && !other_fw_.empty();
    }

    // A kv3sim on the state file, the device always at the same path.
    bool start_unit(const std::vector<std::string>& args, const std::string& why) {
        transcript_ = dir_ + "/unit" + std::to_string(++units_) + ".txt";
        std::vector<std::string> all = {"--link", link_, "--state", state_, "--transcript", transcript_};
        all.insert(all.end(), args.begin(), args.end());
        unit_ = std::make_unique<SimProcess>();
        line(shell_line(KV3SIM_PATH, all) + " & sim=$!; sleep 0.5   # " + why);
        if (!unit_->start(all)) {
            error_ = "kv3sim did not start: " + unit_->error();
            return false;
        }
        return true;
    }
    Left stop_unit() {
        unit_->stop();
        line("kill $sim; wait $sim");
        left_ = left_by(transcript_);
        return left_;
    }
    // The unit again, as the last run left it; one that answers nothing is
    // powered off and on; with the jumper, powered off and on with it fitted.
    bool resume_unit(bool power_cycle, bool jumper = false) {
        if (jumper) return start_unit({"--jumper"}, "powered off, the boot jumper fitted, powered on");
        if (power_cycle || left_ == Left::Dead) return start_unit({}, "powered off and on");
        return start_unit({"--start", left_ == Left::Monitor ? "monitor" : "firmware"},
                          std::string("the unit as the run left it: ") + left_name(left_));
    }

    ProcessResult loader(const Command& c) {
        const std::string program = c.program.empty() ? std::string(KV3LOADER_PATH) : c.program;
        ProcessResult r = run_process(program, c.args, c.input, 150, dir_);
        std::string text = shell_line(program, c.args);
        if (c.set_up) text = "printf '" + input_text(c.input) + "' | " + text;
        line(text + "   # status " + std::to_string(r.status) + ": " + closing_line(r.err, r.out));
        keep_output(r);
        return r;
    }

    // The first run, stopped by signals once the unit has taken a command.
    ProcessResult loader_signalled(const Command& c, const FirstRun& f) {
        const std::string where = dir_ + "/signalled";
        std::filesystem::create_directories(where);
        Background bg;
        std::vector<std::string> argv = {KV3LOADER_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcessResult r;
        if (!bg.run(argv, where, Terminal::None)) return r;
        bool sent = false;
        CommandCount taken(transcript_, f.signal_at);
        // Bounded: the run ends by itself when the command never comes.
        for (int i = 0; i < 6000 && !sent; ++i) {
            int ws = 0;
            if (waitpid(bg.pid, &ws, WNOHANG) == bg.pid) {
                bg.pid = -1;
                r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
                break;
            }
            if (taken.now() >= f.signal_at_k) {
                kill(bg.pid, f.signal);
                for (int k = 1; k < f.signals; ++k) {
                    usleep(100000);
                    kill(bg.pid, f.signal);
                }
                sent = true;
            }
            usleep(10000);
        }
        if (bg.pid > 0) r.status = bg.wait(150);
        r.out = bg.out();
        r.err = bg.err();
        std::string kills = "kill -" + std::string(signal_name(f.signal)) + " $run";
        for (int k = 1; k < f.signals; ++k)
            kills += "; sleep 0.1; kill -" + std::string(signal_name(f.signal)) + " $run";
        line(shell_line(KV3LOADER_PATH, c.args) + " & run=$!");
        // Once the unit has taken that command, as its transcript shows.
        const std::string wait_for = "while [ $(grep -c ' RX " + f.signal_at + "' " + transcript_ + ") -lt " +
                                     std::to_string(f.signal_at_k) + " ]; do sleep 0.01; done; ";
        line(sent ? wait_for + kills
                  : "# (it ended before the unit took command " + f.signal_at + " number " +
                        std::to_string(f.signal_at_k) + ": no signal sent)");
        line("wait $run   # status " + std::to_string(r.status) + ": " + closing_line(r.err, r.out));
        keep_output(r);
        return r;
    }

    // What each run printed, beside the lines: runN.out, runN.err.
    void keep_output(const ProcessResult& r) {
        const std::string base = dir_ + "/run" + std::to_string(++runs_);
        std::ofstream(base + ".out") << r.out;
        std::ofstream(base + ".err") << r.err;
        line("# (its output: " + base + ".out, .err)");
    }

    SimState state() const { return read_sim_state(state_); }
    void line(const std::string& text) { script_ += text + "\n"; }
    void keep() { keep_ = true; }

    const std::string& dir() const { return dir_; }
    Left left() const { return left_; }
    const std::string& link() const { return link_; }
    const std::string& fw() const { return fw_; }
    const std::string& other_fw() const { return other_fw_; }
    const std::string& script() const { return script_; }
    const std::string& error() const { return error_; }
    // Which file the unit's program flash holds whole, or "".
    std::string holds(const SimState& s) const {
        for (const std::string* f : {&fw_, &other_fw_, &old_fw_})
            if (wrong_bytes(s, *f) == 0) return *f;
        return "";
    }

private:
    std::string firmware(const std::string& name, const std::vector<std::string>& extra) {
        std::vector<std::string> args = kWindowFirmware;
        args.insert(args.end(), extra.begin(), extra.end());
        std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + name).parent_path());
        std::vector<std::string> all = {"-o", dir_ + "/" + name};
        all.insert(all.end(), args.begin(), args.end());
        line(shell_line(KV3GENFW_PATH, all));
        const ProcessResult r = run_process(KV3GENFW_PATH, all, "", 60);
        return r.status == 0 ? dir_ + "/" + name : "";
    }

    std::string dir_, link_, state_, transcript_;
    std::string fw_, old_fw_, other_fw_;
    std::unique_ptr<SimProcess> unit_;
    int units_ = 0, runs_ = 0;
    Left left_ = Left::Firmware;
    std::string script_, error_;
    bool keep_ = false;
};

std::vector<std::string> without(std::vector<std::string> w, const std::string& word) {
    w.erase(std::remove(w.begin(), w.end(), word), w.end());
    return w;
}

// The option value a text's hint suggests: "run again with --reply-timeout 4",
// "Try jumperless" (-j), or an option to leave out ("-j does not apply
// (leave it out)").
std::optional<Command> hinted(const Command& last, const std::string& err) {
    if (last.set_up) return std::nullopt;
    std::smatch m;
    static const std::regex again("run again with (--[a-z-]+)( [0-9]+)?");
    if (std::regex_search(err, m, again)) {
        Command c = last;
        const std::string option = m[1];
        const std::string value = m[2].matched ? m[2].str().substr(1) : "";
        auto at = std::find(c.args.begin(), c.args.end(), option);
        if (at != c.args.end()) {
            if (!value.empty() && at + 1 != c.args.end()) *(at + 1) = value;
        } else {
            c.args.push_back(option);
            if (!value.empty()) c.args.push_back(value);
        }
        return c;
    }
    if (contains(err, "Try jumperless") && !has(last.args, "-j") && !has(last.args, "-q")) {
        Command c = last;
        c.args.insert(c.args.begin(), "-j");
        return c;
    }
    static const std::regex out(" (-[a-z]) does not apply \\(leave it out\\)");
    if (std::regex_search(err, m, out) && has(last.args, m[1])) {
        Command c = last;
        c.args = without(c.args, m[1]);
        return c;
    }
    return std::nullopt;
}

// The run a drawn retry stands for after last (which printed err and out);
// nothing where it does not apply.
std::optional<Command> retry_command(Retry kind, const Command& last, const ProcessResult& r, const Run& run) {
    const std::optional<Command> advice = way_back(r.err, r.out, last);
    switch (kind) {
    case Retry::Advice: return advice;
    case Retry::Same:
    case Retry::PowerCycle: return last;
    case Retry::WithoutJumperless: {
        if (last.set_up || (!has(last.args, "-j") && !has(last.args, "-q"))) return std::nullopt;
        Command c = last;
        c.args = without(without(c.args, "-j"), "-q");
        return c;
    }
    case Retry::Quick: {
        if (!is_reflash(last) || has(last.args, "-q")) return std::nullopt;
        Command c = last;
        c.args = without(c.args, "-j");
        c.args.insert(c.args.begin(), "-q");
        return c;
    }
    case Retry::SetUp: {
        Command c;
        c.set_up = true;
        // Every default; the device typed, since the scan does not look at
        // pseudo-terminals. Enough Enters for every question and pause.
        c.input = "\n\n\n\nn\n" + run.link() + "\n" + std::string(40, '\n');
        return c;
    }
    case Retry::OtherFile: {
        if (!advice || !has(advice->args, "-f")) return std::nullopt;
        Command c = *advice;
        auto at = std::find(c.args.begin(), c.args.end(), "-f");
        if (at + 1 == c.args.end()) return std::nullopt;
        *(at + 1) = run.other_fw();
        return c;
    }
    case Retry::Hint: return hinted(last, r.err);
    }
    return std::nullopt;
}

// Pages 2-5: the unit's calibrations ('P') and tuning ('M'), kOwnSettings.
constexpr uint32_t OWN_PAGES = 0x3C;

// What the sequence must give back: the settings its first backup kept.
struct Wanted {
    bool known = false;  // a backup was written
    uint32_t pages = 0;
    bool ports = false;
    std::string backup;
};

// Why the unit's settings are not the wanted ones, or "".
std::string settings_wrong(const SimState& s, const SimState& before, const Wanted& want) {
    const uint32_t pages = want.known ? want.pages : OWN_PAGES;
    const bool ports = want.known ? want.ports : true;
    int wrong = 0;
    std::string first;
    for (uint32_t a = 0x100000; a < 0x108000; ++a) {
        const uint32_t page = (a - 0x100000) >> 10;
        const bool port = a >= PORTS && a < PORTS + 0x100;
        if (!(pages >> page & 1) && !(ports && port)) continue;
        if (s.at(a) == before.at(a) || (port && a == PORTS + 0x22 && s.at(a) == 0xFF)) continue;
        if (wrong++ == 0) {
            char text[120];
            std::snprintf(text, sizeof text, "0x%06X holds 0x%02X, not 0x%02X", a, s.at(a), before.at(a));
            first = text;
        }
    }
    if (!wrong) return "";
    return std::to_string(wrong) + " byte(s) of the settings kept differ from the unit's before the first run (" +
           first + ")";
}

}  // namespace

Sequence draw_sequence(std::mt19937& rng, int firmware_writes) {
    Sequence s;
    FirstRun& f = s.first;
    f.road = static_cast<FirstRoad>(pick(rng, 0, 2));
    const char* flags[] = {"", "", "", "-n", "-s", "-t"};
    f.flag = flags[pick(rng, 0, 5)];
    f.write_size = pick(rng, 0, 3) == 0;
    // Joined into blocks of up to 256 bytes, the writes are about a quarter.
    if (f.write_size) firmware_writes /= 4;
    if (pick(rng, 0, 3) == 0) {
        // During the snapshot (before the erase): any signal, once or twice;
        // or during the programming, where only a second SIGINT or SIGTERM stops.
        if (pick(rng, 0, 1)) {
            const int sigs[] = {SIGINT, SIGTERM, SIGHUP};
            f.signal = sigs[pick(rng, 0, 2)];
            f.signals = pick(rng, 1, 2);
            f.signal_at = "c0";
            f.signal_at_k = pick(rng, 1, 100);
        } else {
            f.signal = pick(rng, 0, 1) ? SIGINT : SIGTERM;
            f.signals = 2;
            f.signal_at = "c1";
            f.signal_at_k = pick(rng, 1, firmware_writes);
        }
    } else {
        const int n = pick(rng, 0, 4) == 0 ? 2 : 1;
        for (int i = 0; i < n; ++i) {
            bool error_on = false;
            const std::string fault = draw_first_fault(rng, firmware_writes, error_on);
            f.faults.push_back(error_on ? "--error-on" : "--fault-on");
            f.faults.push_back(fault);
        }
    }
    const int steps = pick(rng, 0, 1) ? 2 : 1;
    for (int i = 0; i < steps; ++i) s.steps.push_back(static_cast<Retry>(pick(rng, 0, 7)));
    return s;
}

std::string describe(const Sequence& s) {
    const FirstRun& f = s.first;
    std::string text = f.road == FirstRoad::Monitor ? "(monitor)" : f.road == FirstRoad::Jumperless ? "-j" : "-q";
    if (!f.flag.empty()) text += " " + f.flag;
    if (f.write_size) text += " --write-size 256";
    if (f.signal)
        text += ", SIG" + std::string(signal_name(f.signal)) + " x" + std::to_string(f.signals) + " at " + f.signal_at +
                ":" + std::to_string(f.signal_at_k);
    for (size_t i = 0; i + 1 < f.faults.size(); i += 2) text += ", " + f.faults[i] + " " + f.faults[i + 1];
    for (Retry r : s.steps) text += "; then " + std::string(retry_name(r));
    return text;
}

SequenceVerdict run_sequence(const Sequence& s, const std::string& tag) {
    SequenceVerdict v;
    Run run(tag + ": " + describe(s));
    using Kind = SequenceVerdict::Kind;
    auto fail = [&](Kind kind, const std::string& why) {
        v.failed = true;
        v.kind = kind;
        v.why = why;
        v.script = run.script();
        v.dir = run.dir();
        run.keep();
        return v;
    };
    if (run.dir().empty() || !run.make_files())
        return fail(Kind::SetUp, "the sequence's folder or firmware files were not made");

    const FirstRun& f = s.first;
    std::vector<std::string> unit = own_unit_args(run.dir() + "/files/old.s19");
    if (f.road == FirstRoad::Monitor) unit.insert(unit.end(), {"--start", "monitor"});
    unit.insert(unit.end(), f.faults.begin(), f.faults.end());
    if (!run.start_unit(unit, "the unit: old firmware and settings of its own")) return fail(Kind::SetUp, run.error());
    const SimState before = run.state();
    if (!before.ok()) return fail(Kind::SetUp, "the unit's state file was not read");

    Command first;
    if (f.road == FirstRoad::Jumperless) first.args.push_back("-j");
    if (f.road == FirstRoad::Quick) first.args.push_back("-q");
    if (!f.flag.empty()) first.args.push_back(f.flag);
    if (f.write_size) first.args.insert(first.args.end(), {"--write-size", "256"});
    first.args.insert(first.args.end(),
                      {"-f", run.fw(), "-c", run.link(), "--reply-timeout", "1", "--backup-dir", run.dir()});

    Wanted want;
    // The first backup of the sequence names what the person meant to keep.
    auto note_backup = [&](const ProcessResult& r) -> std::string {
        if (want.known) return "";
        std::string path = written_backup(r.out);
        if (path.empty()) path = advised_backup(r.err);
        if (path.empty()) return "";
        const BackupSeen b = read_backup(path);
        if (!b.ok) return "the backup " + path + " cannot be read whole";
        // The unit's own settings are its calibration and tuning pages and its
        // port states; a backup that keeps every page (the quick reflash's)
        // keeps them with page 31.
        want = {true, b.pages & OWN_PAGES, b.ports || (b.pages >> 31 & 1), path};
        // What the person asked not to keep is theirs to lose, though the
        // quick reflash's backup holds it.
        if (f.flag == "-n" || f.flag == "-s") want.pages &= ~0x0Cu, want.ports = false;
        if (f.flag == "-n" || f.flag == "-t") want.pages &= ~0x30u;
        int differ = 0;
        for (const auto& [a, byte] : b.bytes) differ += byte != before.at(a);
        if (differ)
            return "the first backup " + path + " differs from the unit's data pages before the first run in " +
                   std::to_string(differ) + " byte(s)";
        return "";
    };

    ProcessResult r = f.signal ? run.loader_signalled(first, f) : run.loader(first);
    run.stop_unit();
    if (r.status == 128 + SIGKILL || r.status < 0)
        return fail(Kind::Bound, "the first run did not end within its bound");
    if (const std::string bad = note_backup(r); !bad.empty()) return fail(Kind::SuccessWithoutThem, bad);

    Command last = first;
    size_t done = 0;
    while (r.status != 0 && done < s.steps.size()) {
        const Retry kind = s.steps[done++];
        std::optional<Command> next = retry_command(kind, last, r, run);
        Retry ran = kind;
        for (Retry fallback : kFallbacks) {
            if (next) break;
            next = retry_command(fallback, last, r, run);
            ran = fallback;
        }
        run.line("# next: " + std::string(retry_name(kind)) +
                 (ran != kind ? std::string(" (none there: ") + retry_name(ran) + ")" : ""));
        const bool advised = ran == Retry::Advice || ran == Retry::OtherFile;
        const bool same = printed_commands(r.err).empty() && printed_commands(r.out).empty();
        const bool jumper = advised && jumper_needed(r.err);
        const bool cycle = ran == Retry::PowerCycle || (advised && power_cycle_needed(r.err, same));
        if (!run.resume_unit(cycle, jumper)) return fail(Kind::SetUp, run.error());
        r = run.loader(*next);
        run.stop_unit();
        last = *next;
        if (r.status == 128 + SIGKILL || r.status < 0) return fail(Kind::Bound, "a run did not end within its bound");
        if (const std::string bad = note_backup(r); !bad.empty()) return fail(Kind::SuccessWithoutThem, bad);
    }

    // What must hold once the steps end.
    SimState s_end = run.state();
    std::string held = run.holds(s_end);
    std::string wrong = settings_wrong(s_end, before, want);
    if (r.status == 0) {
        if (held.empty())
            return fail(Kind::SuccessWithoutThem,
                        "the last run ended with status 0, yet the unit holds no whole firmware");
        if (!wrong.empty()) return fail(Kind::SuccessWithoutThem, "the last run ended with status 0, yet " + wrong);
        v.script = run.script();
        return v;
    }
    v.script = run.script();
    if (!held.empty() && wrong.empty()) {
        // Whole, but waiting in its boot monitor: the run says so.
        if (run.left() == Left::Monitor && !contains(r.err + r.out, "boot monitor"))
            return fail(Kind::Unsaid, "the last run failed (status " + std::to_string(r.status) +
                                          ") and left the unit in its boot monitor without saying so");
        return v;
    }
    const std::optional<Command> back = way_back(r.err, r.out, last);
    if (!back)
        return fail(Kind::NoWayBack,
                    "the last run failed (status " + std::to_string(r.status) + ") and left the unit " +
                        (held.empty() ? std::string("without a whole firmware") : wrong) + ", and printed no way back");
    run.line("# the way back the last run printed, as printed:");
    const bool same = printed_commands(r.err).empty() && printed_commands(r.out).empty();
    if (!run.resume_unit(power_cycle_needed(r.err, same), jumper_needed(r.err))) return fail(Kind::SetUp, run.error());
    const ProcessResult b = run.loader(*back);
    run.stop_unit();
    if (b.status != 0)
        return fail(Kind::WayBackFails, "the way back the last run printed ended with status " +
                                            std::to_string(b.status) + ": " + closing_line(b.err, b.out));
    s_end = run.state();
    held = run.holds(s_end);
    wrong = settings_wrong(s_end, before, want);
    if (held.empty())
        return fail(Kind::WayBackFails, "the way back ended with status 0, yet the unit holds no whole firmware");
    if (!wrong.empty()) return fail(Kind::WayBackFails, "the way back ended with status 0, yet " + wrong);
    v.script = run.script();
    return v;
}

namespace {

long env_value(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// Smaller sequences that might fail the same way: a step, a fault, an option
// or a signal fewer.
std::vector<Sequence> smaller(const Sequence& s) {
    std::vector<Sequence> c;
    if (s.steps.size() > 1) {
        Sequence t = s;
        t.steps.pop_back();
        c.push_back(t);
    }
    for (size_t i = 0; s.first.faults.size() > 2 && i < s.first.faults.size(); i += 2) {
        Sequence t = s;
        t.first.faults.erase(t.first.faults.begin() + static_cast<long>(i),
                             t.first.faults.begin() + static_cast<long>(i) + 2);
        c.push_back(t);
    }
    if (s.first.write_size) {
        Sequence t = s;
        t.first.write_size = false;
        c.push_back(t);
    }
    if (!s.first.flag.empty()) {
        Sequence t = s;
        t.first.flag.clear();
        c.push_back(t);
    }
    if (s.first.signals > 1) {
        Sequence t = s;
        t.first.signals = 1;
        c.push_back(t);
    }
    if (s.first.road != FirstRoad::Jumperless) {
        Sequence t = s;
        t.first.road = FirstRoad::Jumperless;
        c.push_back(t);
    }
    return c;
}

void remove_folder(const std::string& dir) {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

void run_one(long seed, long index, int firmware_writes, int shrink_runs) {
    std::mt19937 rng(static_cast<uint32_t>(seed * 1000003 + index));
    Sequence s = draw_sequence(rng, firmware_writes);
    const std::string tag = "KV3_RETRY_SEED=" + std::to_string(seed) + " KV3_RETRY_TRIAL=" + std::to_string(index);
    std::printf("sequence %ld (%s): %s\n", index, tag.c_str(), describe(s).c_str());
    std::fflush(stdout);
    SequenceVerdict v = run_sequence(s, tag);
    if (std::getenv("KV3_RETRY_VERBOSE")) std::printf("%s", v.script.c_str());
    if (!v.failed) return;
    const std::string drawn = describe(s);
    const SequenceVerdict found = v;
    // Shrink: take the first smaller sequence that still fails, while runs are left.
    for (bool smaller_found = true; smaller_found && shrink_runs > 0;) {
        smaller_found = false;
        for (const Sequence& t : smaller(s)) {
            if (shrink_runs-- <= 0) break;
            SequenceVerdict w = run_sequence(t, tag + " shrunk");
            // Only a failure of the same kind stands for the one found.
            if (!w.failed || w.kind != found.kind) {
                if (w.failed) remove_folder(w.dir);
                continue;
            }
            if (v.dir != found.dir) remove_folder(v.dir);
            s = t;
            v = w;
            smaller_found = true;
            break;
        }
    }
    std::string report = "sequence " + std::to_string(index) + " (" + tag + "): " + drawn + "\n" + found.why + "\n";
    if (v.dir != found.dir) {
        remove_folder(found.dir);
        report += "shrunk to: " + describe(s) + "\n" + v.why + "\n";
    }
    report += "what was run, in order (files kept in " + v.dir + "):\n" + v.script;
    ADD_FAILURE() << report;
}

}  // namespace

void run_retry_campaign(long default_trials) {
    const long seed = env_value("KV3_RETRY_SEED", static_cast<long>(std::random_device{}() & 0x7FFFFFFF));
    const long trials = env_value("KV3_RETRY_TRIALS", default_trials);
    const long only = env_value("KV3_RETRY_TRIAL", -1);
    const int shrink_runs = static_cast<int>(env_value("KV3_RETRY_SHRINK", 6));
    long shard = 0, shards = 1;
    if (const char* v = std::getenv("KV3_RETRY_SHARD"); v && *v) std::sscanf(v, "%ld/%ld", &shard, &shards);
    if (shards < 1 || shard < 0 || shard >= shards) shard = 0, shards = 1;

    TempDir scratch;
    std::string fw, old_fw;
    ASSERT_TRUE(make_window_firmware(scratch.path(), fw, old_fw));
    const int writes = firmware_blocks(fw, {});
    std::printf("Retry campaign: KV3_RETRY_SEED=%ld, %ld sequence(s), shard %ld/%ld\n", seed, only >= 0 ? 1L : trials,
                shard, shards);
    std::fflush(stdout);
    if (only >= 0) return run_one(seed, only, writes, shrink_runs);
    for (long i = shard; i < trials; i += shards) run_one(seed, i, writes, shrink_runs);
}

}  // namespace kv3test
