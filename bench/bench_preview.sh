#!/bin/sh
# Whole-process benchmark of the live stream preview: CLIENTS curl clients preview one
# HTTP transport-stream channel of 8 Mbit/s through the logger ("/api/stream/<id>/live", from
# the channel's own reader) for SECONDS s, beside nginx proxying the same upstream to the same
# number of clients. Reports the CPU each side spends on it (the logger's beyond the same
# time of recording the channel without previews), the clients' time to the first byte, the
# bytes they received, and the "writer cannot keep up" warnings of the logger (capture blocks
# it dropped).
#
# Usage: bench/bench_preview.sh [path/to/vexmora-logger] [seconds] [clients]
# Needs ffmpeg, curl, nginx, python3; runs in a private network namespace (fixed ports).
set -eu

BIN=${1:-build/vexmora-logger}
SECONDS_PER_RUN=${2:-60}
CLIENTS=${3:-8}
RATE=1000000 # bytes a second: 8 Mbit/s

BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"
. "$BENCH_LIB/stream_server.sh"

bench_need bench_preview ffmpeg curl nginx python3 unshare ip
BIN=$(bench_program bench_preview "$BIN")
bench_netns "$0" "$BIN" "$SECONDS_PER_RUN" "$CLIENTS"
bench_workdir

# 20 s of H.264 picture and AAC sound, muxed at a constant 8 Mbit/s, served live.
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "testsrc2=size=1280x720:rate=25" \
  -f lavfi -i "sine=frequency=1000:sample_rate=48000" -t 20 -c:v libx264 -preset veryfast -b:v 6M \
  -maxrate 6M -bufsize 6M -g 50 -pix_fmt yuv420p -c:a aac -b:a 128k -muxrate 8M -f mpegts "$WORK/tv.ts"
bench_paced_server "$WORK/tv.ts" 8091 "$RATE" video/mp2t

bench_run 1
bench_settings "$DATA" 1 \
  "{\"id\":\"tv\",\"name\":\"tv\",\"sourceType\":\"stream\",\"streamUrl\":\"http://127.0.0.1:8091/live.ts\",\"format\":\"mp3\",\"bitrate\":128,\"sampleRate\":48000,\"channels\":2,\"recordingPath\":\"$RUN/archive/tv\"}" \
  "{\"channelId\":\"tv\",\"deviceName\":\"\",\"channels\":2,\"sampleRate\":48000,\"bitDepth\":24}"
VEXMORA_LOG_LEVEL=warning bench_logger "$RUN/data" "$WORK/logger.log"

bench_nginx "    listen 127.0.0.1:8088;
    location / {
      proxy_pass http://127.0.0.1:8091;
      proxy_buffering off;
    }"
sleep 5 # the channel opens and settles

# CLIENTS previews of URL for SECONDS_PER_RUN s; each client's first-byte time and byte
# count go to WORK/clients-<name>.<i>.
clients() { # name url
  c=0
  curls=""
  while [ "$c" -lt "$CLIENTS" ]; do
    curl -s -o /dev/null --max-time "$SECONDS_PER_RUN" -w '%{time_starttransfer} %{size_download}\n' "$2" \
      >"$WORK/clients-$1.$c" 2>/dev/null &
    curls="$curls $!"
    c=$((c + 1))
  done
  for p in $curls; do wait "$p" || true; done
}
# CPU seconds of the process trees while the command runs.
cpu_during() { # pids command...
  measured=$1
  shift
  # shellcheck disable=SC2086
  before=$(tree_sum cpu_ticks $measured)
  "$@"
  # shellcheck disable=SC2086
  after=$(tree_sum cpu_ticks $measured)
  awk -v a="$after" -v b="$before" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (a - b) / hz }'
}
summary() { # name: worst first byte in s, MB received by all clients
  cat "$WORK/clients-$1".* | awk '{ if ($1 > w) w = $1; b += $2 } END { printf "%.3f %.1f", w, b / 1000000 }'
}

NGINX_PID=$(cat "$WORK/nginx.pid")
idle=$(cpu_during "$LOGGER" sleep "$SECONDS_PER_RUN")
logger_cpu=$(cpu_during "$LOGGER" clients logger "http://127.0.0.1:9157/api/stream/tv/live")
nginx_cpu=$(cpu_during "$NGINX_PID" clients nginx "http://127.0.0.1:8088/live.ts")
set -- $(summary logger)
logger_first=$1 logger_mb=$2
set -- $(summary nginx)
nginx_first=$1 nginx_mb=$2
preview_cpu=$(awk -v a="$logger_cpu" -v b="$idle" 'BEGIN { printf "%.2f", a - b }')
dropped=$(grep -c "writer cannot keep up" "$WORK/logger.log" || true)

echo "$CLIENTS clients on one 8 Mbit/s HTTP TS channel for $SECONDS_PER_RUN s, $(nproc) CPUs, load $(load_average)"
printf '%-34s %10s %12s %14s\n' "" "CPU s" "first byte s" "MB received"
printf '%-34s %10s %12s %14s\n' "logger, recording alone" "$idle" "-" "-"
printf '%-34s %10s %12s %14s\n' "logger, recording + previews" "$logger_cpu" "$logger_first" "$logger_mb"
printf '%-34s %10s %12s %14s\n' "logger, previews alone (difference)" "$preview_cpu" "" ""
printf '%-34s %10s %12s %14s\n' "nginx proxy" "$nginx_cpu" "$nginx_first" "$nginx_mb"
awk -v l="$preview_cpu" -v n="$nginx_cpu" 'BEGIN { if (n > 0) printf "previews / nginx CPU: %.2f\n", l / n; else print "previews / nginx CPU: -" }'
echo "capture blocks dropped (writer warnings): $dropped"
