# make test   installs what is missing, builds with sanitizers, runs every test
# make tsan   the master's, worker's, tunnel's, forwarder's and driver v1's tests under ThreadSanitizer
#             (TSAN_TESTS=driver_v1_test: only those; what CI runs)
# make build  release build of the executable and the simulated cluster and platform
# make bench  builds and runs the benchmarks (release)
# make demo   builds what the demo runs, then runs it
# make fuzz   builds the fuzzers and runs each for FUZZ_SECONDS (FUZZ=name runs one)
SHELL := /bin/bash
ROOT := $(abspath .)
JOBS ?= $(shell nproc)
# Most tests spend their time waiting (on timers, peers and child
# processes), so more of them run at once than there are cores.
TEST_JOBS ?= $(shell n=$$(( $(JOBS) * 2 )); [ $$n -lt 8 ] && n=8; echo $$n)
export CCACHE_BASEDIR := $(ROOT)
export CCACHE_DIR ?= $(HOME)/.cache/ccache
# Debug info names the build folder only relative to the root
# (-ffile-prefix-map), so the folder need not be hashed: a clone elsewhere
# then hits what this one compiled.
export CCACHE_NOHASHDIR := true

DEBUG_DIR := build/debug
RELEASE_DIR := build/release
TSAN_DIR := build/tsan
# The test programs that run under ThreadSanitizer: the components with the
# most threads sharing state (registries, loops, servers, task runs, the
# tunnel's sessions and bridges), and the driver whose cursor is closed
# from any task. The commands' tests (app_test) run with
# TSAN_TESTS=app_test; docs/testing.md says what they still report.
TSAN_TESTS ?= master_test worker_test tunnel_test fakeforwarder_test driver_v1_test
# Their CTest shards, "<program>.<n>".
empty :=
space := $(empty) $(empty)
TSAN_REGEX := ^($(subst $(space),|,$(strip $(TSAN_TESTS))))\.
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ ?=

.PHONY: setup test tsan build bench demo fuzz clean

setup:
	@bash scripts/setup

# Line tables are all a sanitizer's report needs; full debug info makes
# every object larger and every compile and link slower.
$(DEBUG_DIR)/build.ninja: | setup
	cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANESYNC_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
	  -DCORVANESYNC_WERROR=ON

# ThreadSanitizer excludes the address sanitizer; line tables again.
$(TSAN_DIR)/build.ninja: | setup
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANESYNC_SANITIZE=OFF -DCORVANESYNC_TSAN=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG=-g1

$(RELEASE_DIR)/build.ninja: | setup
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANESYNC_TESTS=OFF -DCORVANESYNC_BENCH=ON

test: setup $(DEBUG_DIR)/build.ninja
	cmake --build $(DEBUG_DIR) -j $(JOBS)
	cd $(DEBUG_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure --no-tests=error -j $(TEST_JOBS) --timeout 300

# halt_on_error: a race fails its test program, as an ASan report does.
# test/tsan.supp: the system's gRPC, Abseil and OpenSSL are not
# instrumented; it says what of theirs is not reported, and why. The
# programs of this build carry the same options for the child processes
# the tests start with an emptied environment (cmake/tsan_options.cpp).
tsan: setup $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TESTS)
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(ROOT)/test/tsan.supp \
	  ctest --output-on-failure --no-tests=error -j $(TEST_JOBS) --timeout 300 -R '$(TSAN_REGEX)'

# What the demo and the README's quick start run: the benchmarks, a third
# of the release tree's build steps, are left to `make bench`.
PROGRAMS := corvanesync-migration fakecluster_server fakeplatform_server

build: setup $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target $(PROGRAMS)

# Repetitions in random order, so that a slow phase of a shared machine
# spreads over every benchmark instead of hitting one; medians are printed.
BENCH_FLAGS ?= --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_display_aggregates_only=true --benchmark_min_time=0.2

bench: setup $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	@for b in $(RELEASE_DIR)/bin/*_bench; do echo "== $$b"; $$b $(BENCH_FLAGS); done

# Coverage-guided and sanitized, optimized a little: a fuzzer's speed is
# its reach. New inputs go to $(FUZZ_DIR)/corpus/NAME, faults' inputs to
# $(FUZZ_DIR)/findings (README.md: how one joins the corpus). Standard
# output is closed: some decoders print a line for each odd value they
# meet, which would flood the terminal and slow the run; the fuzzer and
# the sanitizers report on standard error.
$(FUZZ_DIR)/build.ninja: | setup
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANESYNC_SANITIZE=ON -DCORVANESYNC_FUZZ=ON \
	  "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1"

fuzz: setup $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(if $(FUZZ),$(FUZZ)_fuzz,fuzzers)
	@mkdir -p $(FUZZ_DIR)/findings
	@for f in $(if $(FUZZ),$(FUZZ_DIR)/bin/$(FUZZ)_fuzz,$(FUZZ_DIR)/bin/*_fuzz); do \
	  name=$$(basename $$f _fuzz); mkdir -p $(FUZZ_DIR)/corpus/$$name; echo "== $$name"; \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $$f -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1 \
	    -artifact_prefix=$(FUZZ_DIR)/findings/$$name- $(FUZZ_DIR)/corpus/$$name fuzz/corpus/$$name || exit 1; \
	done

demo: build
	bash scripts/demo

clean:
	rm -rf build
