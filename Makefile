# Convenience targets over CMake.
#   make run     build, then run the hello-world example
#   make test    every test: the suite on a Release build, the suite again
#                under AddressSanitizer and UndefinedBehaviorSanitizer, and
#                a bounded fuzzing run
#   make check   the suite on the Release build only (quick)
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60

.PHONY: all build run test check sanitize fuzz clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/zorp -o examples/hello.ul

check: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

test: check sanitize fuzz

# The interpreter deliberately leaves memory to the process exit at low
# debug levels, so leak checks are for the fuzzer, which releases everything.
sanitize:
	cmake -S . -B build-san -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORP_SANITIZE=ON
	cmake --build build-san -j $(JOBS)
	cd build-san && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure

fuzz:
	CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORP_FUZZER=ON -DBUILD_TESTING=OFF
	cmake --build build-fuzz -j $(JOBS)
	rm -rf build-fuzz/corpus && mkdir -p build-fuzz/corpus
	build-fuzz/fuzz_zorp -max_total_time=$(FUZZ_SECONDS) -timeout=10 -close_fd_mask=3 -dict=fuzz/underload.dict \
	  -print_final_stats=1 -artifact_prefix=build-fuzz/ build-fuzz/corpus fuzz/corpus

clean:
	rm -rf $(BUILD) build-san build-fuzz
