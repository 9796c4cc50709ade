#!/bin/sh
# Whole-process benchmark of the start-up on a slow sound server: for N = 1, 16 and 64
# sound-card channels, all recording at the last run's end (recording_state.json lists them),
# a headless PulseAudio server offers N pipe sources fed in real time and is slowed down by a
# duty cycle of SIGSTOP and SIGCONT (it runs RUN_MS out of every PERIOD_MS, so every round
# trip to it waits up to a period, as on a loaded or swapping machine). Each round starts the
# logger and reports the seconds from its start until its web port answers GET /api/status and
# until every channel records (/api/recording/state), and the load average; at the end the
# median and range over the rounds. The logger opens its channels before it serves the web
# port, so both times show how the opens add up.
#
# Usage: bench/bench_startup.sh [path/to/vexmora-logger] [rounds]
# VEXMORA_BENCH_COUNTS (default "1 16 64"), VEXMORA_BENCH_RUN_MS (default 20) and
# VEXMORA_BENCH_PERIOD_MS (default 200) choose the runs. Needs pulseaudio, pactl, python3 and
# curl; runs in a private network namespace (the web port is fixed), so it needs root or
# unprivileged user namespaces.
set -eu

BIN=${1:-build/vexmora-logger}
ROUNDS=${2:-3}
COUNTS=${VEXMORA_BENCH_COUNTS:-"1 16 64"}
RUN_MS=${VEXMORA_BENCH_RUN_MS:-20}
PERIOD_MS=${VEXMORA_BENCH_PERIOD_MS:-200}
LIMIT=180 # seconds a round may take before it counts as failed

BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"
. "$BENCH_LIB/pulse_sources.sh"

bench_need bench_startup pulseaudio pactl python3 curl unshare ip
BIN=$(bench_program bench_startup "$BIN")
bench_netns "$0" "$BIN" "$ROUNDS"

bench_workdir
RESULTS=$WORK/startup.txt

# Runs the process RUN_MS out of every PERIOD_MS until ended; leaves it running.
slow_down() { # pid
  python3 - "$1" "$RUN_MS" "$PERIOD_MS" <<'PY' &
import os, signal, sys, time
pid, run, period = int(sys.argv[1]), float(sys.argv[2]) / 1000, float(sys.argv[3]) / 1000
def leave(*_):
    os.kill(pid, signal.SIGCONT)
    sys.exit(0)
signal.signal(signal.SIGTERM, leave)
while True:
    os.kill(pid, signal.SIGSTOP)
    time.sleep(period - run)
    os.kill(pid, signal.SIGCONT)
    time.sleep(run)
PY
  SLOWER=$!
  PIDS="$PIDS $SLOWER"
}

# Seconds since T0 (date +%s.%N) until the command succeeds; "-" past LIMIT.
seconds_until() { # t0 command...
  t0=$1
  shift
  while ! "$@" >/dev/null 2>&1; do
    if awk -v t0="$t0" -v now="$(date +%s.%N)" -v l="$LIMIT" 'BEGIN { exit !(now - t0 > l) }'; then
      echo -
      return
    fi
    sleep 0.05
  done
  awk -v t0="$t0" -v now="$(date +%s.%N)" 'BEGIN { printf "%.2f", now - t0 }'
}
all_recording() { # N
  [ "$(curl -sf http://127.0.0.1:9157/api/recording/state |
    python3 -c 'import json, sys; print(sum(1 for c in json.load(sys.stdin).values() if c["recording"]))')" = "$1" ]
}

echo "start-up on a PulseAudio server that runs ${RUN_MS} ms of every ${PERIOD_MS} ms, $ROUNDS rounds, $(nproc) CPUs"
printf '%-4s %-5s %16s %20s  %s\n' N round "web port s" "all recording s" "load 1/5/15"
for N in $COUNTS; do
  SERVERS="" FIFOS=""
  bench_pulse "pulse$N" 0 "$N"
  SERVER=$SERVERS
  bench_feed
  FEEDER=$!
  round=1
  while [ "$round" -le "$ROUNDS" ]; do
    bench_run "$N-$round"
    bench_settings "$DATA" "$N" \
      "{\"id\":\"c{i}\",\"sourceType\":\"soundcard\",\"deviceName\":\"Bench Card {i}\",\"format\":\"pcm16\",\"sampleRate\":48000,\"channels\":2,\"recordingPath\":\"$RUN/archive/c{i}\"}" \
      "{\"channelId\":\"c{i}\",\"deviceName\":\"Bench Card {i}\",\"channels\":2,\"sampleRate\":48000,\"bitDepth\":16}"
    # shellcheck disable=SC2086
    slow_down $SERVER
    t0=$(date +%s.%N)
    ProgramData="$RUN/data" PULSE_SERVER="unix:$WORK/pulse$N/native" VEXMORA_LOG_LEVEL=warning "$BIN" >"$RUN/logger.log" 2>&1 &
    LOGGER=$!
    PIDS="$PIDS $LOGGER"
    web=$(seconds_until "$t0" curl -sf -o /dev/null http://127.0.0.1:9157/api/status)
    recording=$(seconds_until "$t0" all_recording "$N")
    load=$(load_average)
    printf '%-4s %-5s %16s %20s  %s\n' "$N" "$round" "$web" "$recording" "$load"
    echo "$N $web $recording" >>"$RESULTS"
    bench_stop "$SLOWER"
    bench_stop "$LOGGER"
    round=$((round + 1))
  done
  # shellcheck disable=SC2086
  bench_stop "$FEEDER" $SERVER
done

echo
echo "median (range) over the rounds, seconds from the start"
for N in $COUNTS; do
  for column in 2 3; do
    awk -v n="$N" -v c="$column" '$1 == n && $c != "-" { print $c }' "$RESULTS" | sort -g |
      awk -v n="$N" -v c="$column" -v all="$ROUNDS" '{ v[NR] = $1 } END {
        what = c == 2 ? "web port answers" : "every channel records"
        if (NR == 0) { printf "%-4d %-22s none of %d rounds within the limit\n", n, what, all; exit }
        printf "%-4d %-22s %.2f (%.2f-%.2f)%s\n", n, what, v[int((NR + 1) / 2)], v[1], v[NR],
          NR < all ? sprintf(", %d of %d rounds past the limit", all - NR, all) : "" }'
  done
done
