#!/usr/bin/env bash
# `make fuzz`: builds the fuzz targets of tests/fuzz with clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer (in build-fuzz/), and runs
# each for FUZZ_SECONDS (default 60) on a copy of its seed corpus with its
# dictionary.  An input that makes a target fail is copied into
# tests/fuzz/regressions/NAME/, where make test replays it from then on;
# the run then ends with status 1.  FUZZ_TARGETS="a b" runs only those;
# FUZZ_BUILD=DIR builds in DIR instead of build-fuzz/.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${FUZZ_BUILD:-$ROOT/build-fuzz}"
FUZZ="$ROOT/tests/fuzz"
SECONDS_EACH="${FUZZ_SECONDS:-60}"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

"$ROOT/scripts/install-deps.sh" clang
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DORV_FUZZ=ON -DSANITIZE=address,undefined -DORV_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target fuzzers

targets="${FUZZ_TARGETS:-$(cd "$FUZZ" && ls fuzz_*.cpp | sed 's/^fuzz_//; s/\.cpp$//' | grep -v '^support$')}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
printf '%-22s %12s %8s  %s\n' target executions corpus result
for name in $targets; do
    corpus="$work/$name"
    mkdir -p "$corpus" "$BUILD/artifacts/$name" "$FUZZ/regressions/$name"
    cp -r "$FUZZ/corpus/$name/." "$corpus/" 2>/dev/null || true
    dict=()
    [[ -f $FUZZ/dict/$name.dict ]] && dict=(-dict="$FUZZ/dict/$name.dict")
    log="$BUILD/artifacts/$name.log"
    status=0
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$BUILD/bin/fuzz_$name" -max_total_time="$SECONDS_EACH" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$name/" "${dict[@]}" "$corpus" >"$log" 2>&1 ||
        status=$?
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    size=$(find "$corpus" -type f | wc -l)
    if ((status == 0)); then
        result="no failure"
    else
        failed=1
        found=0
        for artifact in "$BUILD/artifacts/$name"/*; do
            [[ -f $artifact ]] || continue
            cp "$artifact" "$FUZZ/regressions/$name/"
            found=$((found + 1))
        done
        result="FAILED (exit $status; $found input(s) kept in tests/fuzz/regressions/$name; see $log)"
    fi
    printf '%-22s %12s %8s  %s\n' "$name" "$runs" "$size" "$result"
done
exit $failed
