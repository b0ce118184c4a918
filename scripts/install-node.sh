#!/usr/bin/env bash
# Installs Node.js and npm from Debian's packages when either is missing; the
# interoperability agents (the ACP SDK's example agent, the Codex CLI) run on
# them. Idempotent.
set -euo pipefail
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -y
$SUDO apt-get install -y --no-install-recommends nodejs npm || $SUDO apt-get install -y --no-install-recommends nodejs
