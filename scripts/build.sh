#!/usr/bin/env bash
# Configures and builds one flavour: scripts/build.sh [release|asan] (default release).
# The build lives in build/<flavour>.
set -euo pipefail
flavour="${1:-release}"
top="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$top" -B "$top/build/$flavour" -G Ninja -DVIZE_FLAVOUR="$flavour" >/dev/null
cmake --build "$top/build/$flavour"
