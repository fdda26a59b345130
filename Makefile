# Talvane — developer commands. See README.md.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo -G Ninja)

ASAN_DIR := build/asan
TSAN_DIR := build/tsan
REL_DIR  := build/release
FUZZ_DIR := build/fuzz
BENCH_DIR := build/bench
RELC_DIR := build/release-check
PKG_DIR := build/package

.PHONY: all deps build package check-includes test test-asan test-tsan run fuzz bench format format-check clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(REL_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVANE_TESTS=OFF
	cmake --build $(REL_DIR) -j$(JOBS)

# The Debian package build/package/talvane_<version>_<arch>.deb (CPack DEB,
# dependencies from dpkg-shlibdeps, binaries stripped).
package: deps
	cmake -S . -B $(PKG_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTALVANE_TESTS=OFF
	cmake --build $(PKG_DIR) -j$(JOBS) --target package

$(ASAN_DIR)/.built: FORCE
	cmake -S . -B $(ASAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTALVANE_SANITIZE=address,undefined
	cmake --build $(ASAN_DIR) -j$(JOBS)
	@touch $@

$(TSAN_DIR)/.built: FORCE
	cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTALVANE_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j$(JOBS)
	@touch $@

# The program as it is packaged (Release, -O3): optimised builds warn
# differently, and every ordinary build type must build. The tests are
# compiled in the two sanitizer builds only; compiling them a third time at
# -O3 cost a quarter of the whole run.
$(RELC_DIR)/.built: FORCE
	cmake -S . -B $(RELC_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTALVANE_TESTS=OFF
	cmake --build $(RELC_DIR) -j$(JOBS)
	@touch $@

FORCE:

# Includes point down the layer order of docs/architecture.md and every
# library links what its files include. Runs before the builds (a quarter of a
# second of CPU time).
check-includes:
	scripts/check-includes

# Everything: the include check, both sanitizer builds and a Release build, the
# test services, every test (in the sanitizer builds).
test: check-includes deps $(ASAN_DIR)/.built $(TSAN_DIR)/.built $(RELC_DIR)/.built
	scripts/in-netns scripts/run-tests $(ASAN_DIR) $(TSAN_DIR)

test-asan: check-includes deps $(ASAN_DIR)/.built
	scripts/in-netns scripts/run-tests $(ASAN_DIR)

test-tsan: check-includes deps $(TSAN_DIR)/.built
	scripts/in-netns scripts/run-tests $(TSAN_DIR)

# Starts Talvane: the windows when there is a display, else headless on
# examples/localhost.tvf (this computer). ARGS adds options, e.g.
# ARGS="--for 60".
run: build
	@if [ -x scripts/register-sqlite-dsn ]; then scripts/register-sqlite-dsn; fi
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  exec $(REL_DIR)/src/talvane $(ARGS); \
	else \
	  exec $(REL_DIR)/src/talvane --headless examples/localhost.tvf $(ARGS); \
	fi

fuzz: deps
	CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVANE_FUZZ=ON -DTALVANE_TESTS=OFF
	cmake --build $(FUZZ_DIR) -j$(JOBS)
	scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

bench: deps
	cmake -S . -B $(BENCH_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTALVANE_BENCH=ON -DTALVANE_TESTS=OFF
	cmake --build $(BENCH_DIR) -j$(JOBS)

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h')
format:
	clang-format -i $(FORMAT_FILES)

format-check:
	clang-format --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf build
