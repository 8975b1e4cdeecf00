# Front door: `make` builds, `make test` installs what is missing and runs every
# test, `make test-asan` does the same under AddressSanitizer and UBSan.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build test test-asan deps clean fuzz fuzz-smoke

all: build

deps:
	@scripts/deps.sh clang libclang-rt-14-dev

build:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test: deps build
	cd build && ctest --output-on-failure -j $(JOBS)
	$(MAKE) fuzz-smoke

# Every fuzz target for FUZZ_SECONDS each (default 60).
FUZZ_SECONDS ?= 60
fuzz: deps
	scripts/fuzz.sh $(FUZZ_SECONDS)

# A short run of every fuzz target, about half a minute in all.
fuzz-smoke: deps
	scripts/fuzz.sh 4

.PHONY: build-asan
build-asan:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMAVO_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)

test-asan: deps build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build build-asan build-fuzz fuzz-out
