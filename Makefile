# Front door: `make demo` and `make test` on a fresh machine. Each target first
# installs the Debian packages it needs (tools/install-deps.sh), then
# configures: a configuration made before a package arrived finds it now.
BUILD ?= build
BUILD_ASAN ?= build-asan
BUILD_WINDOWS ?= build-windows
BUILD_WINE ?= build-wine
BUILD_DRIVERS ?= build-drivers
JOBS ?= $(shell nproc)
# The suite mostly waits: on the unit's replies, the loader's retry pauses and
# the virtual ECU's pacing (about 4 % of its test-seconds are CPU time). So
# six tests per core run side by side, and a test that hangs fails after two
# minutes. ARCHITECTURE.md says what a new test must keep to for this.
# Under the sanitizers the same tests need several times the CPU, so fewer
# run at once there.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 6 )))
ASAN_TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 3 )))
CTEST = ctest --output-on-failure --no-tests=error
# Everything `cmake --install` puts in place, so that the README's install
# command works right after `make demo`.
DEMO_TARGETS = kv3loader kv3sim kv3genfw kv3state man_pages

.PHONY: all build test test-asan fault-campaign cut-points demo bench package install clean windows test-windows test-drivers

all: build

build:
	tools/install-deps.sh test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && $(CTEST) -j$(TEST_JOBS) -LE 'campaign|wine'

# The seeded random fault campaign (tests/campaign): KV3_FAULT_TRIALS trials
# (default 96) in shards side by side, of KV3_FAULT_SEED (drawn here once for
# every shard when not given), KV3_FAULT_TRIAL for one trial; beside it the
# shards of the retry campaign (KV3_RETRY_*, README; KV3_RETRY_SEED drawn the
# same way). They mostly wait on the unit, so all of them run at once.
# cut-points: the cut at every command on every road (CUT_ROADS to choose).
CAMPAIGN_JOBS ?= 24
CUT_ROADS ?= .
fault-campaign: build
	cd $(BUILD) && seed=$${KV3_FAULT_SEED:-$$(od -An -N4 -tu4 /dev/urandom | awk '{print $$1 % 2147483647}')} && \
		retry=$${KV3_RETRY_SEED:-$$(od -An -N4 -tu4 /dev/urandom | awk '{print $$1 % 2147483647}')} && \
		echo "Fault campaign: KV3_FAULT_SEED=$$seed KV3_RETRY_SEED=$$retry" && \
		KV3_FAULT_SEED=$$seed KV3_RETRY_SEED=$$retry $(CTEST) -L '^campaign$$' -j$(CAMPAIGN_JOBS)

cut-points: build
	cd $(BUILD) && $(CTEST) -L campaign-cuts -R 'FaultCuts\.($(CUT_ROADS))' -j$(CAMPAIGN_JOBS)

test-asan:
	tools/install-deps.sh test
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DKV3_SANITIZE=ON -DKV3_BENCH=OFF
	cmake --build $(BUILD_ASAN) -j$(JOBS)
	cd $(BUILD_ASAN) && $(CTEST) -j$(ASAN_TEST_JOBS) -LE campaign

# The loader for 64-bit Windows, cross-built with MinGW-w64: one static
# kv3loader.exe that needs no DLL beyond Windows' own (checked here), and a
# zip with it and the README.
windows:
	tools/install-deps.sh windows
	cmake -S . -B $(BUILD_WINDOWS) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_WINDOWS) -j$(JOBS) --target kv3loader
	tools/check_windows_dlls.sh $(BUILD_WINDOWS)/kv3loader.exe
	rm -f $(BUILD_WINDOWS)/kv3loader-windows.zip
	zip -q -j $(BUILD_WINDOWS)/kv3loader-windows.zip $(BUILD_WINDOWS)/kv3loader.exe README.md

# The Windows loader end to end under Wine, against the Linux virtual ECU on
# COM ports of a Wine prefix of its own (tests/wine). A build of its own, so
# that the Linux suite in $(BUILD) never needs Wine.
test-windows: windows
	cmake --build $(BUILD_WINDOWS) -j$(JOBS) --target kv3portprobe kv3envrun
	tools/install-deps.sh test
	cmake -S . -B $(BUILD_WINE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV3_BENCH=OFF \
	    -DKV3_WINDOWS_LOADER=$(abspath $(BUILD_WINDOWS))/kv3loader.exe \
	    -DKV3_WINDOWS_PROBE=$(abspath $(BUILD_WINDOWS))/kv3portprobe.exe \
	    -DKV3_WINDOWS_ENVRUN=$(abspath $(BUILD_WINDOWS))/kv3envrun.exe
	cmake --build $(BUILD_WINE) -j$(JOBS) --target kv3_wine_tests kv3sim kv3genfw
	tools/wine_prefix.sh $(abspath $(BUILD_WINE))/wine-prefix
	cd $(BUILD_WINE) && $(CTEST) -j$(TEST_JOBS) -L wine

# The loader in virtual machines on the kernel's serial drivers (tests/drivers):
# a guest of Debian's kernel and busybox, one per test, against the virtual
# ECU on the host. The guests mostly wait on the line, so they run four per
# core side by side; a build of its own, with the loader the guest carries.
DRIVER_TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 4 )))
test-drivers:
	tools/install-deps.sh drivers
	cmake -S . -B $(BUILD_DRIVERS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV3_BENCH=OFF \
	    -DKV3_GUEST_DIR=$(abspath $(BUILD_DRIVERS))/guest
	cmake --build $(BUILD_DRIVERS) -j$(JOBS) --target kv3_driver_tests kv3loader kv3sim kv3genfw kv3state
	tools/guest_image.sh $(BUILD_DRIVERS)/guest $(BUILD_DRIVERS)/kv3loader
	cd $(BUILD_DRIVERS) && $(CTEST) -j$(DRIVER_TEST_JOBS) -L drivers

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
	cmake --build $(BUILD) -j$(JOBS) --target $(DEMO_TARGETS)
	cd $(BUILD) && cpack -G DEB

install:
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_DRIVERS)
