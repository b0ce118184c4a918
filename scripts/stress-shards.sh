#!/usr/bin/env bash
# Runs every unit-test executable of a build in gtest shards, all shards of
# one executable at once, for a number of rounds: a loaded machine, where
# tests that lean on timing or on the order of other processes fail.
#
#   scripts/stress-shards.sh [flavour|build-dir] [rounds] [shards]
#
# A build directory (one holding tests/unit, e.g. a copy of build/asan, so
# that a rebuild does not change the executables under a long run) may be
# given instead of a flavour. Defaults: asan, 10 rounds, 8 shards (so 8 test processes at a time). Each
# round runs the executables one after another, each split into `shards`
# shards started together (GTEST_TOTAL_SHARDS / GTEST_SHARD_INDEX). A round
# passes when every shard of every executable exits 0. Prints one line per
# round and a summary ("rounds passed: 10 of 10"); the output of a failed
# shard is kept under $TMPDIR (its path is printed). Exit status: 0 when
# every round passed. Build first: scripts/build.sh <flavour>.
set -uo pipefail
flavour="${1:-asan}"
rounds="${2:-10}"
shards="${3:-8}"
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build/$flavour"
if [ -d "$flavour/tests/unit" ]; then build="$(cd "$flavour" && pwd)"; fi
mapfile -t executables < <(find "$build/tests/unit" -maxdepth 2 -type f -name '*_test' -perm -u+x | sort)
if [ "${#executables[@]}" -eq 0 ]; then
  echo "no unit-test executables under $build/tests/unit (build them first)" >&2
  exit 2
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
logs="$(mktemp -d "${TMPDIR:-/tmp}/stress-shards.XXXXXX")"
passed=0
for ((round = 1; round <= rounds; round++)); do
  started=$SECONDS
  failed=()
  for exe in "${executables[@]}"; do
    name="$(basename "$exe")"
    pids=()
    for ((shard = 0; shard < shards; shard++)); do
      log="$logs/round$round.$name.$shard.log"
      (cd "$(dirname "$exe")" && GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard "$exe" --gtest_brief=1 >"$log" 2>&1) &
      pids+=($!)
    done
    for ((shard = 0; shard < shards; shard++)); do
      if wait "${pids[$shard]}"; then
        rm -f "$logs/round$round.$name.$shard.log"
      else
        failed+=("$name.$shard")
      fi
    done
  done
  if [ "${#failed[@]}" -eq 0 ]; then
    passed=$((passed + 1))
    echo "round $round: passed ($((SECONDS - started)) s)"
  else
    echo "round $round: FAILED ${failed[*]} ($((SECONDS - started)) s; logs in $logs)"
  fi
done
echo "rounds passed: $passed of $rounds ($flavour, ${#executables[@]} executables, $shards shards at once)"
[ "$passed" -eq "$rounds" ] && rmdir "$logs" 2>/dev/null
[ "$passed" -eq "$rounds" ]
