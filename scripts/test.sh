#!/usr/bin/env bash
# Builds one flavour (default asan) and runs every test: the unit tests through
# CTest and the end-to-end tests against the built binary. Each phase mark
# gives the seconds since the start and the CPU (user, system) of what has
# ended so far, so a slow CI run shows where its time went.
set -euo pipefail
flavour="${1:-asan}"
top="$(cd "$(dirname "$0")/.." && pwd)"
source "$top/scripts/phase.sh"

phase "build $flavour"
"$top/scripts/build.sh" "$flavour"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
phase "unit tests"
ctest --test-dir "$top/build/$flavour" --output-on-failure -j "$(nproc)"
# A short fuzzing smoke run over the readers of outside input.
phase "fuzz smoke"
(cd "$top/build/$flavour" && ./tests/fuzz/vize_fuzz --seconds "${VIZE_FUZZ_SECONDS:-10}")
if compgen -G "$top/tests/e2e/test_*.py" >/dev/null; then
  phase "end-to-end tests"
  # Each test has its own deadline (tests/e2e/conftest.py); this bounds the rest.
  # -rs: a skipped test (an interoperability test without its agent, say)
  # says why in the output.
  VIZE_BIN="$top/build/$flavour/src/server/vize" timeout -k 10 1800 /usr/bin/python3 -m pytest -q -rs --durations=10 "$top/tests/e2e"
fi
phase "done"
