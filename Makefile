# Postwerft — build, run and test.
#   make run    installs what is missing, builds, runs the service in the foreground
#   make test   installs what is missing, builds, runs every test, then again
#               in a build with AddressSanitizer and UndefinedBehaviorSanitizer
BUILD ?= build
DATA ?= $(CURDIR)/var
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build run test test-fast test-sanitize bench fuzz clean

all: build

deps:
	@scripts/install-deps.sh test

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

run: build
	$(BUILD)/bin/postwerft-service run -data $(DATA)

test: test-fast test-sanitize

# The plain build's tests only (quicker while developing).
test-fast: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)

test-sanitize: deps
	@cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPW_SANITIZE=ON >/dev/null
	@cmake --build $(BUILD)-asan -j$(JOBS)
	ctest --test-dir $(BUILD)-asan --output-on-failure -j$(JOBS)

# Benchmarks and long fuzzing runs live outside the test command.
bench:
	@scripts/install-deps.sh bench
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPW_BUILD_TESTS=OFF -DPW_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j$(JOBS)
	@echo "Benchmarks in $(BUILD)-bench/bench/ (see bench/README.md)"

fuzz:
	@scripts/install-deps.sh fuzz
	@CC=clang-19 CXX=clang++-19 cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPW_BUILD_TESTS=OFF -DPW_FUZZ=ON >/dev/null
	@cmake --build $(BUILD)-fuzz -j$(JOBS)
	@echo "libFuzzer programs in $(BUILD)-fuzz/fuzz/ (seed corpora in fuzz/corpus/)"

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-bench $(BUILD)-fuzz
