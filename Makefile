# Convenience targets over CMake.
#   make run     build, then run the hello-world example
#   make test    every test: the suite on a Release build, the suite again
#                under AddressSanitizer and UndefinedBehaviorSanitizer, a
#                bounded fuzzing run, and the browser test (webtest)
#   make check   the suite on the Release build only (quick)
#   make web     the browser playground, a static site in build-web/site
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60

.PHONY: all build run test check sanitize fuzz web webtest clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/zorp -o examples/hello.ul

check: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

test: check sanitize fuzz webtest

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
	build-fuzz/fuzz_zorp -max_total_time=$(FUZZ_SECONDS) -timeout=10 -close_fd_mask=3 \
	  -print_final_stats=1 -artifact_prefix=build-fuzz/ build-fuzz/corpus fuzz/corpus

# The browser playground: the core compiled to WebAssembly with Debian's
# emscripten into a static site in build-web/site; webtest runs it in
# headless chromium against the native executable. Debian's emscripten
# finds its Node modules through NODE_PATH when another node is first on
# PATH.
WEBENV = NODE_PATH=$${NODE_PATH:-/usr/share/nodejs}
web:
	$(WEBENV) emcmake cmake -S . -B build-web -DCMAKE_BUILD_TYPE=Release
	$(WEBENV) cmake --build build-web -j $(JOBS)

web/node_modules/.package-lock.json: web/package.json web/package-lock.json
	cd web && npm ci --no-audit --no-fund

webtest: build web web/node_modules/.package-lock.json
	ZORP_BIN=$(CURDIR)/$(BUILD)/zorp ZORP_SITE=$(CURDIR)/build-web/site node --test web/test/*.test.mjs

clean:
	rm -rf $(BUILD) build-san build-fuzz build-web
