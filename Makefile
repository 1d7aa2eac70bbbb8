# The two commands of the README. Each does its own set-up.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test sanitize check demo clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Sanitizer builds (ASan+UBSan, TSan) and the fuzz targets, each in a build
# directory of its own; `check` is the tests and these together, as in CI.
sanitize:
	@bash scripts/install-deps --fuzz
	@bash scripts/check

check: test sanitize

demo: build
	@bash scripts/demo $(BUILD)/src/darv/darv

clean:
	rm -rf $(BUILD)
