#!/bin/sh
# Whole-process benchmark of datagram ingest: a paced sender loops a transport stream to a
# multicast group at 20, 50 and 100 Mbit/s; side by side on the same group, the logger's
# stream reader (datagram_ingest_tool read: the reader into its FIFO, drained as the stream
# receiver drains it) and `ffmpeg -i udp://... -c copy -f mpegts` receive it. Prints each
# side's CPU share of one core over the measured span, their ratio, and what the reader
# received of what was sent with the continuity errors it saw (the sender numbers the
# packets as one endless stream, so any error is a lost datagram).
#
# Usage: bench/bench_datagram_ingest.sh [build folder] [seconds measured per rate]
# Needs ffmpeg, ip and unshare; runs in a private network namespace with multicast on lo,
# so it needs root or unprivileged user namespaces.
set -eu

BUILD=${1:-build}
MEASURE=${2:-20}
RATES=${VEXMORA_BENCH_RATES:-"20 50 100"}
WARMUP=3

BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"

bench_need bench_datagram_ingest ffmpeg unshare ip
TOOL=$(bench_program bench_datagram_ingest "$BUILD/bench/datagram_ingest_tool")
bench_netns "$0" "$BUILD" "$MEASURE"
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo

bench_workdir

# Ten seconds of 720p MPEG-2 video at 20 Mbit/s with MP2 audio; the sender paces it at the
# rate under test, looping.
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=10" \
  -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=10" -c:v mpeg2video -b:v 20M -maxrate 20M \
  -bufsize 4M -c:a mp2 -b:a 192k -f mpegts "$WORK/source.ts"

GROUP=239.2.2.1
PORT=1234
printf '%-6s %-8s %10s %-16s %s\n' Mbit/s who "CPU %core" "load 1/5/15" "received"
for rate in $RATES; do
  "$TOOL" read "udp://@$GROUP:$PORT" >"$WORK/reader$rate.txt" 2>&1 &
  reader=$!
  ffmpeg -hide_banner -loglevel error -nostdin \
    -i "udp://$GROUP:$PORT?buffer_size=8388608&fifo_size=1000000&overrun_nonfatal=1" \
    -c copy -f mpegts -y /dev/null >"$WORK/ffmpeg$rate.txt" 2>&1 &
  ff=$!
  PIDS="$PIDS $reader $ff"
  sleep 1
  "$TOOL" send "$WORK/source.ts" "$GROUP" "$PORT" "$rate" $((WARMUP + MEASURE + 1)) >"$WORK/sender$rate.txt" &
  sender=$!
  PIDS="$PIDS $sender"
  sleep "$WARMUP"
  r0=$(cpu_ticks "$reader") f0=$(cpu_ticks "$ff") t0=$(date +%s.%N)
  sleep "$MEASURE"
  r1=$(cpu_ticks "$reader") f1=$(cpu_ticks "$ff") t1=$(date +%s.%N)
  load=$(load_average)
  wait "$sender"
  sleep 0.5
  bench_stop "$reader" "$ff"
  sent=$(awk '{ print $2 }' "$WORK/sender$rate.txt")
  awk -v rate="$rate" -v rt="$((r1 - r0))" -v ft="$((f1 - f0))" -v hz="$(getconf CLK_TCK)" -v t0="$t0" -v t1="$t1" \
      -v load="$load" -v sent="$sent" -v got="$(cat "$WORK/reader$rate.txt")" 'BEGIN {
    span = t1 - t0
    r = 100 * rt / hz / span; f = 100 * ft / hz / span
    printf "%-6s %-8s %10.2f %-16s %s of %s sent bytes\n", rate, "reader", r, load, got, sent
    printf "%-6s %-8s %10.2f\n", rate, "ffmpeg", f
    if (f > 0) printf "%-6s %-8s %10.2f\n", rate, "ratio", r / f
  }'
done
