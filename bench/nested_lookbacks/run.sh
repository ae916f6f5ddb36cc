#!/usr/bin/env bash
# The tables of README.md: this tree's build and a baseline's, side by side in
# one run, printed as markdown rows. Usage: run.sh BUILD_DIR BASELINE_CHECKOUT
# (its build in build/). The baseline binary is compiled from this directory's
# source against the baseline's headers and libraries.
#
# LIMIT: seconds before a run is cut off (60). RUNS: runs per row, the best
# kept (3). SECTIONS: which tables, any of "plain issue live modes chain open
# move memory" (all of them; about 11 minutes with LIMIT=30 RUNS=1 when neither
# build has an answer on the moving time points at 64,000 events).
#
# A trace is the prefix of every longer trace of its row, so once a binary had
# no answer on one, the longer ones are not run and have none either.
set -euo pipefail
build=$(realpath "$1")
base=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
limit=${LIMIT:-60}
sections=${SECTIONS:-plain issue live modes chain open move memory}
want() { [[ " $sections " == *" $1 "* ]]; }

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

revision() { echo "$(git -C "$1" rev-parse --short HEAD)$(git -C "$1" diff --quiet HEAD -- :/language :/base :/peg :/cedar :/rhai || echo " with changes")"; }
echo "before: $base at $(revision "$base"); after: $build, built from $(revision "$here")"

# 1234567 -> 1,234,567
grouped() { sed -E ':a;s/^([0-9]+)([0-9]{3})/\1,\2/;ta' <<<"$1"; }
# Microseconds as the tables give them: three figures at most below 1,000.
us() { grouped "$(awk -v x="$1" 'BEGIN { if (x >= 100) printf "%.0f", x; else if (x >= 10) printf "%.1f", x; else printf "%.2f", x }')"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { r = a / b; if (r >= 10) printf "%.0f", r; else if (r >= 0.995) printf "%.1f", r; else printf "%.2g", r }'; }

# The decisions' count and digest: the same answers give the same.
answers() { sed -E 's/.* us\/event +(.*digest [0-9a-f]+).*/\1/' <<<"$1"; }

declare -A cut    # binary and row -> the events at which it had no answer
declare -A first  # row and principals -> after's us per event at 1,000 events
# measure BINARY CONDITION EVENTS PRINCIPALS TIME: sets out to the binary's
# line, to empty when it had no answer in time, or to "failed: " and what it
# said.
measure() {
  local key="$1 $2 $4 $5" status=0
  out=""
  if [ -n "${cut[$key]:-}" ] && [ "$3" -gt "${cut[$key]}" ]; then return; fi
  out=$(timeout "$limit" "$1" "$2" "$3" "$4" "${RUNS:-3}" "$5" 2>&1) || status=$?
  if [ "$status" = 124 ]; then
    out=""
    cut[$key]=$3
  elif [ "$status" != 0 ]; then
    out="failed: $(head -1 <<<"$out") (exit $status)"
  fi
}
# A cell: the figure, or why there is none.
cell() {
  if [ -z "$1" ]; then echo "no answer in $limit s"; elif [[ "$1" == failed:* ]]; then echo "$1"; else us "${1%% us/event*}"; fi
}
answered() { [ -n "$1" ] && [[ "$1" != failed:* ]]; }
# row LABEL CONDITION EVENTS PRINCIPALS TIME: one markdown row, LABEL its
# first cells.
row() {
  local label=$1 condition=$2 events=$3 principals=$4 time=$5
  local b a b_us a_us cells
  measure "$before" "$condition" "$events" "$principals" "$time"; b=$out
  measure "$after" "$condition" "$events" "$principals" "$time"; a=$out
  b_us=${b%% us/event*}
  a_us=${a%% us/event*}
  cells="| $label | $(cell "$b") | $(cell "$a")"
  if answered "$b" && answered "$a"; then
    cells+=" | $(ratio "$a_us" "$b_us")"
    [ "$(answers "$b")" = "$(answers "$a")" ] || cells+=" (decisions differ)"
  else
    cells+=" | "
  fi
  if [ "$events" = 1000 ] && answered "$a"; then first["$condition $principals $time"]=$a_us; fi
  if [ -n "${with_growth:-}" ]; then
    local at_first=${first["$condition $principals $time"]:-}
    if [ "$events" != 1000 ] && answered "$a" && [ -n "$at_first" ]; then cells+=" | $(ratio "$a_us" "$at_first")"; else cells+=" | "; fi
  fi
  echo "$cells |"
}
header() {
  echo
  echo "$1"
  echo
  echo "$2"
  echo "$(sed -E 's/[^|]+/---/g' <<<"$2")"
}

if want plain; then
  with_growth=""
  header "Conditions 0-3 (best of ${RUNS:-3}, us per event):" \
    "| condition | events | principals | before | after | after / before |"
  for principals in 1 16; do
    for condition in 0 1 2 3; do
      for events in 1000 8000; do
        row "$condition | $(grouped $events) | $principals" $condition $events $principals own
      done
    done
  done
  # Live requests from many principals: each keeps slots of its own.
  for condition in 0 1 2 3; do
    row "$condition | 10,000 | 1,000" $condition 10000 1000 own
  done
fi

if want issue; then
  with_growth=1
  header "The rows of issue 37 (best of ${RUNS:-3}, us per event; growth: after at these events / after at 1,000):" \
    "| condition | events | principals | before | after | after / before | growth |"
  for condition in 5 6 7 8 9 10 11 12; do
    # Condition 12 takes a new principal at every event.
    for principals in $([ $condition = 12 ] && echo 1 || echo 1 16); do
      for events in 1000 8000 64000; do
        row "$condition | $(grouped $events) | $([ $condition = 12 ] && echo "each event" || echo $principals)" \
          $condition $events $principals own
      done
    done
  done
  row "10 | 3,000 | 1" 10 3000 1 own
  row "11 | 8,000 | 5" 11 8000 5 own
fi

if want live; then
  cmake --build "$build" --target _kestrum_native -j3 >/dev/null
  echo
  python3 "$here/live.py" --limit "$limit" before="$base/build" after="$build"
fi

if want modes; then
  with_growth=1
  header "Time points that move (one principal, best of ${RUNS:-3}, us per event; growth as above):" \
    "| condition | time | events | before | after | after / before | growth |"
  # Conditions 0-3 under time moving on, a few rows only.
  for condition in 0 1 2 3; do
    row "$condition | advance | 8,000" $condition 8000 1 advance
  done
  for condition in 5 6 10 12; do
    for time in advance back jitter; do
      for events in 1000 8000 64000; do
        row "$condition | $time | $(grouped $events)" $condition $events 1 $time
      done
    done
  done
fi

if want chain; then
  with_growth=1
  header "A chain of 70 \`&&\`, past the summaries' depth (condition 13):" \
    "| condition | events | principals | before | after | after / before | growth |"
  for events in 1000 8000 64000; do
    row "13 | $(grouped $events) | 1" 13 $events 1 own
  done
fi

if want open; then
  with_growth=1
  header "Forms still not incremental (conditions 14 and 15, one principal, us per event; growth as above):" \
    "| condition | time | events | before | after | after / before | growth |"
  for condition in 14 15; do
    for time in own advance; do
      for events in 1000 8000 64000; do
        row "$condition | $time | $(grouped $events)" $condition $events 1 $time
      done
    done
  done
fi

if want memory; then
  cmake --build "$build" --target _kestrum_native -j3 >/dev/null
  echo
  python3 "$here/../history/module_memory.py" before="$base/build" after="$build"
fi

if want move; then
  with_growth=""
  header "The \`move\` example (condition 4: true, as no \`move\` happens):" \
    "| condition | events | principals | before | after | after / before |"
  row "4 | 100,000 | 1" 4 100000 1 own
fi
