#!/bin/sh
# Whole-process benchmark of live listening: N curl listeners of one channel's raw live audio
# (48 kHz 16-bit stereo, 192,000 bytes a second) from the logger, beside icecast2 relaying the
# same PCM from ffmpeg to N curl listeners. Prints each side's CPU per listener over what it
# spends without listeners, their ratio (goal: at most 2x icecast2's), each side's resident
# memory halfway through the run against its own without listeners, and the smallest share
# of the samples a listener received (goal: at least 99 %).
# The web port admits 16 long answers at once, so the logger's runs stop at 16 listeners;
# icecast2 also serves 24.
#
# Usage: bench/bench_monitor_listeners.sh [build folder] [seconds per run]
# Needs curl, ffmpeg, icecast2, ip and unshare; runs in a private network namespace (the
# ports are fixed), so it needs root or user namespaces.
set -eu

BUILD=${1:-build}
SECS=${2:-10}
RATE_BYTES=192000

BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"

bench_need bench_monitor_listeners curl ffmpeg icecast2 unshare ip
BIN=$(bench_program bench_monitor_listeners "$BUILD/vexmora-logger")
bench_netns "$0" "$BUILD" "$SECS"
bench_workdir
chmod 777 "$WORK"

cat /proc/loadavg | sed 's/^/load average at start: /'

# The channel: a stream decoded by the logger at 48 kHz stereo.
bench_tone_stream bench
VEXMORA_LOG_LEVEL=warning bench_logger "$WORK/data" "$WORK/logger.log"

# icecast2 with one mount fed the same PCM as WAV by ffmpeg.
mkdir -p "$WORK/icecast-log"
chmod 777 "$WORK/icecast-log"
cat >"$WORK/icecast.xml" <<XML
<icecast>
  <limits><clients>64</clients><sources>2</sources></limits>
  <authentication><source-password>bench</source-password><admin-password>bench</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>8000</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <paths><logdir>$WORK/icecast-log</logdir><webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>1</loglevel></logging>
  <security><chroot>0</chroot><changeowner><user>nobody</user><group>nogroup</group></changeowner></security>
</icecast>
XML
icecast2 -c "$WORK/icecast.xml" >"$WORK/icecast.out" 2>&1 &
ICECAST=$!
PIDS="$PIDS $ICECAST"
sleep 1
ffmpeg -hide_banner -loglevel error -nostdin -re -f lavfi -i "sine=frequency=1000:sample_rate=48000" -ac 2 \
  -c:a pcm_s16le -f s16le -content_type application/octet-stream "icecast://source:bench@127.0.0.1:8000/bench" &
PIDS="$PIDS $!"

for _ in $(seq 100); do
  curl -sf http://127.0.0.1:9157/api/recording/state | grep -q '"bench"' && break
  sleep 0.1
done
sleep 2

hz=$(getconf CLK_TCK)
# listen PID URL N: CPU ticks of PID over SECS with N curl listeners, its resident KiB halfway
# through, and the smallest share of the expected bytes that one of them got ("ticks rss share").
listen() {
  pid=$1 url=$2 n=$3
  rm -f "$WORK"/got.*
  c0=$(cpu_ticks "$pid")
  curls=""
  i=0
  while [ "$i" -lt "$n" ]; do
    curl -s -N --max-time "$SECS" -o "$WORK/got.$i" "$url" &
    curls="$curls $!"
    i=$((i + 1))
  done
  sleep $((SECS / 2))
  rss=$(rss_kib "$pid")
  for c in $curls; do wait "$c" || true; done
  c1=$(cpu_ticks "$pid")
  least=$(for f in "$WORK"/got.*; do stat -c %s "$f"; done | sort -n | head -1)
  echo "$((c1 - c0)) $rss $least"
}
idle() { # PID: CPU ticks over SECS without listeners
  t0=$(cpu_ticks "$1"); sleep "$SECS"; t1=$(cpu_ticks "$1"); echo $((t1 - t0))
}

logger_idle=$(idle "$LOGGER") logger_rss=$(rss_kib "$LOGGER")
icecast_idle=$(idle "$ICECAST") icecast_rss=$(rss_kib "$ICECAST")
printf 'without listeners: logger %.1f MiB resident, icecast2 %.1f MiB\n' \
  "$(awk -v k="$logger_rss" 'BEGIN { print k / 1024 }')" "$(awk -v k="$icecast_rss" 'BEGIN { print k / 1024 }')"
for n in 1 8 16 24; do
  set -- $(listen "$ICECAST" "http://127.0.0.1:8000/bench" "$n")
  ice_ticks=$1 ice_rss=$2 ice_least=$3
  if [ "$n" -le 16 ]; then
    set -- $(listen "$LOGGER" "http://127.0.0.1:9157/api/recording/monitor/audio?ch=bench&raw=1" "$n")
    log_ticks=$1 log_rss=$2 log_least=$3
  else
    log_ticks=-1 log_rss=0 log_least=0
  fi
  awk -v n="$n" -v hz="$hz" -v secs="$SECS" -v rate="$RATE_BYTES" -v li="$logger_idle" -v ii="$icecast_idle" \
      -v lt="$log_ticks" -v ll="$log_least" -v it="$ice_ticks" -v il="$ice_least" \
      -v lr0="$logger_rss" -v lr="$log_rss" -v ir0="$icecast_rss" -v ir="$ice_rss" 'BEGIN {
    ice = (it - ii) / hz / n; if (ice < 0) ice = 0
    printf "%2d listener(s) for %d s: icecast2 %.3f s CPU per listener, %+.1f MiB, least %.1f %% of the samples", n, secs, ice, (ir - ir0) / 1024, 100 * il / (rate * secs)
    if (lt < 0) { printf "; logger: over the web port'"'"'s 16 long answers\n"; exit }
    cpu = (lt - li) / hz / n; if (cpu < 0) cpu = 0
    printf "; logger %.3f s per listener, %+.1f MiB, least %.1f %%", cpu, (lr - lr0) / 1024, 100 * ll / (rate * secs)
    if (ice > 0) printf ", CPU ratio %.2f\n", cpu / ice; else printf ", CPU ratio n/a (icecast2 used under one tick)\n" }'
done
cat /proc/loadavg | sed 's/^/load average at end: /'
