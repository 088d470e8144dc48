// A person who retries, as a test: sequences of runs against one unit. The
// first run meets a fault of the virtual ECU or is stopped by signals; after
// a failed or stopped run the next is what a person might run instead of (or
// as well as) the advice:
// - the printed advice, as printed;
// - the same command again;
// - the same command without -j, or with -q;
// - the interactive set-up with every default (the device typed, since its
//   scan does not look at pseudo-terminals);
// - the printed advice with another firmware file (another build of the
//   same family and data format);
// - a hint's suggestion ("run again with --reply-timeout N", "Try jumperless",
//   "(leave it out)");
// - the same command after a power cycle (kv3sim restarted on its state file).
// A second run that fails may be followed by a third, drawn the same way.
// Between runs the unit stays as the run left it (in its boot monitor or
// running its firmware); one that no longer answers (silent, its link cut) is
// powered off and on, as a person would.
//
// What must hold when the steps end: the unit holds a whole firmware (one of
// the files) and the settings the first backup of the sequence kept (less
// what the first run's -n, -s or -t gave up), as the unit held them before
// the first run; or the last run did not end with
// status 0 and printed a way back that, run as printed against the unit as
// it was left, ends with status 0 and gives them. A success that left the
// settings as a file's defaults is a failure, whatever the steps were; so is
// a failed run that leaves a whole unit waiting in its boot monitor without
// a word of it.
//
// A failing sequence is shrunk (steps, faults and options left out while it
// still fails) and printed as the shell lines that were run, in order, with
// the folder that holds its files kept.
#pragma once
#include <random>
#include <string>
#include <vector>

namespace kv3test {

enum class FirstRoad { Monitor, Jumperless, Quick };

// The next run after a failed or stopped one.
enum class Retry { Advice, Same, WithoutJumperless, Quick, SetUp, OtherFile, Hint, PowerCycle };

struct FirstRun {
    FirstRoad road = FirstRoad::Jumperless;
    std::string flag;  // "", "-n", "-s" or "-t"
    bool write_size = false;
    std::vector<std::string> faults;  // kv3sim options, in pairs
    // Signals instead of a fault: signal number (0 for none), how many, and
    // the unit's command (hex) and its occurrence at which the first is sent.
    int signal = 0;
    int signals = 0;
    std::string signal_at;
    int signal_at_k = 0;
};

struct Sequence {
    FirstRun first;
    std::vector<Retry> steps;  // one or two
};

Sequence draw_sequence(std::mt19937& rng, int firmware_writes);
std::string describe(const Sequence& s);

// What a sequence came to: empty when the invariant held, else why not and
// the lines that were run.
struct SequenceVerdict {
    bool failed = false;
    // What kind of failure: a success that lost settings, an end without a
    // way back, a way back that does not give them, a unit left in its boot
    // monitor unsaid, a run past its bound, or the test's own set-up.
    enum class Kind { None, SuccessWithoutThem, NoWayBack, WayBackFails, Unsaid, Bound, SetUp } kind = Kind::None;
    std::string why;
    std::string script;
    std::string dir;  // the sequence's folder, kept when it failed
};

// Runs one sequence in a folder of its own (removed when it passes).
SequenceVerdict run_sequence(const Sequence& s, const std::string& tag);

// The retry campaign: KV3_RETRY_SEED fixes the seed (printed when drawn),
// KV3_RETRY_TRIALS the number of sequences of all shards together (default
// default_trials), KV3_RETRY_SHARD=K/N runs the sequences K, K+N, ... of
// them, KV3_RETRY_TRIAL runs that one sequence alone. Failures are added to
// the running test, each with its shrunk sequence.
void run_retry_campaign(long default_trials);

}  // namespace kv3test
