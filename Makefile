# The two entry points of the README. Each one installs what it needs first.
PORT ?= 47800
JOBS ?= $(shell nproc)
LOG_DIR ?= $(CURDIR)/build/logs

# ccache hits across clones and build trees (CI builds in a fresh folder each run).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# Precompiled headers are rebuilt per tree; ccache may serve what includes them.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

# clang compiles the sanitized test trees about twice as fast as GCC; every
# tree uses it, so the tests check what `make run` builds.
COMPILERS := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

RELEASE_DIR := build/release
TEST_DIR := build/test
TSAN_DIR := build/tsan
DIGEST := $(CURDIR)/tests/support/failure-digest

.PHONY: all run test bench setup

all: test

setup:
	scripts/setup

run: setup
	cmake -G Ninja $(COMPILERS) -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DQUORVALEN_TESTS=OFF
	cmake --build $(RELEASE_DIR) --target quorvalen-backend
	@echo "Quorvalen backend: ws://127.0.0.1:$(PORT)"
	@if [ -n "$$QUORVALEN_BRIDGE_TOKEN" ]; then \
	    echo "  first frame: {\"type\":\"AUTH\",\"payload\":{\"token\":\"<QUORVALEN_BRIDGE_TOKEN>\"}}"; \
	else \
	    echo "  QUORVALEN_BRIDGE_TOKEN is unset: every loopback client is accepted"; \
	fi
	@echo "  log: $(LOG_DIR)/backend.log; stop with Ctrl+C"
	QUORVALEN_LOG_DIR="$${QUORVALEN_LOG_DIR:-$(LOG_DIR)}" $(RELEASE_DIR)/bin/quorvalen-backend --port $(PORT)

test: setup
	cmake -G Ninja $(COMPILERS) -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DQUORVALEN_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	# On a failure the digest repeats, last, what each failed entry was doing.
	cd $(TEST_DIR) && ctest --output-on-failure --no-tests=error -j $(JOBS) \
	    || { $(DIGEST) Testing/Temporary/LastTest.log; exit 1; }
	# The lock-free publication under ThreadSanitizer: only the concurrency
	# tests and the engine sources they reach are built in this tree.
	cmake -G Ninja $(COMPILERS) -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DQUORVALEN_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS) --target quorvalen_concurrency_tests
	cd $(TSAN_DIR) && ctest --output-on-failure --no-tests=error -j $(JOBS) -L concurrency \
	    || { $(DIGEST) Testing/Temporary/LastTest.log; exit 1; }

bench:
	scripts/setup --bench
	cmake -G Ninja $(COMPILERS) -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DQUORVALEN_TESTS=OFF -DQUORVALEN_BENCHMARKS=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	@for b in $(RELEASE_DIR)/bench/*_bench; do echo "== $$b"; $$b; done
