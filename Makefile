# Thin wrapper over CMake + Ninja so a fresh clone needs only `make run` or `make test`.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: all setup build run test test-unit test-sanitize bench clean

all: build

setup:
	@bash scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/wrenlet $(ARGS)

# Every suite: unit tests, the built program over HTTP, the Python and interop suites; then the
# unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test: build
	cd $(BUILD) && ctest --output-on-failure -j 1
	@$(MAKE) --no-print-directory test-sanitize

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -L unit

test-sanitize: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWRENLET_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -L unit

bench: build
	@cmake --build $(BUILD) --target benchmarks
	@echo "benchmarks built in $(BUILD)/bench; see bench/README.md"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
