# The two set-up commands: `make` builds build/ovk, `make check` runs every test.
JOBS ?= $(shell nproc)
GENERATOR = $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

# On a fresh machine both install what is missing first (tools/install-deps.sh).
.PHONY: all deps check check-asan bench clean

all: deps build/CMakeCache.txt
	cmake --build build -j $(JOBS)

deps:
	@./tools/install-deps.sh

build/CMakeCache.txt: | deps
	cmake -S . -B build $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

check: all
	ctest --test-dir build --output-on-failure -j $(JOBS)

build-asan/CMakeCache.txt: | deps
	cmake -S . -B build-asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DOVK_SANITIZE=ON

check-asan: deps build-asan/CMakeCache.txt
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

bench: build/CMakeCache.txt
	cmake --build build -j $(JOBS) --target bench

clean:
	rm -rf build build-asan
