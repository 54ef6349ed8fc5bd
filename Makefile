# The two README commands are `make run` and `make test`; the rest serve them.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BENCH ?=
FUZZ_SECONDS ?= 60
ARGS ?=

.PHONY: all build run run-api test test-tsan bench fuzz format format-check deps clean

all: build

# Each target installs only what it needs (scripts/install-deps does nothing
# when all of it is present).
deps:
	@scripts/install-deps build

# The version label and the build time (the commit's) only change with the
# commit (or a dirty tree): a second `make build` with nothing changed
# compiles and links nothing.
build: deps
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOLVAN_TESTS=OFF \
		-DMOLVAN_BIN_DIR=$(CURDIR)/build/bin \
		-DMOLVAN_VERSION="$$(git describe --tags --always --dirty 2>/dev/null)" \
		-DMOLVAN_BUILD_TIME="$$(TZ=UTC git log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ 2>/dev/null)" >/dev/null
	@cmake --build build/release -j $(JOBS)

run: build
	@scripts/run molvan $(ARGS)

run-api: build
	@scripts/run api $(ARGS)

test:
	@scripts/install-deps test
	@scripts/test

test-tsan:
	@scripts/install-deps test
	@scripts/test --tsan

bench:
	@scripts/install-deps bench
	@bench/run $(BENCH)

fuzz:
	@scripts/install-deps fuzz
	@scripts/fuzz $(FUZZ_SECONDS)

format:
	@scripts/install-deps format
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

# Its own target and CI step: a formatter's opinion never stops a build or a test run.
format-check:
	@scripts/install-deps format
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build
