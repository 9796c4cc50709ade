#!/bin/sh
# Whole-process benchmark of sound-card channels: for N = 1, 8 and 32, headless PulseAudio
# servers offer N pipe sources fed in real time (48 kHz stereo float; one server for each
# side, with the same sources); the logger records a WAV channel from each of them while,
# side by side in the same run, N ffmpeg processes record the same sources with `ffmpeg -f pulse -i SOURCE -f segment -segment_time 3600
# -strftime 1 ....wav`. Prints per channel the CPU share (user + system time over the
# measured span) and the resident memory of the logger and of one ffmpeg, and the logger's
# resident memory at every sample, which should stay flat. Under each table: how much each
# side's files grew over the span against 48 kHz stereo 24-bit in real time, and how many
# seconds of it are silent; a side that did not record every channel is marked NOT VERIFIED.
#
# Usage: bench/bench_soundcard_channels.sh [path/to/vexmora-logger] [seconds measured per N]
# Needs pulseaudio, pactl, ffmpeg, python3 and curl; runs in a private network namespace (the web
# port is fixed), so it needs root or unprivileged user namespaces.
set -eu

BIN=${1:-build/vexmora-logger}
MEASURE=${2:-60}
COUNTS=${VEXMORA_BENCH_COUNTS:-"1 8 32"}
WARMUP=${VEXMORA_BENCH_WARMUP:-10}
BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"

bench_need bench_soundcard_channels pulseaudio pactl ffmpeg python3 curl unshare ip
BIN=$(bench_program bench_soundcard_channels "$BIN")
bench_netns "$0" "$BIN" "$MEASURE"

bench_workdir

MAX=0
for N in $COUNTS; do [ "$N" -gt "$MAX" ] && MAX=$N; done

# A PulseAudio server takes at most 64 clients, and every channel is one on either side (the
# logger adds one more while it lists devices): each side gets a server of its own with the
# same MAX pipe sources.
start_pulse() { # name
  dir=$WORK/$1
  mkdir -p "$dir/run"
  PULSE_RUNTIME_PATH="$dir/run" HOME="$dir" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --disable-shm=yes \
    -L "module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
    -L "module-null-sink sink_name=silence rate=48000 channels=2" >"$dir/log" 2>&1 &
  PIDS="$PIDS $!"
  for _ in $(seq 100); do PULSE_SERVER="unix:$dir/native" pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  i=0
  while [ "$i" -lt "$MAX" ]; do
    PULSE_SERVER="unix:$dir/native" pactl load-module module-pipe-source source_name="card$i" \
      file="$dir/card$i.fifo" format=float32le rate=48000 channels=2 \
      "source_properties='device.description=\"Bench Card $i\"'" >/dev/null
    FIFOS="$FIFOS $dir/card$i.fifo"
    i=$((i + 1))
  done
}
FIFOS=""
start_pulse pulse-logger
start_pulse pulse-ffmpeg

# One paced writer for every FIFO: a 997 Hz tone in 10 ms blocks at their real time. A source
# that nobody records from is suspended and its FIFO stops being read; a blocking write to it
# would starve every other source, so a block that does not fit is dropped (a block is less
# than PIPE_BUF, so it goes in whole or not at all).
cat >"$WORK/feed.py" <<'EOF'
import math, os, struct, sys, time
fifos = [os.open(p, os.O_WRONLY | os.O_NONBLOCK) for p in sys.argv[1:]]
frames = 480
block = b"".join(struct.pack("<ff", s, s) for s in
                 (0.25 * math.sin(2 * math.pi * 997 * n / 48000) for n in range(frames)))
due = time.monotonic()
while True:
    for fd in fifos:
        try:
            os.write(fd, block)
        except BlockingIOError:
            pass
    due += 0.01
    time.sleep(max(0.0, due - time.monotonic()))
EOF
# shellcheck disable=SC2086
python3 "$WORK/feed.py" $FIFOS &
PIDS="$PIDS $!"

record_card() { # index folder
  PULSE_SERVER="unix:$WORK/pulse-ffmpeg/native" exec ffmpeg -hide_banner -loglevel error -nostdin \
    -f pulse -i "card$1" -c:a pcm_s24le -f segment -segment_time 3600 -strftime 1 \
    "$2/%Y-%m-%d_%H-%M-%S.wav" 2>>"$RUN/ffmpeg.log"
}

bench_header
for N in $COUNTS; do
  bench_run "$N"
  bench_settings "$DATA" "$N" \
    "{\"id\":\"c{i}\",\"sourceType\":\"soundcard\",\"deviceName\":\"Bench Card {i}\",\"format\":\"pcm24\",\"sampleRate\":48000,\"channels\":2,\"recordingPath\":\"$RUN/archive/c{i}\"}" \
    "{\"channelId\":\"c{i}\",\"deviceName\":\"Bench Card {i}\",\"channels\":2,\"sampleRate\":48000,\"bitDepth\":24}"

  PULSE_SERVER="unix:$WORK/pulse-logger/native" bench_logger "$RUN/data" "$RUN/logger.log"
  bench_ffmpegs "$N" "$RUN/ffmpeg" record_card
  sleep "$WARMUP"

  # 48 kHz stereo 24-bit on both sides
  bench_measure "$N" "$MEASURE" "$LOGGER" "$FF" "$RUN/archive" 288000 "$RUN/ffmpeg" 288000 || true
  bench_stop "$LOGGER" $FF
done
