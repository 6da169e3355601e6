# Convenience targets over the CMake presets (CMakePresets.json).
#   make run     build, then run the hello-world example
#   make test    every test: the suite on a Release build, the suite again
#                under AddressSanitizer and UndefinedBehaviorSanitizer, a
#                bounded fuzzing run, the suite built for i386, aarch64,
#                armhf and Windows x64 and run there (natively, under
#                qemu-user, under wine), and the browser test (webtest)
#   make check   the suite on the Release build only (quick)
#   make dist    archives and Debian packages for every platform, in dist/
#   make web     the browser playground, a static site in build-web/site
# Each target first installs the system packages it needs when they are
# missing (tools/deps; NO_DEPS=1 only checks and names what is missing).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60
PLATFORMS = i386 aarch64 armhf windows

.PHONY: all deps build run test check sanitize fuzz cross $(PLATFORMS) dist web webtest clean

all: build

# Once per make, before anything else: the packages for all the goals given.
deps:
	@tools/deps $(or $(MAKECMDGOALS),all)

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: build
	build/zorp -o examples/hello.ul

check: build
	ctest --preset release -j $(JOBS)

test: check sanitize fuzz cross webtest

# The interpreter deliberately leaves memory to the process exit at low
# debug levels, so leak checks are for the fuzzer, which releases everything.
sanitize: deps
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	rm -rf build-fuzz/corpus && mkdir -p build-fuzz/corpus
	build-fuzz/fuzz_zorp -max_total_time=$(FUZZ_SECONDS) -timeout=10 -close_fd_mask=3 -dict=fuzz/underload.dict \
	  -print_final_stats=1 -artifact_prefix=build-fuzz/ build-fuzz/corpus fuzz/corpus

cross: $(PLATFORMS)

# wine makes its configuration on first use; once, before tests start at once.
windows: WINE_READY = WINEDEBUG=-all wineboot -i && wineserver -w
$(PLATFORMS): deps
	cmake --preset $@
	cmake --build --preset $@ -j $(JOBS)
	$(WINE_READY)
	ctest --preset $@ -j $(JOBS)

clean:
	rm -rf build build-san build-fuzz $(addprefix build-,$(PLATFORMS)) build-dist dist build-web

# One archive per platform (.tar.gz, .zip for Windows) and a .deb for each
# Linux one, named with the version and the platform; built apart from the
# test builds, without the tests.
dist: deps
	rm -rf dist && mkdir -p dist
	for p in release $(PLATFORMS); do \
	  cmake --preset $$p -B build-dist/$$p -DBUILD_TESTING=OFF >/dev/null && \
	  cmake --build build-dist/$$p -j $(JOBS) && \
	  cpack --config build-dist/$$p/CPackConfig.cmake -B dist || exit 1; \
	done
	rm -rf dist/_CPack_Packages
	ls -l dist

# The browser playground: the core compiled to WebAssembly with Debian's
# emscripten into a static site in build-web/site; webtest runs it in
# headless chromium against the native executable. Debian's emscripten
# finds its Node modules through NODE_PATH when another node is first on
# PATH.
WEBENV = NODE_PATH=$${NODE_PATH:-/usr/share/nodejs}
web: deps
	$(WEBENV) emcmake cmake -S . -B build-web -DCMAKE_BUILD_TYPE=Release
	$(WEBENV) cmake --build build-web -j $(JOBS)

web/node_modules/.package-lock.json: web/package.json web/package-lock.json | deps
	cd web && npm ci --no-audit --no-fund

webtest: build web web/node_modules/.package-lock.json
	ZORP_BIN=$(CURDIR)/build/zorp ZORP_SITE=$(CURDIR)/build-web/site node --test web/test/*.test.mjs
