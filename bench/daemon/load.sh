#!/usr/bin/env bash
# Load figures of the daemon, side by side with nginx (Debian) in one run:
#   1. GET /api/health with keep-alive against nginx answering the same bytes
#      from memory (a `return`, no file read per request); each side is
#      labelled with the threads it really runs, and wrk's errors are checked;
#   2. one published event reaching N open event streams, and the same client
#      against a bare program writing the same bytes (the floor): the C++
#      client (bench/sse_fanout_client) when built, else sse_fanout.py, whose
#      own cost hides the delivery latency past a few thousand streams;
#   3. the idle daemon's resident memory, and with the streams open.
# Needs wrk and nginx (scripts/install-bench-deps.sh installs them) and a release
# build: ./scripts/build.sh release && bench/daemon/load.sh
# Environment: VIZE_BIN, THREADS (default nproc), CONNECTIONS (64),
# DURATION (10s), STREAMS (1000), ROUNDS (the fan-out's events; 30),
# SSE_REFERENCE (the fan-out's floor program), FANOUT_CLIENT (its client),
# FANOUT_CLIENT_THREADS (the C++ client's reader threads; 2).
set -euo pipefail
if [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then
  sed -n '2,/^set -euo pipefail$/{/^#/s/^# \{0,1\}//p}' "$0"
  exit 0
fi
top="$(cd "$(dirname "$0")/../.." && pwd)"
bin="${VIZE_BIN:-$top/build/release/src/server/vize}"
threads="${THREADS:-$(nproc)}"
connections="${CONNECTIONS:-64}"
duration="${DURATION:-10s}"
streams="${STREAMS:-1000}"
rounds="${ROUNDS:-30}"
reference="${SSE_REFERENCE:-$top/build/release/bench/sse_reference}"
fanout_client="${FANOUT_CLIENT:-$top/build/release/bench/sse_fanout_client}"
export FANOUT_CLIENT_THREADS="${FANOUT_CLIENT_THREADS:-2}"
work="$(mktemp -d)"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

cleanup() {
  [ -n "${vize_pid:-}" ] && kill "$vize_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

# The daemon, on an OS-chosen port; its first stderr line names it.
"$bin" --data-dir "$work/data" --port 0 2>"$work/vize.log" &
vize_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/vize.log" 2>/dev/null && break; sleep 0.1; done
address="$(sed -n 's|^vize: listening on http://\([^ ]*\) .*|\1|p' "$work/vize.log")"
vize_port="${address##*:}"
sleep 1
idle_rss="$(awk '/VmRSS/ {print $2}' "/proc/$vize_pid/status")"
runtime_threads="$(ls "/proc/$vize_pid/task" | wc -l)"

# nginx with the same number of workers, answering the health answer's bytes
# from memory. The body goes in a single-quoted nginx string: refuse one that
# would need escaping rather than serve something else.
mkdir -p "$work/nginx"
nginx_port="$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
health="$(curl -s "http://127.0.0.1:$vize_port/api/health")"
case "$health" in *\'*|*\$*|*\\*) echo "health answer needs escaping for nginx: $health" >&2; exit 1 ;; esac
cat >"$work/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
daemon on;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/health { default_type application/json; return 200 '$health'; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" 2>/dev/null || nginx -c "$work/nginx.conf" -p "$work"
sleep 0.5
nginx_workers="$(pgrep -P "$(cat "$work/nginx.pid")" | wc -l)"
vize_threads="$(ls "/proc/$vize_pid/task" | wc -l)"

rps() { sed -n 's/^Requests\/sec: *//p'; }
# wrk counts failed requests apart from its rate: any of them voids the run.
errors() {
  awk '/Socket errors/ { gsub(",", ""); n += $4 + $6 + $8 + $10 } /Non-2xx or 3xx/ { n += $NF } END { print n + 0 }' "$1"
}
echo "== GET /api/health, keep-alive, wrk -t4 -c$connections -d$duration" \
  "(vize: $vize_threads threads in all; nginx: $nginx_workers worker processes)"
vize_rps="$(wrk -t4 -c"$connections" -d"$duration" "http://127.0.0.1:$vize_port/api/health" | tee "$work/wrk-vize.txt" | rps)"
nginx_rps="$(wrk -t4 -c"$connections" -d"$duration" "http://127.0.0.1:$nginx_port/api/health" | tee "$work/wrk-nginx.txt" | rps)"
grep -E "Latency|Requests/sec|errors|Non-2xx" "$work/wrk-vize.txt" | sed 's/^/  vize  /'
grep -E "Latency|Requests/sec|errors|Non-2xx" "$work/wrk-nginx.txt" | sed 's/^/  nginx /'
for side in vize nginx; do
  n="$(errors "$work/wrk-$side.txt")"
  if [ "$n" != 0 ]; then echo "  $side: $n failed requests; the figures above do not count" >&2; exit 1; fi
done
awk -v a="$vize_rps" -v b="$nginx_rps" 'BEGIN { printf "  vize/nginx: %.2f (target >= 0.50)\n", a / b }'

if [ -x "$fanout_client" ]; then
  fanout=("$fanout_client")
else
  echo "  ($fanout_client not built: the Python client measures the fan-out, itself slower than 50 ms at 5,000 streams)"
  fanout=(/usr/bin/python3 "$top/bench/daemon/sse_fanout.py")
fi
echo "== event fan-out to $streams streams ($(basename "${fanout[-1]}"))"
"${fanout[@]}" 127.0.0.1 "$vize_port" "$vize_pid" "$streams" "$rounds" | sed 's/^/  /'
if [ -x "$reference" ]; then
  echo "== the same client against the floor: a bare program writing the same bytes to $streams sockets"
  "${fanout[@]}" --reference "$reference" "$streams" "$rounds" | sed 's/^/  /'
fi

echo "== memory"
echo "  idle rss: $((idle_rss / 1024)) MiB (target < 20; $runtime_threads threads)"
