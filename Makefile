# Convenience targets over the CMake presets (CMakePresets.json).
#   make run     build, then run the hello-world example
#   make test    every test: the suite on a Release build, the suite again
#                under AddressSanitizer and UndefinedBehaviorSanitizer, a
#                bounded fuzzing run, and the suite built for i386, aarch64,
#                armhf and Windows x64 and run there (natively, under
#                qemu-user, under wine)
#   make check   the suite on the Release build only (quick)
#   make dist    archives and Debian packages for every platform, in dist/
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60
PLATFORMS = i386 aarch64 armhf windows

.PHONY: all build run test check sanitize fuzz cross $(PLATFORMS) dist clean

all: build

build:
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: build
	build/zorp -o examples/hello.ul

check: build
	ctest --preset release -j $(JOBS)

test: check sanitize fuzz cross

# The interpreter deliberately leaves memory to the process exit at low
# debug levels, so leak checks are for the fuzzer, which releases everything.
sanitize:
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	rm -rf build-fuzz/corpus && mkdir -p build-fuzz/corpus
	build-fuzz/fuzz_zorp -max_total_time=$(FUZZ_SECONDS) -timeout=10 -close_fd_mask=3 \
	  -print_final_stats=1 -artifact_prefix=build-fuzz/ build-fuzz/corpus fuzz/corpus

cross: $(PLATFORMS)

# wine makes its configuration on first use; once, before tests start at once.
windows: WINE_READY = WINEDEBUG=-all wineboot -i && wineserver -w
$(PLATFORMS):
	cmake --preset $@
	cmake --build --preset $@ -j $(JOBS)
	$(WINE_READY)
	ctest --preset $@ -j $(JOBS)

clean:
	rm -rf build build-san build-fuzz $(addprefix build-,$(PLATFORMS)) build-dist dist

# One archive per platform (.tar.gz, .zip for Windows) and a .deb for each
# Linux one, named with the version and the platform; built apart from the
# test builds, without the tests.
dist:
	rm -rf dist && mkdir -p dist
	for p in release $(PLATFORMS); do \
	  cmake --preset $$p -B build-dist/$$p -DBUILD_TESTING=OFF >/dev/null && \
	  cmake --build build-dist/$$p -j $(JOBS) && \
	  cpack --config build-dist/$$p/CPackConfig.cmake -B dist || exit 1; \
	done
	rm -rf dist/_CPack_Packages
	ls -l dist
