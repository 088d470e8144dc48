#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed number of
# inputs on its seed corpus (fuzz/corpus/<name without fuzz_>/, plus the
# real-world S-record samples in ../shared/s19-samples where present). A
# smoke run, not a campaign: it proves the targets build and that the seeds
# and their near mutations cause no crash, leak or undefined behaviour.
#
#   tools/fuzz_smoke.sh [BUILD_DIR] [RUNS]
# RUNS defaults to 3000 for fuzz_srecord (each input is written to a file and
# built into a 1 MB image: about 15 ms a run), 5000 for fuzz_restore (each
# input is written to a file: about 2 ms a run) and 200000 for the others.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-fuzz}"
runs="${2:-}"

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKV3_FUZZ=ON -DKV3_BENCH=OFF >/dev/null
targets=()
for src in "$here"/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

for t in "${targets[@]}"; do
    seeds=("$here/fuzz/corpus/${t#fuzz_}")
    if [ "$t" = fuzz_srecord ] && [ -d "$here/../shared/s19-samples" ]; then
        seeds+=("$here/../shared/s19-samples")
    fi
    # New inputs go to a scratch folder so that the committed seeds stay as they are.
    n="$runs"
    if [ -z "$n" ]; then
        case "$t" in
            fuzz_srecord) n=3000 ;;
            fuzz_restore) n=5000 ;;
            *) n=200000 ;;
        esac
    fi
    scratch="$(mktemp -d)"
    echo "== $t: $n runs on ${seeds[*]}"
    "$build/$t" -runs="$n" -max_len=65536 -close_fd_mask=3 "$scratch" "${seeds[@]}"
    rm -rf "$scratch"
done
