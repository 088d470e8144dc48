# Front door: `make demo` and `make test` on a fresh machine.
BUILD ?= build
BUILD_ASAN ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: all build test test-asan demo bench clean

all: build

$(BUILD)/Makefile:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/Makefile
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

test-asan:
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DKV3_SANITIZE=ON -DKV3_BENCH=OFF
	cmake --build $(BUILD_ASAN) -j$(JOBS)
	cd $(BUILD_ASAN) && ctest --output-on-failure -j$(JOBS)

demo: build
	tools/demo.sh $(BUILD)

# The micro-benchmarks (when Google Benchmark is installed), then the reflash
# against the floor: a few minutes (tools/bench_reflash.sh says what it runs).
bench: build
	if [ -x $(BUILD)/kv3_bench ]; then $(BUILD)/kv3_bench; fi
	tools/bench_reflash.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)
