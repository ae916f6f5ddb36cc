#!/usr/bin/env bash
# The table of README.md: this tree's build and a baseline's, side by side in
# one run. Usage: run.sh BUILD_DIR BASELINE_CHECKOUT (its build in build/).
# The baseline binary is compiled from this directory's source against the
# baseline's headers and libraries; a run past 60 s is reported as such.
set -euo pipefail
build=$(realpath "$1")
base=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
cmake --build "$build" --target nested_lookbacks_bench -j3 >/dev/null
after="$build/bench/nested_lookbacks/nested_lookbacks_bench"
before="$build/bench/nested_lookbacks/nested_lookbacks_bench_baseline"
includes=""
for d in language/src language/include base/include peg/include cedar/include rhai/include; do
  includes+=" -I$base/$d"
done
# shellcheck disable=SC2086
c++ -DFMT_SHARED $includes -O3 -DNDEBUG -std=c++23 -pthread "$here/nested_lookbacks_bench.cc" -o "$before" \
  "$base/build/language/libkestrum.a" "$base/build/peg/libpeg.a" "$base/build/cedar/libcedar.a" \
  -lre2 -licui18n "$base/build/rhai/librhai.a" "$base/build/base/libbase.a" -lfmt -licuuc -licudata
limit=${LIMIT:-60}
run() {  # binary condition events principals
  timeout "$limit" "$1" "$2" "$3" "$4" "${RUNS:-3}" 2>&1 || echo "no answer in $limit s"
}
compare() {  # condition events principals
  echo "condition $1, $2 events, $3 principals"
  echo "  before: $(run "$before" "$1" "$2" "$3")"
  echo "  after:  $(run "$after" "$1" "$2" "$3")"
}
if [ -z "${NEW_ROWS_ONLY:-}" ]; then
for principals in 1 16; do
  for condition in 0 1 2 3; do
    for events in 1000 8000; do
      compare $condition $events $principals
    done
  done
done
# Live requests from many principals: each keeps slots of its own.
for condition in 0 1 2 3; do
  compare $condition 10000 1000
done
fi
# The rows of issue 37 (conditions 5-12): keyed by the decided request's
# input and resource, comparisons reading it alone, one step back in time,
# a schema without pins.
for condition in 5 6 7 8 9; do
  for events in 1000 8000 64000; do
    compare $condition $events 1
  done
  compare $condition 8000 16
done
compare 10 3000 1
compare 10 8000 1
compare 11 8000 5
compare 12 8000 1
compare 12 64000 1
# A chain of 70 `&&`, past the summaries' depth (condition 13).
for events in 1000 8000 64000; do
  compare 13 $events 1
done
echo "move example, 100000 events"
echo "  before: $(timeout 60 "$before" 4 100000 1 1 2>&1 || echo "no answer in 60 s")"
echo "  after:  $(timeout 60 "$after" 4 100000 1 1 2>&1 || echo "no answer in 60 s")"
