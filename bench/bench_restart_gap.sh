#!/bin/sh
# Restart benchmark, run by hand (not by CI): the gap a restart leaves in every recording. One
# logger records 16 sound-card channels (16-bit WAV of a sample counter from pipe sources of a
# headless PulseAudio server) while 8 keep-alive clients fetch /api/status at full rate; then
# it is stopped with SIGTERM and started again at once, as `systemctl restart` does with the
# unit's command. Per channel the gap runs from the last frame of the old segment to the
# first of the new: the segments' birth times and lengths place it within a few ms, and the
# counter (period 8192 frames) sets it to the frame. Prints each channel's gap, the shutdown's
# and the start-up's own times from the log, and the load average.
#
# Usage: bench/bench_restart_gap.sh [path/to/vexmora-logger] [runs, default 3]
# Needs pulseaudio, pactl, python3, curl and wrk; runs in a private network namespace.
set -eu

BIN=${1:-build/vexmora-logger}
RUNS=${2:-3}
CARDS=16
BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"
. "$BENCH_LIB/pulse_sources.sh"

bench_need bench_restart_gap pulseaudio pactl python3 curl wrk unshare ip
BIN=$(bench_program bench_restart_gap "$BIN")
COUNTER_TOOL=$(bench_program bench_restart_gap "$(dirname "$BIN")/bench/soak_counter_tool")
bench_netns "$0" "$BIN" "$RUNS"

bench_workdir
bench_pulse pulse 0 "$CARDS"
# shellcheck disable=SC2086
"$COUNTER_TOOL" feed $FIFOS 2>"$WORK/feed.log" &
PIDS="$PIDS $!"

run=0
while [ "$run" -lt "$RUNS" ]; do
  run=$((run + 1))
  bench_run "$run"
  cards=$(i=0; while [ "$i" -lt "$CARDS" ]; do
    printf '%s{"id":"c%d","sourceType":"soundcard","deviceName":"Bench Card %d","format":"pcm16","sampleRate":48000,"channels":2,"recordingPath":"%s/archive/c%d"}' \
      "$([ "$i" -gt 0 ] && echo ,)" "$i" "$i" "$RUN" "$i"
    i=$((i + 1)); done)
  states=$(i=0; while [ "$i" -lt "$CARDS" ]; do
    printf '%s{"channelId":"c%d","deviceName":"Bench Card %d","channels":2,"sampleRate":48000,"bitDepth":16}' \
      "$([ "$i" -gt 0 ] && echo ,)" "$i" "$i"
    i=$((i + 1)); done)
  echo "{\"channels\":[$cards]}" >"$DATA/settings.json"
  echo "{\"recording\":[$states]}" >"$DATA/recording_state.json"

  PULSE_SERVER="unix:$WORK/pulse/native" bench_logger "$RUN/data" "$RUN/logger-1.log"
  sleep 4
  wrk -c 8 -t 4 -d 60s http://127.0.0.1:9157/api/status >"$RUN/wrk.log" 2>&1 &
  WRK=$!
  PIDS="$PIDS $WRK"
  sleep 3
  load=$(load_average)
  # The restart: SIGTERM, wait for the exit, start the same command again.
  kill -TERM "$LOGGER"
  wait "$LOGGER" || true
  PIDS=$(for p in $PIDS; do [ "$p" = "$LOGGER" ] || printf '%s ' "$p"; done)
  PULSE_SERVER="unix:$WORK/pulse/native" bench_logger "$RUN/data" "$RUN/logger-2.log"
  sleep 3
  bench_stop "$WRK" "$LOGGER"
  echo "run $run, load $load:"
  python3 - "$RUN" "$CARDS" <<'PY'
import glob, os, re, struct, subprocess, sys
run, cards = sys.argv[1], int(sys.argv[2])
PERIOD, RATE = 8192, 48000

def birth(path):
    return float(subprocess.check_output(["stat", "-c", "%.9W", path]).decode())

def frames(path):
    with open(path, "rb") as f:
        data = f.read()
    pos = data.find(b"data")
    body = data[pos + 8:]
    n = len(body) // 4
    return n, body

def counter(body, frame):
    left = struct.unpack_from("<h", body, frame * 4)[0]
    # ((n mod 8192) - 4096) / 8192 of full scale, read back to the nearest step of four
    return (round(left * 8192 / 32767) + 4096) % PERIOD

gaps = []
for c in range(cards):
    segs = sorted(glob.glob(f"{run}/archive/c{c}/*/*.wav"))
    if len(segs) != 2:
        print(f"  c{c}: {len(segs)} segments, not 2")
        continue
    n_old, body_old = frames(segs[0])
    n_new, body_new = frames(segs[1])
    coarse = birth(segs[1]) - (birth(segs[0]) + n_old / RATE)
    residual = (counter(body_new, 0) - counter(body_old, n_old - 1) - 1) % PERIOD
    k = round((coarse * RATE - residual) / PERIOD)
    gap = (residual + k * PERIOD) / RATE
    gaps.append(gap)
    print(f"  c{c}: gap {gap:.3f} s ({residual + k * PERIOD} frames; by the files' times {coarse:.3f} s)")
if gaps:
    print(f"  largest gap {max(gaps):.3f} s, smallest {min(gaps):.3f} s over {len(gaps)} channels")
def stamp(path, text):
    for line in open(path, errors="replace"):
        if text in line:
            h, m, s = line[11:23].split(":")
            return int(h) * 3600 + int(m) * 60 + float(s)
    return None
t, d = stamp(f"{run}/logger-1.log", "Termination requested"), stamp(f"{run}/logger-1.log", "Alarm notifier worker stopped")
s, r = stamp(f"{run}/logger-2.log", "starting on port"), stamp(f"{run}/logger-2.log", "HTTP server listening")
if None not in (t, d, s, r):
    print(f"  shutdown {d - t:.3f} s, exit to start {s - d:.3f} s, start-up {r - s:.3f} s")
PY
done
