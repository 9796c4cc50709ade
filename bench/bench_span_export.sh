#!/bin/sh
# Whole-process benchmark of the span export: 7 hours of 16-bit stereo 48 kHz WAV (4.8 GB of
# audio, so an RF64 file) and 24 hours of 128 kbit/s MP3, one segment an hour, through
# GET /api/export/span on loopback with curl writing to /dev/null; beside it
# `ffmpeg -f concat -c copy` joining the same segments into /dev/null, and nginx serving the
# joined file that ffmpeg made beforehand (sendfile, page cache: the fastest a file can
# leave this machine). All files are read once before the runs, so every side reads from
# the page cache. Prints the median wall time and throughput of each side, the ratios, the
# logger's memory growth over its runs and the load average.
#
# Usage: bench/bench_span_export.sh [path/to/vexmora-logger] [runs]
# Needs curl, ffmpeg, nginx and python3 (it says how to install what is missing); runs the
# logger in a private network namespace (port 9157 is fixed), so it needs root or user
# namespaces. The scratch folder takes about 13 GB and is removed afterwards.
set -eu

BIN=${1:-build/vexmora-logger}
RUNS=${2:-3}

BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"

bench_need bench_span_export curl ffmpeg nginx python3 unshare ip
BIN=$(bench_program bench_span_export "$BIN")
bench_netns "$0" "$BIN" "$RUNS"

bench_workdir

WAV_DAY=2026-05-01
MP3_DAY=2026-05-02
ROOT=$WORK/archive/bench
mkdir -p "$ROOT/$WAV_DAY" "$ROOT/$MP3_DAY" "$WORK/www"
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
echo "making the segments in $ROOT ..." >&2
ff -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=3600" -ac 2 -c:a pcm_s16le -bitexact "$WORK/hour.wav"
for h in 10 11 12 13 14 15 16; do cp "$WORK/hour.wav" "$ROOT/$WAV_DAY/$h-00-00.wav"; done
ff -f lavfi -i "sine=frequency=1000:sample_rate=44100:duration=60" -ac 2 -c:a libmp3lame -b:a 128k -write_xing 0 "$WORK/minute.mp3"
ff -stream_loop 59 -i "$WORK/minute.mp3" -c copy -write_xing 0 "$WORK/hour.mp3"
for h in $(seq 0 23); do cp "$WORK/hour.mp3" "$ROOT/$MP3_DAY/$(printf %02d "$h")-00-00.mp3"; done
rm "$WORK/hour.wav" "$WORK/hour.mp3"

# The concat lists, and the joined files nginx serves.
for day in $WAV_DAY $MP3_DAY; do
  for f in "$ROOT/$day"/*; do echo "file '$f'"; done >"$WORK/$day.txt"
done
ff -f concat -safe 0 -i "$WORK/$WAV_DAY.txt" -c copy -rf64 auto "$WORK/www/span.wav"
ff -f concat -safe 0 -i "$WORK/$MP3_DAY.txt" -c copy -write_xing 0 "$WORK/www/span.mp3"

bench_nginx "listen 127.0.0.1:8088; root $WORK/www;"

bench_archive_logger "$WORK/archive" bench

# "seconds bytes" of one ffmpeg join into /dev/null (-1 when it failed).
ffmpeg_join() { # list format
  python3 - "$@" <<'PY'
import subprocess, sys, time
start = time.monotonic()
with open("/dev/null", "wb") as sink:
    done = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "concat", "-safe", "0",
                           "-i", sys.argv[1], "-c", "copy", "-f", sys.argv[2], "pipe:1"], stdout=sink)
print("%.4f" % (time.monotonic() - start if done.returncode == 0 else -1))
PY
}

# "status bytes seconds" of one curl download into /dev/null.
fetch() { curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' "$1"; }

echo "span export, median of $RUNS runs, $(nproc) CPUs"
printf '%-5s %10s %9s %9s %9s %9s %9s %11s %11s  %s\n' span GB "logger s" "ffmpeg s" "nginx s" "logger GB/s" \
  "ffmpeg/lg" "nginx/lg" "logger +KiB" "load 1/5/15"
for job in "wav $WAV_DAY 10:00:00 17:00:00 wav" "mp3 $MP3_DAY 00:00:00 24:00:00 mp3"; do
  set -- $job
  ext=$1 day=$2 from=$3 to=$4 format=$5
  cat "$ROOT/$day"/* "$WORK/www/span.$ext" >/dev/null # into the page cache for every side
  url="http://127.0.0.1:9157/api/export/span?channel=bench&from=${day}T$from&to=${day}T$to"
  planned=$(curl -s "http://127.0.0.1:9157/api/export/span/plan?channel=bench&from=${day}T$from&to=${day}T$to" |
    python3 -c 'import json, sys; p = json.load(sys.stdin); print(p.get("sizeBytes", 0) if p["ok"] else "refused: " + p["error"])')
  echo 5 >"/proc/$LOGGER/clear_refs"
  rss0=$(kib VmRSS)
  lt="" ft="" nt="" ok=1
  for _ in $(seq "$RUNS"); do
    set -- $(fetch "$url")
    if [ "$1" != 200 ] || [ "$2" != "$planned" ]; then
      echo "bad span answer for $ext: status $1, $2 bytes, the plan said $planned" >&2
      ok=0
    fi
    lt="$lt $3" bytes=$2
    f=$(ffmpeg_join "$WORK/$day.txt" "$format")
    [ "$f" = -1 ] && { echo "ffmpeg failed on $ext" >&2; ok=0; }
    ft="$ft $f"
    set -- $(fetch "http://127.0.0.1:8088/span.$ext")
    [ "$1" = 200 ] || { echo "nginx answered $1 for span.$ext" >&2; ok=0; }
    nt="$nt $3"
  done
  growth=$(( $(kib VmHWM) - rss0 ))
  l=$(echo "$lt" | tr ' ' '\n' | grep . | median)
  f=$(echo "$ft" | tr ' ' '\n' | grep . | median)
  n=$(echo "$nt" | tr ' ' '\n' | grep . | median)
  awk -v e="$ext" -v b="$bytes" -v l="$l" -v f="$f" -v n="$n" -v g="$growth" -v ok="$ok" -v load="$(load_average)" 'BEGIN {
    printf "%-5s %10.2f %9.3f %9.3f %9.3f %9.2f %9s %11s %11d  %s\n", e, b / 1e9, l, f, n, b / 1e9 / l,
      ok ? sprintf("%.2f", f / l) : "FAILED", ok ? sprintf("%.2f", n / l) : "FAILED", g, load
  }'
done
echo "ffmpeg/lg above 1: the logger is faster than ffmpeg; nginx/lg: the share of nginx's speed the logger reaches"
