#!/usr/bin/env bash
# Configures and builds one flavour:
#   scripts/build.sh [release|asan|tsan] [target ...]
# (default release). With targets, only they and what they need are built
# (`scripts/build.sh release vize`: the daemon alone, no tests or
# benchmarks); without, everything. The build lives in build/<flavour>.
set -euo pipefail
flavour="${1:-release}"
shift || true
top="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$top" -B "$top/build/$flavour" -G Ninja -DVIZE_FLAVOUR="$flavour" >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$top/build/$flavour" "${targets[@]}"
