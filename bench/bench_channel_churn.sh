#!/bin/sh
# Memory benchmark, run by hand (not by CI): one logger has its sound-card channel (a pipe
# source of a headless PulseAudio server) and its stream channel (a local MP3 stream) taken
# away and given back through the settings API, again and again. A channel that leaves
# anything behind when it stops shows as resident memory growing with the rounds; a cache
# that levels off shows as growth in the first rounds only. Prints the logger's RSS every
# tenth round, the growth over the second half of the rounds (KiB per round), and whether the
# channels still record at the end.
#
# Usage: bench/bench_channel_churn.sh [path/to/vexmora-logger] [rounds, default 100]
# Needs pulseaudio, pactl, ffmpeg, python3 and curl; runs in a private network namespace.
set -eu

BIN=${1:-build/vexmora-logger}
ROUNDS=${2:-100}
BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"
. "$BENCH_LIB/pulse_sources.sh"
. "$BENCH_LIB/stream_server.sh"

bench_need bench_channel_churn pulseaudio pactl ffmpeg python3 curl unshare ip
BIN=$(bench_program bench_channel_churn "$BIN")
bench_netns "$0" "$BIN" "$ROUNDS"

bench_workdir
bench_pulse pulse 0 1
bench_feed
bench_stream_server

bench_run churn
CHANNELS='[{"id":"c0","sourceType":"soundcard","deviceName":"Bench Card 0","format":"pcm24","sampleRate":48000,"channels":2,"recordingPath":"'"$RUN"'/archive/c0"},
 {"id":"s0","sourceType":"stream","streamUrl":"http://127.0.0.1:8090/s0.mp3","format":"mp3","bitrate":128,"sampleRate":44100,"channels":2,"recordingPath":"'"$RUN"'/archive/s0"}]'
echo "{\"channels\":$CHANNELS}" >"$DATA/settings.json"
PULSE_SERVER="unix:$WORK/pulse/native" VEXMORA_LOG_LEVEL=warning bench_logger "$RUN/data" "$RUN/logger.log"

# settle CONDITION: waits up to 10 s until the recording state matches (grep -q on it).
state() { curl -sf http://127.0.0.1:9157/api/recording/state || true; }
running_both() { s=$(state); echo "$s" | grep -q '"c0"' && echo "$s" | grep -q '"s0"'; }
wait_for() { # FUNCTION
  for _ in $(seq 100); do "$1" && return 0; sleep 0.1; done
  return 1
}
running_none() { ! state | grep -q '"c0"\|"s0"'; }
post_to() { curl -s -o /dev/null -X POST -H 'Content-Type: application/json' --data "$2" "http://127.0.0.1:9157$1" || true; }
post() { post_to /api/settings "$1"; }

record() { for c in c0 s0; do post_to /api/recording/start "{\"channelId\":\"$c\"}"; done; }

wait_for running_both || echo "     (the channels did not start)"
record
sleep 3
echo "round  RSS MiB  load 1/5/15"
: >"$WORK/rss"
round=0 failures=0
while [ "$round" -lt "$ROUNDS" ]; do
  round=$((round + 1))
  post '{"channels":[]}'
  wait_for running_none || failures=$((failures + 1))
  post "{\"channels\":$CHANNELS}"
  wait_for running_both || failures=$((failures + 1))
  record
  sleep 1 # both record a little before they go again
  if [ $((round % 10)) = 0 ] || [ "$round" = 1 ]; then
    rss=$(rss_kib "$LOGGER")
    echo "$round $rss" >>"$WORK/rss"
    awk -v r="$round" -v k="$rss" -v l="$(load_average)" 'BEGIN { printf "%5d %8.1f  %s\n", r, k / 1024, l }'
  fi
done
awk -v half="$((ROUNDS / 2))" '$1 >= half { n++; x += $1; y += $2; xx += $1 * $1; xy += $1 * $2 }
  END { if (n < 2) { print "growth: too few rounds"; exit }
        printf "growth over the second half of the rounds: %.1f KiB per round\n", (n * xy - x * y) / (n * xx - x * x) }' "$WORK/rss"
echo "rounds whose start or stop did not show within 10 s: $failures"
before=$(du -sb "$RUN/archive" | cut -f1); sleep 5; after=$(du -sb "$RUN/archive" | cut -f1)
[ "$after" -gt "$before" ] && echo "the channels still record at the end" || echo "     NOT VERIFIED: nothing recorded at the end"
bench_stop "$LOGGER"
