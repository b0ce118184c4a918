#!/usr/bin/env bash
# Installs what the daemon's load script (bench/daemon/load.sh) needs besides
# the build: wrk for the load and nginx as the yardstick. Not needed for the
# tests. Idempotent.
set -euo pipefail
"$(dirname "$0")/install-deps.sh"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
for p in wrk nginx; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || $SUDO apt-get install -y --no-install-recommends "$p"
done
