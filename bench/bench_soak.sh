#!/bin/sh
# Soak benchmark, run by hand (not by CI): one logger records 32 sound-card channels (WAV from
# pipe sources of a headless PulseAudio server) and 32 stream channels (MP3 re-encoded from
# local 128 kbit/s HTTP streams) for a long time. Every 30 s it samples the logger's resident
# memory; at the end it prints the slope of RSS after the first five minutes (least squares,
# KiB per minute), the blocks the logger reported dropped ("dropped N audio chunk(s)" in its
# log), and whether every channel's files grew at the real-time rate over the run.
#
# Usage: bench/bench_soak.sh [path/to/vexmora-logger] [seconds, default 3600] [busy]
# With "busy", one spinning process per core (nice 0) competes with the logger for the
# whole run, to show what the logger drops or queues when the machine is overloaded.
# VEXMORA_BENCH_CARDS and VEXMORA_BENCH_STREAMS change the channel counts (to tell which kind
# of channel a growth comes with), VEXMORA_BENCH_SAMPLE the seconds between samples, and
# VEXMORA_BENCH_WRAP runs the logger under a tool (heaptrack -o FILE, valgrind ...; the
# memory figures are then the tool's process's). VEXMORA_BENCH_COUNTER=1 is the counter run:
# the cards record 16-bit WAV of a sample counter (soak_counter_tool in the build's bench
# folder feeds it and follows the segments as they grow, so the disk holds little of them),
# and the end reports, per channel, every place where the counter does not go on: frames
# lost, repeated or silence put in, 0 when the logger lost nothing.
# Needs pulseaudio, pactl, ffmpeg, python3 and curl, and room for what it records (checked at
# the start); runs in a private network namespace.
set -eu

BIN=${1:-build/vexmora-logger}
SECONDS_TOTAL=${2:-3600}
BUSY=${3:-}
CARDS=${VEXMORA_BENCH_CARDS:-32}
STREAMS=${VEXMORA_BENCH_STREAMS:-32}
SAMPLE=${VEXMORA_BENCH_SAMPLE:-30}
COUNTER=${VEXMORA_BENCH_COUNTER:-}
CARD_FORMAT=pcm24
CARD_RATE=288000
if [ -n "$COUNTER" ]; then
  CARD_FORMAT=pcm16
  CARD_RATE=192000
fi
BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"
. "$BENCH_LIB/pulse_sources.sh"
. "$BENCH_LIB/stream_server.sh"

bench_need bench_soak pulseaudio pactl ffmpeg python3 curl unshare ip
BIN=$(bench_program bench_soak "$BIN")
[ -z "$COUNTER" ] || COUNTER_TOOL=$(bench_program bench_soak "$(dirname "$BIN")/bench/soak_counter_tool")
bench_netns "$0" "$BIN" "$SECONDS_TOTAL" "$BUSY"

bench_workdir
# What the run writes: 288,000 B/s per WAV card (48 kHz stereo 24-bit) and 16,000 B/s per
# MP3 stream, 33 GB an hour with the default counts. A full volume would end the run halfway
# with figures of a logger whose writes fail.
kept=$CARD_RATE
[ -z "$COUNTER" ] || kept=0 # the checker punches what it checked out of the disk
need=$(( (CARDS * kept + STREAMS * 16000) * SECONDS_TOTAL / 1024 + 1048576 ))
free=$(df -Pk "$WORK" | awk 'NR == 2 { print $4 }')
if [ "$free" -lt "$need" ]; then
  echo "bench_soak: $WORK has $((free / 1048576)) GiB free, the run writes about $((need / 1048576)) GiB" >&2
  exit 1
fi
if [ "$CARDS" -gt 0 ]; then
  bench_pulse pulse 0 "$CARDS"
  if [ -n "$COUNTER" ]; then
    # shellcheck disable=SC2086
    "$COUNTER_TOOL" feed $FIFOS 2>"$WORK/feed.log" &
    PIDS="$PIDS $!"
  else
    bench_feed
  fi
fi
bench_stream_server

bench_run soak
comma() { [ "$1" -gt 0 ] || [ "$CARDS" -gt 0 ] && echo , || true; } # before stream channel I
cards=$(i=0; while [ "$i" -lt "$CARDS" ]; do
  printf '%s{"id":"c%d","sourceType":"soundcard","deviceName":"Bench Card %d","format":"%s","sampleRate":48000,"channels":2,"recordingPath":"%s/archive/cards/c%d"}' \
    "$([ "$i" -gt 0 ] && echo ,)" "$i" "$i" "$CARD_FORMAT" "$RUN" "$i"
  i=$((i + 1)); done)
streams=$(i=0; while [ "$i" -lt "$STREAMS" ]; do
  printf '%s{"id":"s%d","sourceType":"stream","streamUrl":"http://127.0.0.1:8090/s%d.mp3","format":"mp3","bitrate":128,"sampleRate":44100,"channels":2,"recordingPath":"%s/archive/streams/s%d"}' \
    "$(comma "$i")" "$i" "$i" "$RUN" "$i"
  i=$((i + 1)); done)
states=$(i=0; while [ "$i" -lt "$CARDS" ]; do
  printf '%s{"channelId":"c%d","deviceName":"Bench Card %d","channels":2,"sampleRate":48000,"bitDepth":%d}' \
    "$([ "$i" -gt 0 ] && echo ,)" "$i" "$i" "$([ -n "$COUNTER" ] && echo 16 || echo 24)"
  i=$((i + 1)); done; i=0; while [ "$i" -lt "$STREAMS" ]; do
  printf '%s{"channelId":"s%d","deviceName":"","channels":2,"sampleRate":44100,"bitDepth":24}' "$(comma "$i")" "$i"
  i=$((i + 1)); done)
echo "{\"channels\":[$cards$streams]}" >"$DATA/settings.json"
echo "{\"recording\":[$states]}" >"$DATA/recording_state.json"

if [ "$BUSY" = busy ]; then
  for _ in $(seq "$(nproc)"); do
    sh -c 'while :; do :; done' &
    PIDS="$PIDS $!"
  done
fi

PULSE_SERVER="unix:$WORK/pulse/native" bench_logger "$RUN/data" "$RUN/logger.log"
if [ -n "$COUNTER" ]; then
  # shellcheck disable=SC2046
  "$COUNTER_TOOL" check 30 $(i=0; while [ "$i" -lt "$CARDS" ]; do echo "$RUN/archive/cards/c$i"; i=$((i + 1)); done) \
    >"$WORK/counter.log" 2>&1 &
  CHECKER=$!
  PIDS="$PIDS $CHECKER"
fi
snaps=$(mktemp -d)
python3 "$BENCH_LIB/outputs.py" snap "$snaps/before" "$RUN/archive/cards" "$RUN/archive/streams"
t0=$(date +%s.%N)
echo "minute  RSS MiB  PSS MiB  load 1/5/15"
elapsed=0
: >"$WORK/rss"
while [ "$elapsed" -lt "$SECONDS_TOTAL" ]; do
  sleep "$SAMPLE"
  elapsed=$((elapsed + SAMPLE))
  rss=$(rss_kib "$LOGGER")
  echo "$elapsed $rss" >>"$WORK/rss"
  awk -v e="$elapsed" -v r="$rss" -v p="$(pss_kib "$LOGGER")" -v l="$(load_average)" \
    'BEGIN { printf "%6.1f %8.1f %8.1f  %s\n", e / 60, r / 1024, p / 1024, l }'
done
t1=$(date +%s.%N)
python3 "$BENCH_LIB/outputs.py" snap "$snaps/after" "$RUN/archive/cards" "$RUN/archive/streams"
[ -d "/proc/$LOGGER" ] || echo "the logger ended during the run"

for from in fifth:300 tenth:600; do
  awk -v name="${from%%:*}" -v from="${from#*:}" '$1 > from { n++; x += $1 / 60; y += $2; xx += ($1 / 60) ^ 2; xy += $1 / 60 * $2 }
    END { if (n < 2) { printf "RSS slope: too short a run (needs samples after the %s minute)\n", name; exit }
          printf "RSS slope after the %s minute: %.1f KiB per minute over %d samples\n",
            name, (n * xy - x * y) / (n * xx - x * x), n }' "$WORK/rss"
done
dropped=$(grep -o 'dropped [0-9]* audio chunk' "$RUN/logger.log" | awk '{ print $2 }' | sort -n | tail -1)
echo "blocks dropped (largest count any channel reported): ${dropped:-0}"
grep -c "writer cannot keep up" "$RUN/logger.log" | sed 's/^/drop warnings in the log: /'
span=$(awk -v t0="$t0" -v t1="$t1" 'BEGIN { print t1 - t0 }')
# The counter run's files hold holes where they were checked: the counter says what they held.
[ "$CARDS" -eq 0 ] || [ -n "$COUNTER" ] || python3 "$BENCH_LIB/outputs.py" check "$snaps/before" "$snaps/after" "$span" \
  "$CARDS" "cards=$RUN/archive/cards=$CARD_RATE" || echo "     NOT VERIFIED: a sound-card channel did not record at the real-time rate"
if [ -n "$COUNTER" ]; then
  bench_stop "$LOGGER"
  kill -TERM "$CHECKER" 2>/dev/null || true
  wait "$CHECKER" 2>/dev/null || true
  echo "the counter, where it does not go on (frames lost, repeated or silence put in) per channel:"
  sed -n '/^final/,$p' "$WORK/counter.log"
  tail -1 "$WORK/feed.log" | sed 's/^/the feeder: /'
fi
[ "$STREAMS" -eq 0 ] || python3 "$BENCH_LIB/outputs.py" check "$snaps/before" "$snaps/after" "$span" "$STREAMS" \
  "streams=$RUN/archive/streams=16000" || echo "     NOT VERIFIED: a stream channel did not record at the real-time rate"
rm -rf "$snaps"
bench_stop "$LOGGER"
