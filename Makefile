# The two commands of the project: `make demo` (the main job) and `make test` (every test).
# Both install what is missing first (as root, on Debian) and build from scratch if needed.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all setup build demo test bench clean

all: build

setup:
	@bash tools/setup-debian.sh

build: setup
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	TESSEL_PACKAGE_DIR=$(abspath $(BUILD))/python/ovra /usr/bin/python3 examples/demo.py

test: build
	ctest --test-dir $(BUILD) --output-on-failure

bench: build
	cmake --build $(BUILD) --target bench
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
