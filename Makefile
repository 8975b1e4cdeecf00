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

# `make run`: the server in console mode on a demo setup under demo/ (a bundled
# mail server on loopback, two server entries and a few filters); it prints
# client commands to try. Ctrl-C ends it.
.PHONY: run install
run: build
	scripts/make_run.sh

# Both programs into $(PREFIX)/bin and the unit (a systemd user unit: the
# server runs as the user whose settings it reads) into $(UNITDIR), pointed at
# the installed server.
PREFIX ?= /usr/local
BINDIR ?= $(PREFIX)/bin
UNITDIR ?= /etc/systemd/user
install: build
	install -d $(DESTDIR)$(BINDIR) $(DESTDIR)$(UNITDIR)
	install -m 0755 build/rozediz build/mavoctl $(DESTDIR)$(BINDIR)/
	sed 's|^ExecStart=[^ ]*rozediz|ExecStart=$(BINDIR)/rozediz|' packaging/rozediz.service \
		> $(DESTDIR)$(UNITDIR)/rozediz.service
	chmod 0644 $(DESTDIR)$(UNITDIR)/rozediz.service

# `make bench`: a Release build of its own, the peers it compares with (socat,
# haproxy, iperf3, Dovecot, Postfix's smtp-source and smtp-sink), then one
# table of every figure; a full run is appended to bench/RESULTS.md.
# QUICK=1 takes about a minute and records nothing.
BENCH_BUILD ?= build-bench
.PHONY: bench
bench:
	@scripts/deps.sh $$(grep -v '^#' scripts/bench-packages.txt)
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAVO_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	python3 bench/run.py --build-dir $(BENCH_BUILD) $(if $(QUICK),--quick)
