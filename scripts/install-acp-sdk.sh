#!/usr/bin/env bash
# Installs the third-party ACP agent used by the interoperability test: the
# example agent of the official ACP TypeScript SDK (@agentclientprotocol/sdk
# 1.9.0, the last release shipping dist/examples/agent.js, with zod beside
# it), into .cache/acp-sdk. Node comes from Debian's nodejs package.
# Idempotent: does nothing when the pinned version is already there. A failure
# here only leaves the interoperability test skipped (it says why).
set -euo pipefail
cd "$(dirname "$0")/.."
dest=.cache/acp-sdk
agent="$dest/node_modules/@agentclientprotocol/sdk/dist/examples/agent.js"

./scripts/install-node.sh

if [ -f "$agent" ] && grep -q '"version": "1.9.0"' "$dest/node_modules/@agentclientprotocol/sdk/package.json"; then
  exit 0
fi
mkdir -p "$dest"
[ -f "$dest/package.json" ] || echo '{"name":"vize-acp-sdk","private":true}' >"$dest/package.json"
npm install --prefix "$dest" --no-audit --no-fund --save-exact @agentclientprotocol/sdk@1.9.0 'zod@^3.25.0'
test -f "$agent"
