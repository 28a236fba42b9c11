# The front door: `make test` installs what is missing, builds and runs every test.
BUILD_TYPE ?= Release
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
PYTHON     := /usr/bin/python3
JOBS       ?= $(shell nproc)
# Tests spend much of their time waiting on timers and sockets: twice as many
# test processes as cores keep the cores busy.
TEST_JOBS  ?= $(shell echo $$((2 * $(JOBS))))
CMAKE_ARGS ?=
# Where `make serve` listens and writes (override on the command line).
HOST       = 127.0.0.1
PORT       = 8000
OUTPUT     = data

.PHONY: all deps build build-asan build-tsan test test-cpp test-asan test-tsan test-sanitized test-python bench serve clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTROVA_SANITIZE=ON \
	  -DKESTROVA_PYTHON=OFF -DKESTROVA_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# ThreadSanitizer: only the tests of the asynchronous pieces (ctest label "async"),
# and only their executables are built, to keep CI within its time.
build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_TSAN=ON \
	  -DKESTROVA_PYTHON=OFF -DKESTROVA_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) --target async_tests -j $(JOBS)

# The Python tests use a core at most a third of their time (they wait on
# servers, boards and the browser), so they run while the sanitizer builds
# compile and their tests run; each job's output is shown whole when it ends.
# The ports the Python tests hand their servers lie outside the range the
# kernel picks from (testsupport's free_port), so no C++ test's server or
# client can take one meanwhile.
test: test-cpp
	@$(MAKE) --no-print-directory -j2 --output-sync=target test-python test-sanitized

test-sanitized: test-asan
	@$(MAKE) --no-print-directory test-tsan

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(TEST_JOBS)

test-tsan: build-tsan
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir $(TSAN_BUILD) -L async --output-on-failure -j $(TEST_JOBS)

test-python: build
	@bash scripts/run-pytest.sh $(BUILD)

bench: deps
	@bash scripts/install-deps.sh --bench
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)
	@bash bench/run.sh $(BUILD)

# Builds as `make test` does, then runs a server in the foreground until Ctrl+C.
serve: build
	PYTHONPATH=$(BUILD)/python $(PYTHON) scripts/serve.py --host $(HOST) --port $(PORT) --output $(OUTPUT)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
