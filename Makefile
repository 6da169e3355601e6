# Convenience targets over the CMake presets (CMakePresets.json).
#   make run     build the executable alone (no tests, no GoogleTest), then
#                run the hello-world example
#   make test    every test: the suite on a Release build, the suite again
#                under AddressSanitizer and UndefinedBehaviorSanitizer, the
#                library's tests under ThreadSanitizer, a bounded fuzzing
#                run, the suite on the static musl build that is shipped
#                for x86-64 (musl), the suite built for i386, aarch64,
#                armhf, s390x and Windows x64 and run there (natively,
#                under qemu-user, under wine), the browser test (webtest)
#                and the editor grammars' test (editortest)
#   make check   the suite on the Release build only (quick)
#   make dist    the source tarball, archives and Debian packages for every
#                platform, in dist/, with their SHA256SUMS
#   make distcheck  make dist from scratch, then again from the source
#                release under umask 077 (after make check there), checking
#                that both give the same bytes, lintian on every package,
#                that every packaged zorp is static, and that a client
#                builds against libzorp0 and libzorp-dev
#   make web     the browser playground, a static site in build-web/site,
#                and the npm package in build-web/npm
#   make jstest  the npm package packed, installed offline into an empty
#                project and tested there in Node and in headless chromium
# Each target first installs the system packages it needs when they are
# missing (tools/deps; NO_DEPS=1 only checks and names what is missing).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60
PLATFORMS = i386 aarch64 armhf s390x windows

.PHONY: all deps build run test check sanitize tsan fuzz musl cross $(PLATFORMS) dist distcheck web webtest jstest editortest clean

all: build

# Once per make, before anything else: the packages for all the goals given.
deps:
	@tools/deps $(or $(MAKECMDGOALS),all)

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# Only what it runs: the executable and its library, in a build directory
# of its own, so that the release build's test settings are not touched.
run: deps
	cmake --preset run
	cmake --build --preset run -j $(JOBS)
	build-run/zorp -o examples/hello.ul

check: build
	ctest --preset release -j $(JOBS)

test: check sanitize tsan fuzz musl cross webtest jstest editortest distcheck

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
	rm -rf build build-run build-install build-san build-tsan build-fuzz build-musl $(addprefix build-,$(PLATFORMS)) build-dist build-dist2 dist build-web

# One archive per platform (.tar.gz, .zip for Windows) and a .deb for each
# Linux one, named with the version and the platform, and the library's
# packages libzorp0 and libzorp-dev for x86-64, from a dynamic glibc build
# for /usr (lib); built apart from the test builds (in DISTBUILD), without
# the tests. From a git clone, also the source release zorp-VERSION.tar.gz:
# the tree as committed, with the file SOURCE_DATE_EPOCH holding the commit
# time. Every file in them has that time and fixed modes, so the same
# sources give the same bytes, whatever the builder's umask; a tree
# unpacked from the source tarball takes the time from its file.
DISTBUILD ?= build-dist
VERSION := $(shell sed -n '/^.define ZORP_VERSION_STRING /s/[^"]*"\([^"]*\)".*/\1/p' include/zorp.h)
SOURCE_DATE_EPOCH ?= $(shell cat SOURCE_DATE_EPOCH 2>/dev/null || git log -1 --format=%ct 2>/dev/null)
ifneq ($(SOURCE_DATE_EPOCH),)
export SOURCE_DATE_EPOCH
endif
GITTREE = [ ! -e SOURCE_DATE_EPOCH ] && [ "$$(git rev-parse --show-toplevel 2>/dev/null)" = "$(CURDIR)" ]
dist: deps
	@[ -n "$(SOURCE_DATE_EPOCH)" ] || { echo "make dist: no commit time: a git clone or a source release is needed" >&2; exit 1; }
	rm -rf dist && mkdir -p dist $(DISTBUILD)
	if $(GITTREE); then \
	  echo $(SOURCE_DATE_EPOCH) >$(DISTBUILD)/SOURCE_DATE_EPOCH && \
	  git -c tar.umask=022 archive --format=tar --prefix=zorp-$(VERSION)/ --add-file=$(DISTBUILD)/SOURCE_DATE_EPOCH \
	    -o $(DISTBUILD)/zorp-$(VERSION).tar HEAD && \
	  gzip -9nc $(DISTBUILD)/zorp-$(VERSION).tar >dist/zorp-$(VERSION).tar.gz || exit 1; \
	fi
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

# make dist from the clone; then the source release unpacked into
# build-dist2, where make run, README.md's Install and make check must
# work and make dist, under umask 077, must give the same bytes
# (tests/source_release_test.sh); lintian on each package; every packaged
# zorp static and hardened as the toolchain allows
# (tests/shipped_elf_test.sh); the library's packages installed and built
# against.
distcheck: deps
	rm -rf build-dist build-dist2
	$(MAKE) dist DISTBUILD=build-dist
	tests/source_release_test.sh dist build-dist2 $(JOBS)
	for d in dist/*.deb; do lintian --fail-on error $$d || exit 1; done
	tests/shipped_elf_test.sh dist
	tests/deb_split_test.sh . dist
	@echo "dist: the same bytes from the clone and its source release; lintian: no errors; static executables; the library's packages"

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

# The editor grammars (editors/) on the examples and a table of programs
# with errors: the Vim syntax file through vim, the TextMate grammar
# through vscode-textmate (pinned in editors/package-lock.json).
editors/node_modules/.package-lock.json: editors/package.json editors/package-lock.json | deps
	cd editors && npm ci --no-audit --no-fund

editortest: editors/node_modules/.package-lock.json
	node --test editors/test/*.test.mjs

jstest: build web web/node_modules/.package-lock.json
	ZORP_BIN=$(CURDIR)/build/zorp ZORP_SITE=$(CURDIR)/build-web/site node --test js/test/*.test.mjs
