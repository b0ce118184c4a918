#!/usr/bin/env bash
# The event fan-out's CPU per delivery against a multi-threaded floor, in one
# run: for each daemon of BINS (fresh, on the cores of DAEMON_CORES), one
# refused command's "error" event at a time to STREAMS open streams
# (bench/sse_fanout_client, on the cores of CLIENT_CORES), then the same
# client against bench/sse_reference writing the same bytes to as many
# sockets with one thread per daemon core (SSE_REFERENCE_THREADS), on the
# same cores. Prints each side's CPU per delivery and the ratio.
#   bench/daemon/fanout_floor.sh
#   bench/daemon/fanout_floor.sh --help    (this text)
# Environment: BINS ("before=PATH,after=PATH"; default: the release build as
# "vize"), FANOUT_CLIENT and SSE_REFERENCE (the client and the floor program;
# default: the release build's), STREAMS (1000), ROUNDS (60), REPEAT (2:
# daemon and floor runs, alternated), DAEMON_CORES (0-5), CLIENT_CORES (6-7).
set -euo pipefail
if [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then
  sed -n '2,/^set -euo pipefail$/{/^#/s/^# \{0,1\}//p}' "$0"
  exit 0
fi
top="$(cd "$(dirname "$0")/../.." && pwd)"
bins="${BINS:-vize=$top/build/release/src/server/vize}"
streams="${STREAMS:-1000}"
rounds="${ROUNDS:-60}"
repeat="${REPEAT:-2}"
daemon_cores="${DAEMON_CORES:-0-5}"
client_cores="${CLIENT_CORES:-6-7}"
client="${FANOUT_CLIENT:-$top/build/release/bench/sse_fanout_client}"
reference="${SSE_REFERENCE:-$top/build/release/bench/sse_reference}"
writers="$(taskset -c "$daemon_cores" nproc)"
export FANOUT_CLIENT_THREADS="${FANOUT_CLIENT_THREADS:-2}"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
work="$(mktemp -d)"
vize_pid=""
cleanup() {
  [ -n "$vize_pid" ] && kill "$vize_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

daemon_run() {  # name path
  rm -rf "$work/data"
  taskset -c "$daemon_cores" "$2" --data-dir "$work/data" --port 0 2>"$work/vize.log" &
  vize_pid=$!
  for _ in $(seq 100); do grep -q "listening on" "$work/vize.log" 2>/dev/null && break; sleep 0.1; done
  local address port
  address="$(sed -n 's|^vize: listening on http://\([^ ]*\) .*|\1|p' "$work/vize.log")"
  port="${address##*:}"
  sleep 1
  taskset -c "$client_cores" "$client" 127.0.0.1 "$port" "$vize_pid" "$streams" "$rounds" >"$work/out.txt"
  kill "$vize_pid"
  wait "$vize_pid" 2>/dev/null || true
  vize_pid=""
  local cpu
  cpu="$(sed -n 's/^daemon cpu per event per stream: .*, \([0-9.]*\) us less the commands alone.*/\1/p' "$work/out.txt")"
  echo "  $1: $cpu us per delivery ($(grep -m1 '^streams' "$work/out.txt" | sed 's/.*load average/load/'))" >&2
  echo "$cpu"
}

floor_run() {
  SSE_REFERENCE_THREADS="$writers" taskset -c "$client_cores" "$client" --reference \
    "$work/pinned.sh" "$streams" "$rounds" >"$work/out.txt"
  local cpu
  cpu="$(sed -n 's/^floor cpu per send: \([0-9.]*\) us/\1/p' "$work/out.txt")"
  echo "  floor ($writers threads): $cpu us per send ($(grep -m1 '^streams' "$work/out.txt" | sed 's/.*load average/load/'))" >&2
  echo "$cpu"
}

echo "== fan-out to $streams streams, $rounds events; daemon and floor on cores $daemon_cores, client on $client_cores"
# The floor program runs pinned like the daemon: a wrapper the client starts.
printf '#!/bin/sh\nexec taskset -c %s %s "$@"\n' "$daemon_cores" "$reference" >"$work/pinned.sh"
chmod +x "$work/pinned.sh"
IFS=, read -ra entries <<<"$bins"
declare -A sums
floors=()
for ((r = 0; r < repeat; r++)); do
  for entry in "${entries[@]}"; do
    name="${entry%%=*}"
    path="${entry#*=}"
    value="$(daemon_run "$name" "$path")"
    sums[$name]="${sums[$name]:-} $value"
  done
  floors+=("$(floor_run)")
done
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
floor="$(printf '%s\n' "${floors[@]}" | median)"
echo "floor median: $floor us per send"
for entry in "${entries[@]}"; do
  name="${entry%%=*}"
  value="$(echo "${sums[$name]}" | median)"
  awk -v n="$name" -v a="$value" -v b="$floor" 'BEGIN { printf "%s median: %.2f us per delivery, %.2fx the floor (target <= 1.5x)\n", n, a, a / b }'
done
