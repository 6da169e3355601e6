# Convenience targets over the CMake presets (CMakePresets.json).
#   make run     build, then run the hello-world example
#   make test    every test: the suite on a Release build, the suite again
#                under AddressSanitizer and UndefinedBehaviorSanitizer, the
#                library's tests under ThreadSanitizer, a bounded fuzzing
#                run, the suite on the static musl build that is shipped
#                for x86-64 (musl), the suite built for i386, aarch64,
#                armhf, s390x and Windows x64 and run there (natively,
#                under qemu-user, under wine), and the browser test (webtest)
#   make check   the suite on the Release build only (quick)
#   make dist    archives and Debian packages for every platform, in dist/,
#                with their SHA256SUMS
#   make distcheck  make dist twice from scratch, checking that both give
#                the same bytes, lintian on every package, that every
#                packaged zorp is static, and that a client builds against
#                libzorp0 and libzorp-dev
#   make web     the browser playground, a static site in build-web/site,
#                and the npm package in build-web/npm
#   make jstest  the npm package packed, installed offline into an empty
#                project and tested there in Node and in headless chromium
# Each target first installs the system packages it needs when they are
# missing (tools/deps; NO_DEPS=1 only checks and names what is missing).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60
PLATFORMS = i386 aarch64 armhf s390x windows

.PHONY: all deps build run test check sanitize tsan fuzz musl cross $(PLATFORMS) dist distcheck web webtest jstest clean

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

test: check sanitize tsan fuzz musl cross webtest jstest distcheck

# Every run gives back what it took, in the executable as in the library:
# LeakSanitizer checks it.
sanitize: deps
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

# The library's own tests (threads, nested runs) under ThreadSanitizer.
tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	rm -rf build-fuzz/corpus && mkdir -p build-fuzz/corpus
	build-fuzz/fuzz_zorp -max_total_time=$(FUZZ_SECONDS) -timeout=10 -close_fd_mask=3 -dict=fuzz/underload.dict \
	  -print_final_stats=1 -artifact_prefix=build-fuzz/ build-fuzz/corpus fuzz/corpus

# x86-64 Linux linked statically with musl, the build shipped for x86-64,
# made without the tests (GoogleTest needs a C++ runtime built for musl);
# the release build's suite then runs on its executable.
musl: build
	cmake --preset musl
	cmake --build --preset musl -j $(JOBS)
	ZORP_TEST_BIN=$(CURDIR)/build-musl/zorp ctest --preset release -j $(JOBS) -E '^install$$'

cross: $(PLATFORMS)

# wine makes its configuration on first use; once, before tests start at once.
windows: WINE_READY = tools/wine-run wineboot -i && wineserver -w
$(PLATFORMS): deps
	cmake --preset $@
	cmake --build --preset $@ -j $(JOBS)
	$(WINE_READY)
	ctest --preset $@ -j $(JOBS)

clean:
	rm -rf build build-san build-tsan build-fuzz build-musl $(addprefix build-,$(PLATFORMS)) build-dist build-dist2 dist build-web

# One archive per platform (.tar.gz, .zip for Windows) and a .deb for each
# Linux one, named with the version and the platform, and the library's
# packages libzorp0 and libzorp-dev for x86-64, from a dynamic glibc build
# for /usr (lib); built apart from the test builds (in DISTBUILD), without
# the tests. Every file in them has the
# time of the last commit, so the same sources give the same bytes.
DISTBUILD ?= build-dist
export SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null)
dist: deps
	rm -rf dist && mkdir -p dist
	for p in musl $(PLATFORMS); do \
	  cmake --preset $$p -B $(DISTBUILD)/$$p -DBUILD_TESTING=OFF >/dev/null && \
	  cmake --build $(DISTBUILD)/$$p -j $(JOBS) && \
	  cpack --config $(DISTBUILD)/$$p/CPackConfig.cmake -B dist || exit 1; \
	done
	cmake --preset release -B $(DISTBUILD)/lib -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr -DZORP_DIST_LIBRARY=ON >/dev/null
	cmake --build $(DISTBUILD)/lib -j $(JOBS)
	cpack --config $(DISTBUILD)/lib/CPackConfig.cmake -B dist
	rm -rf dist/_CPack_Packages
	cd dist && sha256sum *.tar.gz *.zip *.deb > SHA256SUMS
	ls -l dist

distcheck: deps
	rm -rf build-dist build-dist2
	$(MAKE) dist DISTBUILD=build-dist
	cp dist/SHA256SUMS build-dist/SHA256SUMS
	$(MAKE) dist DISTBUILD=build-dist2
	diff build-dist/SHA256SUMS dist/SHA256SUMS
	for d in dist/*.deb; do lintian --fail-on error $$d || exit 1; done
	rm -rf build-dist/x && for d in dist/zorp_*.deb; do \
	  dpkg-deb -x $$d build-dist/x && \
	  ! readelf -l build-dist/x/usr/bin/zorp | grep -q INTERP || { echo "$$d: zorp is not static"; exit 1; }; \
	done
	tests/deb_split_test.sh . dist
	@echo "dist: the same bytes from two builds; lintian: no errors; static executables; the library's packages"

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

jstest: build web web/node_modules/.package-lock.json
	ZORP_BIN=$(CURDIR)/build/zorp ZORP_SITE=$(CURDIR)/build-web/site node --test js/test/*.test.mjs
