#!/bin/sh
# Whole-process benchmark of the web port: wrk with 32 connections on loopback against
# GET /api/status and an embedded asset of the built program, and against nginx serving the
# same asset bytes (the same gzip stream and headers) from disk on the same machine. Prints
# requests per second, p99 latency and the logger's resident memory before and after each
# run (it should stay flat).
#
# Usage: bench/bench_web.sh [path/to/vexmora-logger] [seconds per run]
# Needs wrk, nginx and curl (it says how to install what is missing); runs the logger in a
# private network namespace (port 9157 is fixed), so it needs root or unprivileged user
# namespaces.
set -eu

BIN=${1:-build/vexmora-logger}
SECONDS_PER_RUN=${2:-10}
# The script bundle, under the hashed name of the build (the manifest beside the program).
ASSET=$(grep -o '^/assets/index-[A-Za-z0-9_-]*\.js' "$(dirname "$BIN")/backend/web/embedded-files.txt" 2>/dev/null || true)
CONNECTIONS=32
THREADS=4

BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"

bench_need bench_web wrk nginx curl unshare ip
BIN=$(bench_program bench_web "$BIN")
[ -n "$ASSET" ] || { echo "bench_web: no script bundle in the build's embedded-files.txt" >&2; exit 2; }
bench_netns "$0" "$BIN" "$SECONDS_PER_RUN"

bench_workdir

mkdir -p "$WORK/data"
VEXMORA_LOG_LEVEL=warning bench_logger "$WORK/data" "$WORK/logger.log"

# The asset as the logger sends it (still gzip-compressed), served by nginx with the same
# headers.
mkdir -p "$WORK/www/assets"
curl -sf -o "$WORK/www$ASSET" "http://127.0.0.1:9157$ASSET"
chmod -R a+rX "$WORK/www"
cat >"$WORK/nginx.conf" <<EOF
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100;
  server {
    listen 127.0.0.1:8088;
    root $WORK/www;
    location /assets/ {
      types { }
      default_type "text/javascript; charset=utf-8";
      add_header Content-Encoding gzip;
      add_header Cache-Control "public, max-age=31536000, immutable";
      add_header Cross-Origin-Opener-Policy same-origin;
      add_header Cross-Origin-Embedder-Policy require-corp;
      etag off;
    }
  }
}
EOF
nginx -c "$WORK/nginx.conf" -p "$WORK" &
PIDS="$PIDS $!"
for _ in $(seq 50); do
  curl -sf -o /dev/null "http://127.0.0.1:8088$ASSET" && break
  sleep 0.1
done

rss() { awk '/^VmRSS/ { print $2 }' "/proc/$LOGGER/status"; }

run() { # name url
  # An answer without a declared length ends its connection: wrk counts each close as a read
  # error and connects again, so such a route is measured with a new connection per request.
  closes=$(curl -s -D - -o /dev/null "$2" | grep -qi '^connection: *close' && echo " (closes the connection)" || true)
  before=$(rss)
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency "$2")
  after=$(rss)
  rps=$(echo "$out" | awk '/^Requests\/sec/ { print $2 }')
  p99=$(echo "$out" | awk '$1 == "99%" { print $2 }')
  errors=$(echo "$out" | awk '/Non-2xx|Socket errors/ { $1 = $1; printf "%s; ", $0 }')
  printf '%-44s %12s %10s %14s %14s  %-15s %s%s\n' "$1" "$rps" "$p99" "${before} kB" "${after} kB" \
    "$(load_average)" "$errors" "$closes"
}

echo "wrk: $THREADS threads, $CONNECTIONS connections, ${SECONDS_PER_RUN} s per run, $(nproc) CPUs"
printf '%-44s %12s %10s %14s %14s  %-15s\n' "target" "requests/s" "p99" "logger RSS at" "logger RSS after" "load 1/5/15"
run "logger GET /api/status" "http://127.0.0.1:9157/api/status"
run "logger GET $ASSET" "http://127.0.0.1:9157$ASSET"
run "logger GET $ASSET again" "http://127.0.0.1:9157$ASSET"
run "nginx GET $ASSET" "http://127.0.0.1:8088$ASSET"
