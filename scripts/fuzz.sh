#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]     (default 60)
# Each run starts from the seed corpus in tests/fuzz/corpus/<name> and keeps
# what it learns in fuzz-out/<name> (git-ignored); a crash fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMAVO_FUZZ=ON -DMAVO_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzzers
status=0
for bin in build-fuzz/fuzz/fuzz_*; do
    name=${bin##*/fuzz_}
    out=fuzz-out/$name
    mkdir -p "$out"
    seeds=tests/fuzz/corpus/$name
    [ -d "$seeds" ] || seeds=
    echo "== $name: ${seconds}s"
    if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
         "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
                -print_final_stats=1 -artifact_prefix="$out/" "$out" $seeds \
                > "$out/log.txt" 2>&1; then
        echo "FAILED: $name (see $out/log.txt)"
        tail -40 "$out/log.txt"
        status=1
    else
        grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|cov: ' "$out/log.txt" | tail -3
    fi
done
exit $status
