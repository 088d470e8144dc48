# Front door: `make demo` and `make test` on a fresh machine. Each target first
# installs the Debian packages it needs (tools/install-deps.sh), then
# configures: a configuration made before a package arrived finds it now.
BUILD ?= build
BUILD_ASAN ?= build-asan
JOBS ?= $(shell nproc)
DEMO_TARGETS = kv3loader kv3sim kv3genfw kv3state

.PHONY: all build test test-asan fault-campaign demo bench package install clean

all: build

build:
	tools/install-deps.sh test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j$(JOBS) -LE campaign

# The seeded random fault campaign (tests/campaign): KV3_FAULT_TRIALS trials
# (default 40), KV3_FAULT_SEED to repeat a run, KV3_FAULT_TRIAL for one trial.
fault-campaign: build
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -L campaign -V

test-asan:
	tools/install-deps.sh test
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DKV3_SANITIZE=ON -DKV3_BENCH=OFF
	cmake --build $(BUILD_ASAN) -j$(JOBS)
	cd $(BUILD_ASAN) && ctest --output-on-failure --no-tests=error -j$(JOBS) -LE campaign

# Only what the demo runs: no tests, no benchmarks.
demo:
	tools/install-deps.sh build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS) --target $(DEMO_TARGETS)
	tools/demo.sh $(BUILD)

# The micro-benchmarks (when Google Benchmark is installed), then the reflash
# against the floor, and the read against the wire time: a few minutes
# (tools/bench_reflash.sh and tools/bench_read.sh say what they run).
bench: build
	if [ -x $(BUILD)/kv3_bench ]; then $(BUILD)/kv3_bench; fi
	tools/bench_reflash.sh $(BUILD)
	tools/bench_read.sh $(BUILD)

package:
	tools/install-deps.sh package
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS) --target $(DEMO_TARGETS) man_pages
	cd $(BUILD) && cpack -G DEB

install:
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)
