# The two commands of the README and the developer's other targets. Each
# does its own set-up.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test sanitize check deb demo demo-wayland clean

all: build

deps:
	@bash scripts/install-deps

# This build holds the code to -Werror (a plain CMake configure does not):
# a build directory configured without it, by hand or before, is configured
# again.
build: deps
	@if [ ! -f $(BUILD)/build.ninja ] || \
	    ! grep -qx 'DARV_WERROR:BOOL=ON' $(BUILD)/CMakeCache.txt; then \
	  echo cmake -S . -B $(BUILD) -G Ninja -DDARV_WERROR=ON $(CMAKE_FLAGS); \
	  cmake -S . -B $(BUILD) -G Ninja -DDARV_WERROR=ON $(CMAKE_FLAGS); \
	fi
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Sanitizer builds (ASan+UBSan with clang, TSan) and the fuzz targets, each
# sanitizer in a build directory of its own; `check` is the tests and these
# together.
sanitize:
	@bash scripts/install-deps --fuzz
	@bash scripts/check asan fuzz tsan

check: test sanitize

# The Debian package darv_<version>_<arch>.deb, in this folder, checked by lintian.
deb:
	@bash scripts/install-deps --deb
	@bash scripts/deb

demo: build
	@bash scripts/demo $(BUILD)/src/darv/darv

# The same under a private headless sway, through the Wayland backend.
demo-wayland: build
	@bash scripts/demo --wayland $(BUILD)/src/darv/darv

clean:
	rm -rf $(BUILD)
