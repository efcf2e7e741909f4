# The two set-up commands: `make run` and `make test`. Both install what is
# missing (Debian packages, as root or with sudo), then build.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30

.PHONY: all deps build run test test-sanitize bench clean docs fuzz deps-armhf build-armhf test-armhf faults
ARMHF_BUILD ?= build-armhf

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHW_SANITIZE=ON -DHW_BUILD_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure

# Only the programs it starts, not the tests and benchmarks.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target run-programs
	@scripts/run.sh $(BUILD)

bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHW_BUILD_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@scripts/bench.sh $(BENCH_BUILD)

# Every call of the platform seam failed once per run, in each program's
# scenario (docs/faults.md), under the sanitizer build's programs when
# build-asan/ has them (brought up to date first, so that the sweep runs
# today's code). All four programs are swept; the status says whether
# any run crashed, hung or damaged a file.
FAULT_MAX_N ?= 3
FAULT_JOBS ?= 2
FAULT_ARGS ?=
faults: build
	@if [ -f $(ASAN_BUILD)/build.ninja ]; then cmake --build $(ASAN_BUILD) -j $(JOBS); fi
	@st=0; for p in magd tabulo benchtest hwcheck; do \
	  $(BUILD)/bin/faultsweep $$p --max-n $(FAULT_MAX_N) --jobs $(FAULT_JOBS) $(FAULT_ARGS) || st=1; done; exit $$st

# libFuzzer targets (clang, ASan, UBSan) in their own build, each run for
# FUZZ_SECONDS from its seed corpus in fuzz/corpus/.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DHW_FUZZ=ON -DHW_BUILD_TESTS=OFF -DHW_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	@scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The programs and their unit tests for the handset's 32-bit ARM (a handset
# build: real paths without HANDSET_ROOT), in their own build directory. The
# fonts come from the PC build's fontgen.
deps-armhf:
	@scripts/install-deps.sh armhf

build-armhf: deps-armhf $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target fontgen
	cmake -S . -B $(ARMHF_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake -DHW_HANDSET_BUILD=ON \
	  -DHW_HOST_FONTGEN=$(abspath $(BUILD))/bin/fontgen -DHW_HOST_BIN_DIR=$(abspath $(BUILD))/bin
	cmake --build $(ARMHF_BUILD) -j $(JOBS)

# The unit tests under qemu-arm, then the armhf hwcheck, tabulo and magd
# under qemu against the PC build's handsim: their own cases, then the PC
# build's simulator tests of these suites with the armhf programs in place of
# the PC's (HW_ARMHF_BIN_DIR), and handsim installing the armhf build's
# hardware modules and camera library (HANDSIM_LIB_DIR). Left out: the one
# case that runs the PC's hwcheck itself, outside the sandbox.
ARMHF_SIM_TESTS ?= ^(Hwcheck|OutputItems|ItemTest|TabuloDaemon|TabuloSocket|MagdOnHandsim|MagcalEndToEnd|ModemSim|Cameras|BackCamera|HardwareInfo|GpsItem|Counts/GpsSatellites|Faults/GpsOpenFault|BtItem|Devices/BtList|Faults/BtStackFault|BenchGps|BenchBt)\.
ARMHF_SIM_EXCLUDE ?= ^BtItem\.NoScanChildOutlivesTheProgram$$
ARMHF_ENV = HW_ARMHF_BIN_DIR=$(abspath $(ARMHF_BUILD))/bin HANDSIM_LIB_DIR=$(abspath $(ARMHF_BUILD))/lib
test-armhf: build-armhf
	cmake --build $(BUILD) -j $(JOBS) --target handsim hwsandbox pdcgen tabuloctl armhf_e2e_test
	ctest --test-dir $(ARMHF_BUILD) -j $(JOBS) --output-on-failure
	$(ARMHF_ENV) $(BUILD)/tests/armhf_e2e_test
	$(ARMHF_ENV) ctest --test-dir $(BUILD) -j $(JOBS) \
	  --output-on-failure -R '$(ARMHF_SIM_TESTS)' -E '$(ARMHF_SIM_EXCLUDE)'

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) $(ARMHF_BUILD)

# Rewrites the generated tables in docs/ (the scenario values) from the binaries.
docs: build
	@scripts/gen-docs.sh $(BUILD)
