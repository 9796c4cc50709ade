#!/bin/sh
# Whole-process benchmark of sound-card channels: for N = 1, 8 and 32, a headless PulseAudio
# server offers N pipe sources fed in real time (48 kHz stereo float); the logger records a
# WAV channel from each of them while, side by side in the same run, N ffmpeg processes
# record the same sources with `ffmpeg -f pulse -i SOURCE -f segment -segment_time 3600
# -strftime 1 ....wav`. Prints per channel the CPU share (user + system time over the
# measured span) and the resident memory of the logger and of one ffmpeg, and the logger's
# resident memory at every sample, which should stay flat.
#
# Usage: bench/bench_soundcard_channels.sh [path/to/vexmora-logger] [seconds measured per N]
# Needs pulseaudio, pactl, ffmpeg and python3; runs in a private network namespace (the web
# port is fixed), so it needs root or unprivileged user namespaces.
set -eu

BIN=${1:-build/vexmora-logger}
MEASURE=${2:-60}
COUNTS=${VEXMORA_BENCH_COUNTS:-"1 8 32"}
WARMUP=${VEXMORA_BENCH_WARMUP:-10}

if [ "${VEXMORA_BENCH_IN_NETNS:-}" != 1 ]; then
  for tool in pulseaudio pactl ffmpeg python3 unshare ip; do
    command -v "$tool" >/dev/null 2>&1 || { echo "bench_soundcard_channels: $tool is missing" >&2; exit 2; }
  done
  [ -x "$BIN" ] || { echo "bench_soundcard_channels: no program at $BIN (build first)" >&2; exit 2; }
  BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")
  if [ "$(id -u)" = 0 ]; then NS="unshare -n"; else NS="unshare -rn"; fi
  VEXMORA_BENCH_IN_NETNS=1 exec $NS sh "$0" "$BIN" "$MEASURE"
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

MAX=0
for N in $COUNTS; do [ "$N" -gt "$MAX" ] && MAX=$N; done

mkdir -p "$WORK/pulse/run"
PULSE_RUNTIME_PATH="$WORK/pulse/run" HOME="$WORK/pulse" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
  --use-pid-file=no --disable-shm=yes \
  -L "module-native-protocol-unix socket=$WORK/pulse/native auth-anonymous=1" \
  -L "module-null-sink sink_name=silence rate=48000 channels=2" >"$WORK/pulse/log" 2>&1 &
PIDS="$PIDS $!"
PULSE_SERVER="unix:$WORK/pulse/native"
export PULSE_SERVER
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
i=0
while [ "$i" -lt "$MAX" ]; do
  pactl load-module module-pipe-source source_name="card$i" file="$WORK/pulse/card$i.fifo" format=float32le \
    rate=48000 channels=2 "source_properties='device.description=\"Bench Card $i\"'" >/dev/null
  i=$((i + 1))
done

# One paced writer for every FIFO: a 997 Hz tone in 10 ms blocks at their real time.
cat >"$WORK/feed.py" <<'EOF'
import math, os, struct, sys, time
fifos = [os.open(p, os.O_WRONLY) for p in sys.argv[1:]]
frames = 480
block = b"".join(struct.pack("<ff", s, s) for s in
                 (0.25 * math.sin(2 * math.pi * 997 * n / 48000) for n in range(frames)))
due = time.monotonic()
while True:
    for fd in fifos:
        os.write(fd, block)
    due += 0.01
    time.sleep(max(0.0, due - time.monotonic()))
EOF
python3 "$WORK/feed.py" $(i=0; while [ "$i" -lt "$MAX" ]; do printf '%s ' "$WORK/pulse/card$i.fifo"; i=$((i + 1)); done) &
PIDS="$PIDS $!"

# A process that ended counts 0 (the line after the table says so).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
HZ=$(getconf CLK_TCK)

printf '%-4s %-8s %12s %14s %s\n' N who "CPU %/chan" "RSS MiB/chan" "logger RSS MiB at each sample"
for N in $COUNTS; do
  RUN="$WORK/run$N"
  DATA="$RUN/data/Kelvanto/Vexmora/Logger"
  mkdir -p "$DATA" "$RUN/archive"
  channels="" state=""
  i=0
  while [ "$i" -lt "$N" ]; do
    sep=$([ "$i" -gt 0 ] && echo , || true)
    channels="$channels$sep{\"id\":\"c$i\",\"sourceType\":\"soundcard\",\"deviceName\":\"Bench Card $i\",\"format\":\"pcm24\",\"sampleRate\":48000,\"channels\":2,\"recordingPath\":\"$RUN/archive/c$i\"}"
    state="$state$sep{\"channelId\":\"c$i\",\"deviceName\":\"Bench Card $i\",\"channels\":2,\"sampleRate\":48000,\"bitDepth\":24}"
    i=$((i + 1))
  done
  echo "{\"channels\":[$channels]}" >"$DATA/settings.json"
  echo "{\"recording\":[$state]}" >"$DATA/recording_state.json"

  ProgramData="$RUN/data" "$BIN" >"$RUN/logger.log" 2>&1 &
  LOGGER=$!
  PIDS="$PIDS $LOGGER"
  FF=""
  i=0
  while [ "$i" -lt "$N" ]; do
    mkdir -p "$RUN/ffmpeg$i"
    ffmpeg -hide_banner -loglevel error -nostdin -f pulse -i "card$i" -c:a pcm_s24le \
      -f segment -segment_time 3600 -strftime 1 "$RUN/ffmpeg$i/%Y-%m-%d_%H-%M-%S.wav" 2>>"$RUN/ffmpeg.log" &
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
  for p in $FF; do
    f1=$((f1 + $(cpu_ticks "$p")))
    frss=$((frss + $(rss_kib "$p")))
  done
  t1=$(date +%s.%N)
  lrss=$(rss_kib "$LOGGER")
  awk -v n="$N" -v lt="$((l1 - l0))" -v ft="$((f1 - f0))" -v hz="$HZ" -v t0="$t0" -v t1="$t1" \
      -v lr="$lrss" -v fr="$frss" -v s="$samples" 'BEGIN {
    span = t1 - t0
    printf "%-4d %-8s %12.2f %14.1f %s\n", n, "logger", 100 * lt / hz / span / n, lr / 1024 / n, s
    printf "%-4d %-8s %12.2f %14.1f\n", n, "ffmpeg", 100 * ft / hz / span / n, fr / 1024 / n
  }'
  for p in $LOGGER $FF; do [ -d "/proc/$p" ] || echo "     (process $p ended during the run)"; done
  segments=$(find "$RUN/archive" -type f -name '*.wav' | wc -l)
  [ "$segments" -ge "$N" ] || echo "     (the logger wrote $segments segment files for $N channels; see $RUN/logger.log)"

  kill "$LOGGER" $FF 2>/dev/null || true
  # ffmpeg blocked in a PulseAudio read may not notice SIGTERM.
  sleep 3
  kill -9 $FF 2>/dev/null || true
  wait "$LOGGER" 2>/dev/null || true
  for p in $FF; do wait "$p" 2>/dev/null || true; done
  PIDS=$(echo "$PIDS" | tr ' ' '\n' | grep -v -x -e "$LOGGER" $(for p in $FF; do printf ' -e %s' "$p"; done) | tr '\n' ' ')
done
