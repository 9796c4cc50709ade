#!/bin/sh
# Soak of every recording format on a busy machine, run by hand (not by CI): one logger records
# 24 sound-card channels (pipe sources of a headless PulseAudio server fed a sample counter,
# soak_counter_tool feed) in turn as 16- and 24-bit WAV, MP3, MP2 and Ogg Vorbis, beside two
# spinning processes per core (nice 0) and, for each lossy format, an ffmpeg that records and
# encodes one of the same sources the same way: the control, which shows what the machine
# could still encode in another process.
#
# It prints, per channel, the frames lost: for WAV every place where the counter does not go
# on (soak_counter_tool check, which follows the files as they grow); for the encoded formats
# and their controls every place where the counter's sawtooth does not fall a period after
# the one before (soak_counter_tool encoded), with the decoded length beside the run's; 0
# breaks is the target. Then the logger's droppedSeconds and paddedSeconds per channel
# (/api/recording/state), the CPU of each channel's writer thread ("wr <id>") and of the
# whole logger per channel, each control's CPU, the logger's resident memory at the first
# sample and at the end, and the load average at every sample.
#
# Usage: bench/bench_soak_formats.sh [path/to/vexmora-logger] [seconds, default 1800]
# VEXMORA_BENCH_BUSY sets the spinning processes per core (default 2), VEXMORA_BENCH_SAMPLE the
# seconds between samples (default 60). Needs pulseaudio, pactl, ffmpeg (with PulseAudio
# input, libmp3lame, libtwolame and libvorbis), python3 and curl; runs in a private network
# namespace.
set -eu

BIN=${1:-build/vexmora-logger}
SECONDS_TOTAL=${2:-1800}
BUSY_PER_CORE=${VEXMORA_BENCH_BUSY:-2}
SAMPLE=${VEXMORA_BENCH_SAMPLE:-60}
CARDS=24
FORMATS="pcm16 pcm24 mp3 mp2 ogg"
BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"
. "$BENCH_LIB/pulse_sources.sh"

bench_need bench_soak_formats pulseaudio pactl ffmpeg python3 curl unshare ip
BIN=$(bench_program bench_soak_formats "$BIN")
TOOL=$(bench_program bench_soak_formats "$(dirname "$BIN")/bench/soak_counter_tool")
bench_netns "$0" "$BIN" "$SECONDS_TOTAL"

bench_workdir
bench_pulse pulse 0 "$CARDS"
# shellcheck disable=SC2086
"$TOOL" feed $FIFOS 2>"$WORK/feed.log" &
PIDS="$PIDS $!"

format_of() { echo "$FORMATS" | awk -v i="$1" '{ print $((i % NF) + 1) }'; }

bench_run soak
cards=$(i=0; while [ "$i" -lt "$CARDS" ]; do
  printf '%s{"id":"c%d","sourceType":"soundcard","deviceName":"Bench Card %d","format":"%s","bitrate":256,"sampleRate":48000,"channels":2,"recordingPath":"%s/archive/c%d"}' \
    "$([ "$i" -gt 0 ] && echo ,)" "$i" "$i" "$(format_of "$i")" "$RUN" "$i"
  i=$((i + 1)); done)
states=$(i=0; while [ "$i" -lt "$CARDS" ]; do
  printf '%s{"channelId":"c%d","deviceName":"Bench Card %d","channels":2,"sampleRate":48000,"bitDepth":%d}' \
    "$([ "$i" -gt 0 ] && echo ,)" "$i" "$i" "$([ "$(format_of "$i")" = pcm16 ] && echo 16 || echo 24)"
  i=$((i + 1)); done)
echo "{\"channels\":[$cards]}" >"$DATA/settings.json"
echo "{\"recording\":[$states]}" >"$DATA/recording_state.json"

busy=$(( $(nproc) * BUSY_PER_CORE ))
for _ in $(seq "$busy"); do
  sh -c 'while :; do :; done' &
  PIDS="$PIDS $!"
done

# The controls: the first channel of each lossy format has an ffmpeg beside it on its source.
CONTROLS=""
mkdir -p "$WORK/controls"
for f in mp3 mp2 ogg; do
  i=0
  while [ "$(format_of "$i")" != "$f" ]; do i=$((i + 1)); done
  case $f in
    mp3) codec=libmp3lame ;;
    mp2) codec=libtwolame ;;
    ogg) codec=libvorbis ;;
  esac
  PULSE_SERVER="unix:$WORK/pulse/native" ffmpeg -hide_banner -loglevel error -nostdin -f pulse -i "card$i" \
    -ac 2 -ar 48000 -c:a "$codec" -b:a 256k "$WORK/controls/c$i.$f" 2>"$WORK/controls/c$i.log" &
  CONTROLS="$CONTROLS $!:c$i.$f"
  PIDS="$PIDS $!"
done

PULSE_SERVER="unix:$WORK/pulse/native" bench_logger "$RUN/data" "$RUN/logger.log"
# shellcheck disable=SC2046
"$TOOL" check 30 $(i=0; while [ "$i" -lt "$CARDS" ]; do
  case $(format_of "$i") in pcm*) echo "$RUN/archive/c$i" ;; esac; i=$((i + 1)); done) >"$WORK/counter.log" 2>&1 &
CHECKER=$!
PIDS="$PIDS $CHECKER"

# Thread CPU ticks of the logger by thread name, as "name ticks" lines.
thread_ticks() {
  for t in /proc/"$LOGGER"/task/*; do
    name=$(cat "$t/comm" 2>/dev/null) || continue
    ticks=$(sed 's/^.*) //' "$t/stat" 2>/dev/null | awk '{ print $12 + $13 }') || continue
    echo "$name|$ticks"
  done
}

echo "$busy spinning processes on $(nproc) processors; ${SECONDS_TOTAL} s of $CARDS channels ($FORMATS in turn)"
echo "minute  RSS MiB  load 1/5/15"
t0=$(date +%s.%N)
cpu0=$(cpu_ticks "$LOGGER")
thread_ticks >"$WORK/threads0"
for c in $CONTROLS; do echo "${c%%:*} $(cpu_ticks "${c%%:*}")"; done >"$WORK/controls0"
elapsed=0 first_rss=""
while [ "$elapsed" -lt "$SECONDS_TOTAL" ]; do
  step=$SAMPLE
  [ $((elapsed + step)) -le "$SECONDS_TOTAL" ] || step=$((SECONDS_TOTAL - elapsed))
  sleep "$step"
  elapsed=$((elapsed + step))
  rss=$(rss_kib "$LOGGER")
  [ -n "$first_rss" ] || first_rss=$rss
  awk -v e="$elapsed" -v r="$rss" -v l="$(load_average)" 'BEGIN { printf "%6.1f %8.1f  %s\n", e / 60, r / 1024, l }'
done
t1=$(date +%s.%N)
cpu1=$(cpu_ticks "$LOGGER")
thread_ticks >"$WORK/threads1"
for c in $CONTROLS; do echo "${c%%:*} $(cpu_ticks "${c%%:*}")"; done >"$WORK/controls1"
last_rss=$(rss_kib "$LOGGER")
cp "$WORK/feed.log" "$WORK/feed.at-end"
load=$(load_average)
curl -sf http://127.0.0.1:9157/api/recording/state >"$WORK/state.json" || echo "{}" >"$WORK/state.json"
span=$(awk -v t0="$t0" -v t1="$t1" 'BEGIN { print t1 - t0 }')
[ -d "/proc/$LOGGER" ] || echo "the logger ended during the run"

for c in $CONTROLS; do kill -INT "${c%%:*}" 2>/dev/null || true; done
bench_stop "$LOGGER"
for c in $CONTROLS; do wait "${c%%:*}" 2>/dev/null || true; done
kill -TERM "$CHECKER" 2>/dev/null || true
wait "$CHECKER" 2>/dev/null || true
hz=$(getconf CLK_TCK)

echo
echo "load average at the end: $load; the logger's RSS $(awk -v a="$first_rss" -v b="$last_rss" \
  'BEGIN { printf "%.1f MiB at the first sample, %.1f MiB at the end", a / 1024, b / 1024 }')"
awk -v a="$cpu0" -v b="$cpu1" -v hz="$hz" -v s="$span" -v n="$CARDS" \
  'BEGIN { printf "the logger: %.2f %% of a processor per channel (all its threads)\n", 100 * (b - a) / hz / s / n }'
echo
echo "per channel: format, frames lost (breaks of the counter), droppedSeconds, paddedSeconds, writer thread CPU %"
sed -n '/^final/,$p' "$WORK/counter.log" | sed 1d >"$WORK/pcm"
i=0
while [ "$i" -lt "$CARDS" ]; do
  f=$(format_of "$i")
  case $f in
    pcm*) result=$(awk -v d="$RUN/archive/c$i:" '$1 == d { print $(NF - 1) " breaks, " $2 " s checked" }' "$WORK/pcm") ;;
    *) result=$("$TOOL" encoded "$RUN/archive/c$i" | sed 's/^ *[^:]*: //') ;;
  esac
  figures=$(python3 -c '
import json, sys
s = json.load(open(sys.argv[1])).get(sys.argv[2], {})
print("dropped %.3f s, padded %.3f s" % (s.get("droppedSeconds", -1), s.get("paddedSeconds", -1)))' "$WORK/state.json" "c$i")
  cpu=$(awk -F'|' -v n="wr c$i" -v hz="$hz" -v s="$span" 'FNR == NR { a[$1] = $2; next }
    $1 == n { printf "%.2f", 100 * ($2 - a[$1]) / hz / s }' "$WORK/threads0" "$WORK/threads1")
  printf '  c%-3s %-6s %s; %s; writer %s %%\n' "$i" "$f" "$result" "$figures" "${cpu:-?}"
  i=$((i + 1))
done
awk -F'|' -v hz="$hz" -v s="$span" 'FNR == NR { a[$1] = $2; next }
  $1 == "pulse-loop" { printf "  the capture thread (pulse-loop, every channel): %.2f %%\n", 100 * ($2 - a[$1]) / hz / s }' \
  "$WORK/threads0" "$WORK/threads1"
echo
echo "the controls (ffmpeg recording and encoding the same source beside the logger, ${span%.*} s):"
for c in $CONTROLS; do
  pid=${c%%:*} file=${c#*:}
  awk -v p="$pid" -v hz="$hz" -v s="$span" 'FNR == NR { a[$1] = $2; next }
    $1 == p { printf "  ffmpeg %s: %.2f %% CPU; ", f, 100 * ($2 - a[$1]) / hz / s }' f="$file" \
    "$WORK/controls0" "$WORK/controls1"
  "$TOOL" encoded "$WORK/controls/$file" | sed 's/^ *[^:]*: //'
done
tail -1 "$WORK/feed.at-end" | sed 's/^/the feeder (a minute before the end at the latest): /'
grep -c "writer cannot keep up" "$RUN/logger.log" | sed 's/^/queue-full warnings in the log: /' || true
grep -e "Channel writer threads run" -e "Connected to the PulseAudio server" "$RUN/logger.log" | sed 's/^.*AudioEngine: /  /' | sort -u
