# The two set-up commands: `make` builds build/ovk (and shows that it runs),
# `make check` runs every test.
JOBS ?= $(shell nproc)
GENERATOR = $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

# On a fresh machine both install what is missing first (tools/install-deps.sh).
.PHONY: all deps fuzz-deps check check-asan bench bench-card fuzz fuzz-build clean

all: deps build/CMakeCache.txt
	cmake --build build -j $(JOBS)
	build/ovk --version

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

# The APDU benchmark with its PC/SC runs, beside the card rig's virtual
# reader (as root, with pcscd and vpcd; tests/support/card-rig says what it
# needs). BENCH_ARGS go to the benchmark, e.g. BENCH_ARGS=--benchmark_repetitions=5.
bench-card: build/CMakeCache.txt
	cmake --build build -j $(JOBS) --target apdu_bench cardglue_bench vpcd_bridge
	tests/support/card-rig --bridge build/tests/card/vpcd_bridge \
	  --card tests/data/card/openpgp-v2.img -- build/bench/apdu_bench $(BENCH_ARGS)
	tests/support/card-rig --bridge build/tests/card/vpcd_bridge \
	  --card tests/data/card/rsa3k-card-a.img -- build/bench/cardglue_bench $(BENCH_ARGS)

# Each harness of tests/fuzz runs FUZZ_SECONDS over a scratch corpus in
# build-fuzz/corpus/<harness>, seeded from its committed inputs; what it
# finds lands in build-fuzz/artifacts/<harness>/, and every harness runs
# even when one has found a fault.
FUZZ_SECONDS ?= 60
FUZZ_HARNESSES := $(patsubst tests/fuzz/%_fuzz.cpp,%,$(wildcard tests/fuzz/*_fuzz.cpp))
# Reports name functions and lines only with a symbolizer; clang 16's
# runtime does not find the versioned one by itself.
fuzz: export ASAN_SYMBOLIZER_PATH = $(shell command -v llvm-symbolizer-16 || command -v llvm-symbolizer)

fuzz-deps:
	@./tools/install-deps.sh fuzz

build-fuzz/CMakeCache.txt: | fuzz-deps
	cmake -S . -B build-fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DOVK_FUZZ=ON

# The harnesses built with clang, without running them (CI builds them so
# that the clang build stays working).
fuzz-build: fuzz-deps build-fuzz/CMakeCache.txt
	cmake --build build-fuzz -j $(JOBS)

fuzz: fuzz-build
	@failed=""; for h in $(FUZZ_HARNESSES); do \
	  mkdir -p build-fuzz/corpus/$$h build-fuzz/artifacts/$$h; \
	  echo "== $$h: $(FUZZ_SECONDS) s"; \
	  build-fuzz/tests/fuzz/$${h}_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/$$h/ \
	    build-fuzz/corpus/$$h tests/fuzz/$$h || failed="$$failed $$h"; \
	done; \
	if [ -n "$$failed" ]; then echo "faults found by:$$failed (inputs in build-fuzz/artifacts/)"; exit 1; fi

clean:
	rm -rf build build-asan build-clang build-fuzz
