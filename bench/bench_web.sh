#!/bin/sh
# Whole-process benchmark of the web port against nginx on equal bytes. The logger records 8
# sound-card channels (pipe sources of a headless PulseAudio server, fed in real time), so its
# status answers are those of a live logger; its answers to GET /api/status, GET
# /api/recording/state and the script bundle are then saved as files that nginx serves with the
# same headers (the bundle still gzip-compressed, as the logger sends it). wrk with keep-alive
# connections (8 by default) asks each side for the same path in turn, the pairs interleaved
# over the rounds (the side that goes first changes each round). Per run: requests per second,
# p99 latency, the CPU time per request of the serving process (nginx: master and workers), the
# bytes of the answer each side sent and the load average; at the end the median and range of
# each over the rounds, and the logger's requests per second to nginx's within each round.
#
# Usage: bench/bench_web.sh [path/to/vexmora-logger] [seconds per run] [connections]
# VEXMORA_BENCH_ROUNDS (default 3). Needs wrk, nginx, pulseaudio, pactl, python3 and curl (it
# says how to install what is missing); runs the logger in a private network namespace (port
# 9157 is fixed), so it needs root or unprivileged user namespaces.
set -eu

BIN=${1:-build/vexmora-logger}
SECONDS_PER_RUN=${2:-10}
CONNECTIONS=${3:-8}
ROUNDS=${VEXMORA_BENCH_ROUNDS:-3}
THREADS=2
CHANNELS=8
# The script bundle, under the hashed name of the build (the manifest beside the program).
ASSET=$(grep -o '^/assets/index-[A-Za-z0-9_-]*\.js' "$(dirname "$BIN")/backend/web/embedded-files.txt" 2>/dev/null || true)

BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"
. "$BENCH_LIB/pulse_sources.sh"

bench_need bench_web wrk nginx pulseaudio pactl python3 curl unshare ip
BIN=$(bench_program bench_web "$BIN")
[ -n "$ASSET" ] || { echo "bench_web: no script bundle in the build's embedded-files.txt" >&2; exit 2; }
bench_netns "$0" "$BIN" "$SECONDS_PER_RUN" "$CONNECTIONS"

bench_workdir

SERVERS="" FIFOS=""
bench_pulse pulse 0 "$CHANNELS"
bench_feed
bench_run web
bench_settings "$DATA" "$CHANNELS" \
  "{\"id\":\"c{i}\",\"sourceType\":\"soundcard\",\"deviceName\":\"Bench Card {i}\",\"format\":\"pcm16\",\"sampleRate\":48000,\"channels\":2,\"recordingPath\":\"$RUN/archive/c{i}\"}" \
  "{\"channelId\":\"c{i}\",\"deviceName\":\"Bench Card {i}\",\"channels\":2,\"sampleRate\":48000,\"bitDepth\":16}"
PULSE_SERVER="unix:$WORK/pulse/native" VEXMORA_LOG_LEVEL=warning bench_logger "$RUN/data" "$RUN/logger.log"

# Until every channel records, so the answers saved are those of a live logger.
live=0
for _ in $(seq 200); do
  live=$(curl -sf http://127.0.0.1:9157/api/recording/state |
    python3 -c 'import json, sys; print(sum(1 for c in json.load(sys.stdin).values() if c["recording"] and c["peak"] > 0))' || echo 0)
  [ "$live" = "$CHANNELS" ] && break
  sleep 0.1
done
[ "$live" = "$CHANNELS" ] || { echo "bench_web: only $live of $CHANNELS channels record" >&2; exit 1; }

# The logger's answers, saved as nginx's files, and its headers, which nginx sends too.
mkdir -p "$WORK/www/api/recording" "$WORK/www/assets"
for path in /api/status /api/recording/state "$ASSET"; do
  curl -sf -o "$WORK/www$path" -D "$WORK/headers" "http://127.0.0.1:9157$path"
done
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
  keepalive_requests 1000000;
  etag off;
  server {
    listen 127.0.0.1:8088;
    root $WORK/www;
    add_header Content-Security-Policy "frame-ancestors 'self'";
    add_header X-Frame-Options SAMEORIGIN;
    location /api/ {
      types { }
      default_type application/json;
    }
    location /assets/ {
      types { }
      default_type "text/javascript; charset=utf-8";
      add_header Content-Encoding gzip;
      add_header Cache-Control "public, max-age=31536000, immutable";
      add_header Cross-Origin-Opener-Policy same-origin;
      add_header Cross-Origin-Embedder-Policy require-corp;
      add_header Content-Security-Policy "frame-ancestors 'self'";
      add_header X-Frame-Options SAMEORIGIN;
    }
  }
}
EOF
nginx -c "$WORK/nginx.conf" -p "$WORK" &
NGINX=$!
PIDS="$PIDS $NGINX"
for _ in $(seq 50); do
  curl -sf -o /dev/null "http://127.0.0.1:8088/api/status" && break
  sleep 0.1
done

RESULTS=$WORK/web.jsonl
run() { # round side pid url
  bytes=$(curl -s -o /dev/null -w '%{size_download}' "$4")
  t0=$(tree_sum cpu_ticks "$3")
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency "$4")
  t1=$(tree_sum cpu_ticks "$3")
  echo "$out" | python3 -c '
import json, re, sys
out = sys.stdin.read()
rnd, side, path, ticks, hz, bytes_, load = sys.argv[1:8]
def seconds(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 1e-6, "ms": 1e-3, "s": 1.0}[unit]
total = int(re.search(r"(\d+) requests in", out).group(1))
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
p99 = seconds(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
errors = " ".join(m.group(0).strip() for m in re.finditer(r"(Non-2xx.*|Socket errors.*)", out))
row = {"round": int(rnd), "side": side, "path": path, "rps": rps, "p99": p99 * 1000,
       "cpuUs": 1e6 * int(ticks) / int(hz) / max(total, 1), "bytes": int(bytes_), "load": load, "errors": errors}
print("%-3d %-7s %-34s %10.0f %9.2f %11.1f %9d  %-15s %s" % (int(rnd), side, path, rps, row["p99"], row["cpuUs"],
      row["bytes"], load, errors))
open(sys.argv[8], "a").write(json.dumps(row) + "\n")
' "$1" "$2" "/${4#http://127.0.0.1:*/}" "$((t1 - t0))" "$(getconf CLK_TCK)" "$bytes" "$(load_average)" "$RESULTS"
}

echo "wrk: $THREADS threads, $CONNECTIONS keep-alive connections, ${SECONDS_PER_RUN} s a run, $ROUNDS rounds, $(nproc) CPUs; the logger records $CHANNELS channels"
printf '%-3s %-7s %-34s %10s %9s %11s %9s  %-15s\n' rnd side path "requests/s" "p99 ms" "CPU us/req" bytes "load 1/5/15"
round=1
while [ "$round" -le "$ROUNDS" ]; do
  for path in /api/status /api/recording/state "$ASSET"; do
    if [ $((round % 2)) = 1 ]; then
      run "$round" logger "$LOGGER" "http://127.0.0.1:9157$path"
      run "$round" nginx "$NGINX" "http://127.0.0.1:8088$path"
    else
      run "$round" nginx "$NGINX" "http://127.0.0.1:8088$path"
      run "$round" logger "$LOGGER" "http://127.0.0.1:9157$path"
    fi
  done
  round=$((round + 1))
done

echo
python3 - "$RESULTS" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
def spread(values, fmt):
    return (fmt + " (" + fmt + "-" + fmt + ")") % (statistics.median(values), min(values), max(values))
print("median (range) over the rounds; ratio: the logger's requests per second to nginx's in the same round")
print("%-34s %-7s %-26s %-22s %-22s %-18s %s" % ("path", "side", "requests/s", "p99 ms", "CPU us/req", "bytes",
                                                   "logger/nginx requests/s"))
for path in dict.fromkeys(r["path"] for r in rows):
    by = {side: {r["round"]: r for r in rows if r["path"] == path and r["side"] == side} for side in ("logger", "nginx")}
    ratios = [by["logger"][k]["rps"] / by["nginx"][k]["rps"] for k in by["logger"] if k in by["nginx"]]
    for side in ("logger", "nginx"):
        mine = list(by[side].values())
        print("%-34s %-7s %-26s %-22s %-22s %-18s %s" % (
            path, side, spread([r["rps"] for r in mine], "%.0f"), spread([r["p99"] for r in mine], "%.2f"),
            spread([r["cpuUs"] for r in mine], "%.1f"), spread([r["bytes"] for r in mine], "%d"),
            spread(ratios, "%.2f") if side == "logger" else ""))
print("load 1/5/15 over the runs: " + "; ".join(dict.fromkeys(r["load"] for r in rows)))
PY
