#!/bin/sh
# Whole-process benchmark of the span export: 7 hours of 16-bit stereo 48 kHz WAV (4.8 GB of
# audio, so an RF64 file) and 24 hours of 128 kbit/s MP3, one segment an hour, through
# GET /api/export/span on loopback with curl writing to /dev/null; beside it
# `ffmpeg -f concat -c copy` joining the same segments into /dev/null, and nginx serving the
# joined file that ffmpeg made beforehand (sendfile, page cache: the fastest a file can
# leave this machine). All files are read once before the runs, so every side reads from
# the page cache; the three sides take turns in each round. Prints the bytes each side
# delivered (the logger's must be the plan's size), the median and range of each side's wall
# time, throughput and CPU time per MB (the logger's process, nginx's master and worker,
# ffmpeg's), their ratios within each round, a resume of the logger's download from its middle
# (a Range request: 206 with the rest), the logger's memory growth over its runs and the load
# average.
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
NGINX=$!

bench_archive_logger "$WORK/archive" bench

# "seconds CPU-seconds bytes" of one ffmpeg join into a pipe that counts what it gets.
ffmpeg_join() { # list format
  python3 - "$@" <<'PY'
import os, resource, subprocess, sys, time
start = time.monotonic()
proc = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "concat", "-safe", "0",
                         "-i", sys.argv[1], "-c", "copy", "-f", sys.argv[2], "pipe:1"], stdout=subprocess.PIPE)
got = 0
while True:
    piece = proc.stdout.read1(1 << 20)
    if not piece:
        break
    got += len(piece)
ok = proc.wait() == 0
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.4f %.4f %d" % (time.monotonic() - start if ok else -1, usage.ru_utime + usage.ru_stime, got))
PY
}

# "status bytes seconds CPU-seconds" of one curl download into /dev/null, with the CPU time the
# serving process (tree) spent meanwhile; RANGE, when set, is the Range header.
fetch() { # url pid
  c0=$(tree_sum cpu_ticks "$2")
  set -- $(curl -s -o /dev/null ${RANGE:+-H "Range: $RANGE"} -w '%{http_code} %{size_download} %{time_total}' "$1") "$2"
  c1=$(tree_sum cpu_ticks "$4")
  echo "$1 $2 $3 $(awk -v t=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", t / hz }')"
}
spread() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f (%.3f-%.3f)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }

echo "span export, $RUNS rounds (logger, ffmpeg, nginx in turn), $(nproc) CPUs; median (range)"
for job in "wav $WAV_DAY 10:00:00 17:00:00 wav" "mp3 $MP3_DAY 00:00:00 24:00:00 mp3"; do
  set -- $job
  ext=$1 day=$2 from=$3 to=$4 format=$5
  cat "$ROOT/$day"/* "$WORK/www/span.$ext" >/dev/null # into the page cache for every side
  url="http://127.0.0.1:9157/api/export/span?channel=bench&from=${day}T$from&to=${day}T$to"
  planned=$(curl -s "http://127.0.0.1:9157/api/export/span/plan?channel=bench&from=${day}T$from&to=${day}T$to" |
    python3 -c 'import json, sys; p = json.load(sys.stdin); print(p.get("sizeBytes", 0) if p["ok"] else "refused: " + p["error"])')
  echo 5 >"/proc/$LOGGER/clear_refs"
  rss0=$(kib VmRSS)
  : >"$WORK/rows"
  ok=1
  for _ in $(seq "$RUNS"); do
    set -- $(fetch "$url" "$LOGGER")
    [ "$1" = 200 ] && [ "$2" = "$planned" ] || { echo "bad span answer for $ext: status $1, $2 bytes, the plan said $planned" >&2; ok=0; }
    echo "logger $3 $4 $2" >>"$WORK/rows"
    set -- $(ffmpeg_join "$WORK/$day.txt" "$format")
    [ "$1" = -1 ] && { echo "ffmpeg failed on $ext" >&2; ok=0; }
    echo "ffmpeg $1 $2 $3" >>"$WORK/rows"
    set -- $(fetch "http://127.0.0.1:8088/span.$ext" "$NGINX")
    [ "$1" = 200 ] || { echo "nginx answered $1 for span.$ext" >&2; ok=0; }
    echo "nginx $3 $4 $2" >>"$WORK/rows"
  done
  growth=$(( $(kib VmHWM) - rss0 ))
  # A broken download resumed from its middle: 206 with the rest, whose length adds up.
  half=$((planned / 2))
  set -- $(RANGE="bytes=$half-" fetch "$url" "$LOGGER")
  resumed="resume from byte $half: status $1, $2 bytes ($((planned - half)) expected)"
  [ "$1" = 206 ] && [ "$2" = $((planned - half)) ] || ok=0
  echo "$ext: $(awk '$1 == "logger" { print $4; exit }' "$WORK/rows") bytes from the logger, $(awk '$1 == "ffmpeg" { print $4; exit }' "$WORK/rows") from ffmpeg, $(awk '$1 == "nginx" { print $4; exit }' "$WORK/rows") from nginx (plan: $planned); $resumed; logger memory +$growth KiB; load $(load_average)"
  for side in logger ffmpeg nginx; do
    secs=$(awk -v s=$side '$1 == s { print $2 }' "$WORK/rows" | spread)
    cpu_mb=$(awk -v s=$side '$1 == s { printf "%.6f\n", $3 / ($4 / 1e6) * 1000 }' "$WORK/rows" | spread)
    gbs=$(awk -v s=$side '$1 == s { printf "%.4f\n", $4 / 1e9 / $2 }' "$WORK/rows" | spread)
    printf '  %-7s %-28s %-28s %-28s\n' "$side" "s: $secs" "GB/s: $gbs" "CPU ms/MB: $cpu_mb"
  done
  [ "$ok" = 1 ] || echo "  FAILED: the figures above do not stand for whole exports"
  # The rows come as logger, ffmpeg, nginx for each round.
  awk 'NR % 3 == 1 { ls = $2; lc = $3 / $4 } NR % 3 == 2 { fs = $2 } NR % 3 == 0 { print fs / ls, $2 / ls, lc / ($3 / $4) }' \
    "$WORK/rows" >"$WORK/ratios"
  printf '  ratios per round, median (range): ffmpeg time/logger time %s; nginx time/logger time %s; logger CPU per MB/nginx %s\n' \
    "$(cut -d' ' -f1 "$WORK/ratios" | spread)" "$(cut -d' ' -f2 "$WORK/ratios" | spread)" "$(cut -d' ' -f3 "$WORK/ratios" | spread)"
done
echo "ffmpeg/logger above 1: the logger is faster than ffmpeg; nginx/logger: the share of nginx's speed the logger reaches"
