# Front door: `make` builds the two programs, `make test` installs what is
# missing and builds and runs every test, `make test-asan` does the same under
# AddressSanitizer and UBSan. `make run`, `make install` and `make deb` build
# only the programs.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all programs build test test-asan deps clean fuzz fuzz-smoke

all: programs

deps:
	@scripts/deps.sh clang libclang-rt-14-dev

# rozediz and mavoctl alone. A build folder made here leaves the tests and
# benchmarks out, so GoogleTest is not needed; one made by `make build` keeps
# them (and only the two programs are built here).
programs:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
		$(if $(wildcard build/CMakeCache.txt),,-DMAVO_TESTS=OFF -DMAVO_BENCH=OFF) $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target rozediz mavoctl

build:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAVO_TESTS=ON -DMAVO_BENCH=ON \
		$(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test: deps ui-test-deps build
	cd build && ctest --output-on-failure -j $(JOBS)
	$(MAKE) fuzz-smoke

# The browser test's Node packages, exactly as package-lock.json pins them
# (puppeteer-core: no browser is downloaded, Debian's chromium is driven).
UI_TEST_DIR = tests/e2e/ui
.PHONY: ui-test-deps
ui-test-deps: deps
	@if [ ! -d $(UI_TEST_DIR)/node_modules ] || \
	    [ $(UI_TEST_DIR)/package-lock.json -nt $(UI_TEST_DIR)/node_modules/.package-lock.json ]; then \
		cd $(UI_TEST_DIR) && npm ci --no-audit --no-fund; \
	fi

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

test-asan: deps ui-test-deps build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build build-asan build-fuzz build-deb fuzz-out

# `make run`: the server in console mode on a demo setup under demo/ (a bundled
# mail server on loopback, two server entries and a few filters); it prints
# client commands to try. Ctrl-C ends it.
.PHONY: run install uninstall deb deb-check
run: programs
	scripts/make_run.sh

# Every file under PREFIX (DESTDIR for staging): the programs into bin, the man
# pages, the bash completion, README.md, and the systemd user unit (the server
# runs as the user whose settings it reads) into PREFIX/lib/systemd/user,
# pointed at the installed server.
PREFIX ?= /usr/local
install_vars = PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" $(if $(BINDIR),BINDIR="$(BINDIR)") \
	$(if $(UNITDIR),UNITDIR="$(UNITDIR)")
install: programs
	$(install_vars) scripts/install.sh build
uninstall:
	$(install_vars) scripts/install.sh --uninstall build

# `make deb`: build-deb/mavo_VERSION_ARCH.deb, built with dpkg-deb from a
# Release build of its own. `make deb-check` also runs lintian on it, then
# installs it with dpkg -i, tries what it installed and removes it (as root).
deb:
	@scripts/deps.sh dpkg-dev
	scripts/make_deb.sh
deb-check: deb
	@scripts/deps.sh lintian
	scripts/check_deb.sh

# `make bench`: a Release build of its own, the peers it compares with (socat,
# haproxy, iperf3, Dovecot, Postfix's smtp-source and smtp-sink), then one
# table of every figure; a full run is appended to bench/RESULTS.md.
# QUICK=1 takes about a minute and records nothing.
BENCH_BUILD ?= build-bench
.PHONY: bench
bench:
	@scripts/deps.sh $$(grep -v '^#' scripts/bench-packages.txt)
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAVO_TESTS=OFF -DMAVO_BENCH=ON \
		$(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	python3 bench/run.py --build-dir $(BENCH_BUILD) $(if $(QUICK),--quick)
