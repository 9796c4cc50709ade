#!/bin/sh
# Whole-process benchmark of the control ports.
# WebSocket: getStatus round trips over 1 and 8 sessions from Poco's client
# (control_bench_tool ws) against the logger's port 9264, beside a python3-websockets echo
# server answering the same text on port 9300; prints both rates and their ratio (the goal
# is at least the echo's rate).
# UDP: 2,000 "REC 1" a second for 10 s to a channel that records (a stream fed by ffmpeg over
# loopback), beside `socat -u UDP-RECV:9301 /dev/null` receiving the same flood; prints the
# logger's CPU over what it spends recording alone, socat's, their ratio (goal: within 3x),
# and how many of the commands the logger logged.
#
# Usage: bench/bench_control.sh [build folder] [seconds per WebSocket run]
# Needs curl, ffmpeg, Debian's python3 with python3-websockets, socat, ip and unshare; runs in a
# private network namespace (the ports are fixed), so it needs root or user namespaces.
set -eu

BUILD=${1:-build}
SECONDS_WS=${2:-10}
UDP_RATE=2000
UDP_SECONDS=10

BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"

bench_need bench_control curl ffmpeg python3 socat unshare ip
/usr/bin/python3 -c 'import websockets' 2>/dev/null || {
  echo "bench_control: install python3-websockets (or run scripts/install-deps.sh)" >&2
  exit 2
}
BIN=$(bench_program bench_control "$BUILD/vexmora-logger")
TOOL=$(bench_program bench_control "$BUILD/bench/control_bench_tool")
bench_netns "$0" "$BUILD" "$SECONDS_WS"
bench_workdir

cat /proc/loadavg | sed 's/^/load average at start: /'

# The stream the channel records.
bench_tone_stream bench
bench_logger "$WORK/data" "$WORK/logger.log"

/usr/bin/python3 - >"$WORK/echo.log" 2>&1 <<'PY' &
import asyncio, websockets
async def echo(ws, *_):
    async for message in ws:
        await ws.send(message)
async def main():
    async with websockets.serve(echo, "127.0.0.1", 9300, max_size=4096):
        await asyncio.Future()
asyncio.run(main())
PY
PIDS="$PIDS $!"
sleep 1

STATUS='{"action":"getStatus"}'
for n in 1 8; do
  logger_rate=$("$TOOL" ws 9264 "$n" "$SECONDS_WS" "$STATUS")
  echo_rate=$("$TOOL" ws 9300 "$n" "$SECONDS_WS" "$STATUS")
  awk -v n="$n" -v l="$logger_rate" -v e="$echo_rate" 'BEGIN {
    printf "websocket %d session(s): logger %d round trips/s, python3-websockets echo %d/s, ratio %.2f\n", n, l, e, l / e }'
done

# The channel records before the flood, so every REC finds it recording.
"$TOOL" udp 9263 1 1 "REC 1" >/dev/null
for _ in $(seq 100); do
  curl -sf http://127.0.0.1:9157/api/recording/state | grep -q '"recording":true' && break
  sleep 0.1
done
curl -sf http://127.0.0.1:9157/api/recording/state | grep -q '"recording":true' || {
  echo "bench_control: the channel does not record; see $WORK/logger.log" >&2
  exit 1
}
sleep 2

hz=$(getconf CLK_TCK)
# The logger's CPU while it records alone, over the same span as the flood.
b0=$(cpu_ticks "$LOGGER"); sleep "$UDP_SECONDS"; b1=$(cpu_ticks "$LOGGER")
before=$(grep -c "Received UDP command: 'REC 1'" "$WORK/logger.log" || true)
l0=$(cpu_ticks "$LOGGER")
"$TOOL" udp 9263 "$UDP_RATE" "$UDP_SECONDS" "REC 1" >/dev/null
sleep 1
l1=$(cpu_ticks "$LOGGER")
logged=$(( $(grep -c "Received UDP command: 'REC 1'" "$WORK/logger.log" || true) - before ))

socat -u UDP-RECV:9301 /dev/null &
SOCAT=$!
PIDS="$PIDS $SOCAT"
sleep 0.5
s0=$(cpu_ticks "$SOCAT")
"$TOOL" udp 9301 "$UDP_RATE" "$UDP_SECONDS" "REC 1" >/dev/null
sleep 1
s1=$(cpu_ticks "$SOCAT")

awk -v hz="$hz" -v b=$((b1 - b0)) -v l=$((l1 - l0)) -v s=$((s1 - s0)) -v t="$UDP_SECONDS" \
    -v sent=$((UDP_RATE * UDP_SECONDS)) -v logged="$logged" 'BEGIN {
  extra = l - b; if (extra < 0) extra = 0
  printf "udp %d REC/s for %d s: logger %.2f s CPU over recording alone (%.2f s with it), socat %.2f s", sent / t, t, extra / hz, l / hz, s / hz
  if (s > 0) printf ", ratio %.2f", extra / s; else printf ", ratio n/a (socat used under one tick)"
  printf "; logged %d of %d\n", logged, sent }'
cat /proc/loadavg | sed 's/^/load average at end: /'
