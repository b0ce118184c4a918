#!/usr/bin/env bash
# Installs the third-party Codex CLI used by the Codex interoperability tests:
# @openai/codex 0.171.0 from the npm registry, into .cache/codex. The package
# is a Node launcher (bin/codex.js) whose native program comes in a
# platform package (an optional dependency); the install is only accepted
# when that program is there and runs. Node comes from Debian's nodejs
# package. Idempotent: does nothing when the pinned version already runs. A
# failure here only leaves the interoperability tests skipped (they say why).
set -euo pipefail
cd "$(dirname "$0")/.."
version=0.171.0
dest=.cache/codex
launcher="$dest/node_modules/@openai/codex/bin/codex.js"

./scripts/install-node.sh

# True when the launcher runs the native program and it reports the pinned version.
runs() {
  [ -f "$launcher" ] || return 1
  local out
  out="$(node "$launcher" --version 2>&1)" || return 1
  case "$out" in *"$version"*) return 0 ;; *) return 1 ;; esac
}

if runs; then
  exit 0
fi
mkdir -p "$dest"
[ -f "$dest/package.json" ] || echo '{"name":"vize-codex-cli","private":true}' >"$dest/package.json"
# --include=optional: the native program is in the platform's optional dependency.
npm install --prefix "$dest" --no-audit --no-fund --save-exact --include=optional "@openai/codex@$version"
if ! runs; then
  echo "install-codex-cli: @openai/codex@$version installed but its native program does not run on $(uname -sm):" >&2
  node "$launcher" --version >&2 || true
  exit 1
fi
