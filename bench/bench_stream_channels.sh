#!/bin/sh
# Whole-process benchmark of stream channels: for N = 1, 8 and 32, the logger records N
# channels from N local HTTP MP3 streams (one per channel, paced at 128 kbit/s like a radio)
# while, side by side in the same run, N ffmpeg processes record the same kind of streams
# with `ffmpeg -i URL -c:a libmp3lame -f segment -segment_time 3600 -strftime 1`. Prints per
# channel the CPU share (user + system time over the measured span) and the resident memory
# of the logger and of one ffmpeg, and the logger's memory at every sample, which should stay
# flat (long-running libVLC players are known to grow).
#
# Usage: bench/bench_stream_channels.sh [path/to/vexmora-logger] [seconds measured per N] [format]
# The format word of the logger's channels defaults to mp3; until the MP3 writer is built
# the logger decodes and meters but writes no segment, and "pcm24" records WAV instead.
# Needs ffmpeg and python3; runs in a private network namespace (the web port is fixed), so
# it needs root or unprivileged user namespaces.
set -eu

BIN=${1:-build/vexmora-logger}
MEASURE=${2:-60}
FORMAT=${3:-mp3}
COUNTS=${VEXMORA_BENCH_COUNTS:-"1 8 32"}
WARMUP=${VEXMORA_BENCH_WARMUP:-75}  # past the fill of libVLC's 1 MiB read-ahead buffer at 128 kbit/s

if [ "${VEXMORA_BENCH_IN_NETNS:-}" != 1 ]; then
  for tool in ffmpeg python3 unshare ip; do
    command -v "$tool" >/dev/null 2>&1 || { echo "bench_stream_channels: $tool is missing" >&2; exit 2; }
  done
  [ -x "$BIN" ] || { echo "bench_stream_channels: no program at $BIN (build first)" >&2; exit 2; }
  BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")
  if [ "$(id -u)" = 0 ]; then NS="unshare -n"; else NS="unshare -rn"; fi
  VEXMORA_BENCH_IN_NETNS=1 exec $NS sh "$0" "$BIN" "$MEASURE" "$FORMAT"
fi

ip link set lo up
WORK=$(mktemp -d)
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${VEXMORA_BENCH_KEEP:-}" ] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# A minute of programme-like audio (two tones and some noise), 44.1 kHz stereo, 128 kbit/s
# CBR, as a radio sends it (no length header).
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=60" \
  -f lavfi -i "anoisesrc=color=pink:sample_rate=44100:amplitude=0.1:duration=60" \
  -filter_complex "[0][1]amix=inputs=2,aformat=channel_layouts=stereo" \
  -c:a libmp3lame -b:a 128k -write_xing 0 -f mp3 "$WORK/source.mp3"

# Serves /s<i>.mp3 for any i: the file again and again, 16000 bytes a second per client.
cat >"$WORK/server.py" <<'EOF'
import http.server, socketserver, sys, time
data = open(sys.argv[1], "rb").read()
RATE = 16000.0
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "audio/mpeg")
        self.end_headers()
        start, sent, offset = time.monotonic(), 0, 0
        try:
            while True:
                piece = data[offset:offset + 1600]
                offset = (offset + len(piece)) % len(data)
                self.wfile.write(piece)
                sent += len(piece)
                delay = start + sent / RATE - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        except (BrokenPipeError, ConnectionResetError):
            pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
Server(("127.0.0.1", 8090), Handler).serve_forever()
EOF
python3 "$WORK/server.py" "$WORK/source.mp3" &
PIDS="$PIDS $!"
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', 8090), 1)" 2>/dev/null && break
  sleep 0.1
done

# ticks of user + system time of a process; its resident memory in KiB, and its share of
# that (PSS: pages shared with other processes, such as the N ffmpegs' libraries, divided
# among them)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
pss_kib() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup"; }
HZ=$(getconf CLK_TCK)

printf '%-4s %-8s %12s %14s %14s %s\n' N who "CPU %/chan" "RSS MiB/chan" "PSS MiB/chan" "logger RSS MiB at each sample"
for N in $COUNTS; do
  RUN="$WORK/run$N"
  DATA="$RUN/data/Kelvanto/Vexmora/Logger"
  mkdir -p "$DATA" "$RUN/archive"
  channels="" state=""
  i=0
  while [ "$i" -lt "$N" ]; do
    sep=$([ "$i" -gt 0 ] && echo , || true)
    channels="$channels$sep{\"id\":\"s$i\",\"name\":\"s$i\",\"sourceType\":\"stream\",\"streamUrl\":\"http://127.0.0.1:8090/s$i.mp3\",\"format\":\"$FORMAT\",\"bitrate\":128,\"sampleRate\":44100,\"channels\":2,\"recordingPath\":\"$RUN/archive/s$i\"}"
    state="$state$sep{\"channelId\":\"s$i\",\"deviceName\":\"\",\"channels\":2,\"sampleRate\":44100,\"bitDepth\":24}"
    i=$((i + 1))
  done
  echo "{\"channels\":[$channels]}" >"$DATA/settings.json"
  echo "{\"recording\":[$state]}" >"$DATA/recording_state.json"

  ProgramData="$RUN/data" VEXMORA_LOG_LEVEL=warning "$BIN" >"$RUN/logger.log" 2>&1 &
  LOGGER=$!
  PIDS="$PIDS $LOGGER"
  FF=""
  i=0
  while [ "$i" -lt "$N" ]; do
    mkdir -p "$RUN/ffmpeg$i"
    ffmpeg -hide_banner -loglevel error -nostdin -i "http://127.0.0.1:8090/f$i.mp3" -c:a libmp3lame \
      -f segment -segment_time 3600 -strftime 1 "$RUN/ffmpeg$i/%Y-%m-%d_%H-%M-%S.mp3" 2>>"$RUN/ffmpeg.log" &
    FF="$FF $!"
    i=$((i + 1))
  done
  PIDS="$PIDS $FF"
  sleep "$WARMUP"

  l0=$(cpu_ticks "$LOGGER")
  f0=0
  for p in $FF; do f0=$((f0 + $(cpu_ticks "$p"))); done
  t0=$(date +%s.%N)
  samples=""
  left=$MEASURE
  while [ "$left" -gt 0 ]; do
    step=$([ "$left" -gt 10 ] && echo 10 || echo "$left")
    sleep "$step"
    left=$((left - step))
    samples="$samples $(awk -v k="$(rss_kib "$LOGGER")" 'BEGIN { printf "%.1f", k / 1024 }')"
  done
  l1=$(cpu_ticks "$LOGGER")
  f1=0
  frss=0
  fpss=0
  for p in $FF; do
    f1=$((f1 + $(cpu_ticks "$p")))
    frss=$((frss + $(rss_kib "$p")))
    fpss=$((fpss + $(pss_kib "$p")))
  done
  t1=$(date +%s.%N)
  lrss=$(rss_kib "$LOGGER")
  lpss=$(pss_kib "$LOGGER")

  awk -v n="$N" -v lt="$((l1 - l0))" -v ft="$((f1 - f0))" -v hz="$HZ" -v t0="$t0" -v t1="$t1" \
      -v lr="$lrss" -v fr="$frss" -v lp="$lpss" -v fp="$fpss" -v s="$samples" 'BEGIN {
    span = t1 - t0
    printf "%-4d %-8s %12.2f %14.1f %14.1f %s\n", n, "logger", 100 * lt / hz / span / n, lr / 1024 / n, lp / 1024 / n, s
    printf "%-4d %-8s %12.2f %14.1f %14.1f\n", n, "ffmpeg", 100 * ft / hz / span / n, fr / 1024 / n, fp / 1024 / n
  }'
  segments=$(find "$RUN/archive" -type f ! -name '*.dat' | wc -l)
  [ "$segments" -ge "$N" ] || echo "     (the logger wrote $segments segment files for $N channels)"

  kill "$LOGGER" $FF 2>/dev/null || true
  wait "$LOGGER" 2>/dev/null || true
  for p in $FF; do wait "$p" 2>/dev/null || true; done
  PIDS=$(echo "$PIDS" | tr ' ' '\n' | grep -v -x -e "$LOGGER" $(for p in $FF; do printf ' -e %s' "$p"; done) | tr '\n' ' ')
done
