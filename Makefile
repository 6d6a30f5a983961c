# The two set-up commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
# Release here is -O2 without debug information (see CMakeLists.txt): a cold build
# costs about a third less. `make test BUILD_TYPE=RelWithDebInfo` keeps the symbols.
BUILD_TYPE ?= Release
# The compiler of the build folder. clang 14 builds the station and its tests in
# about two thirds of the CPU time GCC 12 takes (a cold build on two cores: 52
# CPU-minutes against 71, measured side by side), with precompiled headers that
# pay with clang only. GCC stays one variable away, best in a folder of its own:
# `make test CXX_COMPILER=g++ BUILD_DIR=build-gcc`. The sanitizer builds keep the
# system's compiler (GCC).
CXX_COMPILER ?= clang++-14
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_DIR ?= $(HOME)/.cache/qzv-ccache
# Worktrees and clones share one cache: leave the build folder out of the hash.
export CCACHE_NOHASHDIR := 1

FUZZ_DIR ?= build-fuzz
FUZZ_CI_DIR ?= build-fuzz-ci
FUZZ_SECONDS ?= 600
SANITIZE_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
# A CTest regex: `make sanitize TESTS='^shell_tests_'` runs those entries alone (read
# unexpanded, so that a $ stays).
TESTS ?=

WIN_DIR ?= build-win

.PHONY: deps configure build run test bench fuzz-build fuzz fuzz-ci sanitize sanitize-thread clean \
	windows windows-smoke windows-test windows-e2e windows-ci

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_CXX_COMPILER=$(CXX_COMPILER) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Starts the station from this checkout: pages from web/, config.json and the data
# folder (data/) in the checkout, as a development run.
run: build
	@$(BUILD_DIR)/qzv-server

# The entries labelled waits (the end-to-end and shell shards) spend nearly all
# their time waiting on the servers and windows they start, about 5 CPU-seconds in
# a minute each: they run beside JOBS other entries, not in their place. On two
# cores the suite took 292 s at two entries at a time and 92-128 s so.
test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure \
		-j $${TEST_JOBS:-$$(( $(JOBS) + $$(ctest -N -L '^waits$$' | grep -c 'Test *#') ))}

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

# The fuzz targets: clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build folder of their own; only the targets and
# the libraries they link are built. FUZZ_LEVEL, when given, replaces Release's
# -O2 (QZV_FUZZ_LEVEL in CMakeLists.txt).
fuzz-build: deps
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DQZV_FUZZ=ON -DQZV_BENCH=OFF -DQZV_FUZZ_LEVEL="$(FUZZ_LEVEL)" >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets

# Every target for FUZZ_SECONDS each (10 minutes unless told).
fuzz: fuzz-build
	@scripts/run-fuzz $(FUZZ_SECONDS) $(FUZZ_DIR)

# The bounded run of CI: every target for 40 s, three at a time (fifteen targets
# in five rounds, under four minutes after the build). Its targets are built
# unoptimised in a folder of their own: on a cold machine that build costs 19
# CPU-minutes instead of 47 at -O2, while a 40-s run is a regression check of the
# seeds and earlier findings with a short search after it, for which a fifth of
# the inputs per second is enough. The long runs of `make fuzz` keep -O2.
fuzz-ci:
	@$(MAKE) --no-print-directory fuzz-build FUZZ_DIR=$(FUZZ_CI_DIR) FUZZ_LEVEL=-O0
	@FUZZ_PARALLEL=$${FUZZ_PARALLEL:-3} scripts/run-fuzz 40 $(FUZZ_CI_DIR)

# The whole project with AddressSanitizer and UndefinedBehaviorSanitizer in a
# folder of its own, then the CTest suite there (scripts/sanitize): fails when a
# test fails or any process, the servers and shells the tests start included,
# wrote a sanitizer report. SANITIZE_LEVEL replaces the optimisation and debug
# flags (QZV_ASAN_LEVEL in CMakeLists.txt).
sanitize: deps
	@cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZV_ASAN=ON -DQZV_BENCH=OFF \
		$(if $(SANITIZE_LEVEL),-DQZV_ASAN_LEVEL="$(SANITIZE_LEVEL)") >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@JOBS=$(JOBS) scripts/sanitize $(SANITIZE_DIR) '$(value TESTS)'

# The same with ThreadSanitizer over the concurrency tests: only their test
# programs are built (the target concurrency_tests). TSAN_LEVEL replaces the
# optimisation and debug flags (QZV_TSAN_LEVEL in CMakeLists.txt).
sanitize-thread: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZV_TSAN=ON -DQZV_BENCH=OFF \
		$(if $(TSAN_LEVEL),-DQZV_TSAN_LEVEL="$(TSAN_LEVEL)") >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target concurrency_tests
	@JOBS=$(JOBS) scripts/sanitize $(TSAN_DIR) '$(value TESTS)' -L concurrency

# The Windows build (README, Windows): the libraries cross-built once from
# Debian's source packages into ~/.cache/qzv-win/ (scripts/win-deps, reused while
# they match), then qzv-server.exe with MinGW-w64 into build-win/, laid out as
# the installed station. Its own flags: the Linux build folders are not touched.
# WIN_LEVEL, when given, replaces Release's -O2 (QZV_WIN_LEVEL in CMakeLists.txt).
windows:
	@scripts/install-deps windows
	@JOBS=$(JOBS) scripts/win-deps
	@cmake -S . -B $(WIN_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake \
		-DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQZV_WIN_LEVEL="$(WIN_LEVEL)" >/dev/null
	@cmake --build $(WIN_DIR) -j $(JOBS) --target qzv-server shell_portable

# qzv-server.exe under Wine with a fresh prefix in build-win/, checked from this
# side as a user would (scripts/windows-smoke).
windows-smoke: windows
	@scripts/windows-smoke $(WIN_DIR) $(BUILD_DIR)

# The test programs of the Windows build (cmake/qzv_windows_tests.cmake) run by
# CTest under Wine with a fresh prefix in build-win/ (scripts/windows-test);
# TESTS narrows the run to a CTest regex.
windows-test: windows
	@cmake --build $(WIN_DIR) -j $(JOBS) --target windows_tests
	@scripts/windows-test $(WIN_DIR) $(JOBS) $(if $(value TESTS),-R '$(value TESTS)')
	@$(if $(value TESTS),,$(MAKE) --no-print-directory windows-e2e)

# The end-to-end tests of the Linux build (e2e_tests) against the Windows
# build's servers under Wine, with a fresh prefix in build-win/ (scripts/windows-e2e);
# E2E_FILTER narrows the run to a GoogleTest filter, E2E_SHARDS sets how many
# shards run side by side. make windows-test runs it after CTest unless TESTS is
# given.
E2E_SHARDS ?= 4
windows-e2e: windows configure
	@cmake --build $(WIN_DIR) -j $(JOBS) --target qzv-server-test fake_ai_tool
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target e2e_tests
	@scripts/windows-e2e $(WIN_DIR) $(BUILD_DIR) $(E2E_SHARDS) '$(value E2E_FILTER)'

# CI's part of the Windows build, the one that catches what Linux cannot (README,
# Windows): every server library and the server cross-compiled, the platform
# layer's tests and the tests of what only Windows does under Wine, then the
# smoke run. It builds in a folder of its own, at -O2 unless WIN_CI_LEVEL says
# otherwise (the same objects as build-win/, so a warm ccache serves both).
# WIN_CI_LEVEL=-O0 compiles in about three quarters of -O2's CPU time, but GNU
# ld's link of the unoptimised qzv-server.exe had not ended after 5.7 minutes at
# 3.5 GB (README, Windows), so it is not the default. .ci/run runs it after make
# test and make fuzz-ci (QZV_CI_WINDOWS=0 leaves it out); the other test
# programs stay with make windows-test.
WIN_CI_DIR ?= build-win-ci
WIN_CI_LEVEL ?=
WIN_CI_TESTS := platform_tests win_platform_tests win_app_tests
windows-ci:
	@$(MAKE) --no-print-directory windows WIN_DIR=$(WIN_CI_DIR) WIN_LEVEL="$(WIN_CI_LEVEL)"
	@cmake --build $(WIN_CI_DIR) -j $(JOBS) --target $(WIN_CI_TESTS)
	@scripts/windows-test $(WIN_CI_DIR) $(JOBS) -R '^($(subst $(eval) ,|,$(WIN_CI_TESTS) asio_thread_class wine_crash_exit))$$'
	@scripts/windows-smoke $(WIN_CI_DIR) $(BUILD_DIR)

clean:
	@rm -rf $(BUILD_DIR) $(FUZZ_DIR) $(FUZZ_CI_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(WIN_DIR) $(WIN_CI_DIR)
