# The two README commands are `make run` and `make test`; the rest serve them.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BENCH ?=
FUZZ_SECONDS ?= 60
ARGS ?=

.PHONY: all build run run-api test test-tsan bench fuzz format format-check deps clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOLVAN_TESTS=OFF \
		-DMOLVAN_BIN_DIR=$(CURDIR)/build/bin \
		-DMOLVAN_VERSION="$$(git describe --tags --always --dirty 2>/dev/null)" \
		-DMOLVAN_BUILD_TIME="$$(date -u +%Y-%m-%dT%H:%M:%SZ)" >/dev/null
	@cmake --build build/release -j $(JOBS)

run: build
	@scripts/run molvan $(ARGS)

run-api: build
	@scripts/run api $(ARGS)

test: deps
	@scripts/test

test-tsan: deps
	@scripts/test --tsan

bench: deps
	@scripts/install-deps --bench
	@bench/run $(BENCH)

fuzz: deps
	@scripts/fuzz $(FUZZ_SECONDS)

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

format-check:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build
