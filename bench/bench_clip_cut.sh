#!/bin/sh
# Whole-process benchmark of the single-segment clip export: 10 minutes (30:00 to 40:00) out
# of a 1-hour segment of each format (WAV 24-bit stereo 48 kHz, MP3 128 kbit/s, MP2
# 256 kbit/s, Ogg Vorbis, MPEG-TS with video) through GET /api/export on loopback, beside
# `ffmpeg -ss 1800 -t 600 -i <segment> -c copy` doing the same cut into a file. Prints the
# median wall time of each side (the logger's as curl measures the whole download), their
# ratio, the logger's memory growth over all cuts of that segment and ffmpeg's peak memory.
#
# Usage: bench/bench_clip_cut.sh [path/to/vexmora-logger] [runs]
# Needs curl, ffmpeg and python3 (it says how to install what is missing); runs the logger in
# a private network namespace (port 9157 is fixed), so it needs root or user namespaces. The
# segments take about 1.5 GB of disk in a scratch folder that is removed afterwards.
set -eu

BIN=${1:-build/vexmora-logger}
RUNS=${2:-5}

BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"

bench_need bench_clip_cut curl ffmpeg python3 unshare ip
BIN=$(bench_program bench_clip_cut "$BIN")
bench_netns "$0" "$BIN" "$RUNS"

bench_workdir

DAY=2026-05-01
SEGMENTS=$WORK/archive/bench/$DAY
mkdir -p "$SEGMENTS"
echo "making 1-hour segments in $SEGMENTS ..." >&2
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
# One minute encoded, then looped into an hour without re-encoding (timestamps run on).
ff -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=3600" -ac 2 -c:a pcm_s24le "$SEGMENTS/10-00-00.wav"
ff -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=60" -ac 2 -c:a libmp3lame -b:a 128k -write_xing 0 "$WORK/minute.mp3"
ff -stream_loop 59 -i "$WORK/minute.mp3" -c copy -write_xing 0 "$SEGMENTS/11-00-00.mp3"
ff -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=60" -ac 2 -c:a mp2 -b:a 256k "$WORK/minute.mp2"
ff -stream_loop 59 -i "$WORK/minute.mp2" -c copy "$SEGMENTS/12-00-00.mp2"
ff -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=60" -ac 2 -c:a libvorbis -b:a 256k "$WORK/minute.ogg"
ff -stream_loop 59 -i "$WORK/minute.ogg" -c copy "$SEGMENTS/13-00-00.ogg"
ff -f lavfi -i "testsrc=size=320x180:rate=25:duration=60" -f lavfi -i "sine=sample_rate=48000:duration=60" \
  -c:v mpeg2video -b:v 1500k -g 25 -c:a mp2 -b:a 192k -f mpegts "$WORK/minute.ts"
ff -stream_loop 59 -i "$WORK/minute.ts" -c copy -f mpegts "$SEGMENTS/14-00-00.ts"

bench_archive_logger "$WORK/archive" bench

# Seconds one ffmpeg cut takes, and its peak RSS in KiB, as "seconds kib".
ffmpeg_cut() { # segment output
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
start = time.monotonic()
done = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-ss", "1800", "-t", "600",
                       "-i", sys.argv[1], "-c", "copy", sys.argv[2]])
took = time.monotonic() - start
print("%.4f %d" % (took if done.returncode == 0 else -1, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
PY
}

echo "10 minutes out of a 1-hour segment, median of $RUNS runs, $(nproc) CPUs"
printf '%-6s %12s %12s %12s %14s %14s  %s\n' format "logger s" "ffmpeg s" "logger/ff" "logger +KiB" "ffmpeg KiB" "load 1/5/15"
for seg in 10-00-00.wav 11-00-00.mp3 12-00-00.mp2 13-00-00.ogg 14-00-00.ts; do
  ext=${seg##*.}
  path=$SEGMENTS/$seg
  cat "$path" >/dev/null # into the page cache for both sides
  url="http://127.0.0.1:9157/api/export?sourcePath=$path&startSecs=1800&endSecs=2400"
  echo 5 >"/proc/$LOGGER/clear_refs" # the peak RSS starts again from the current one
  rss0=$(kib VmRSS)
  lt="" ft="" fk=0 ok=1
  for _ in $(seq "$RUNS"); do
    out=$(curl -s -o "$WORK/clip.$ext" -D "$WORK/headers" -w '%{http_code} %{size_download} %{time_total}' "$url")
    length=$(awk 'tolower($1) == "content-length:" { print $2 + 0 }' "$WORK/headers")
    set -- $out
    if [ "$1" != 200 ] || [ "$2" != "$length" ] || [ "$2" = 0 ]; then
      echo "bad answer for $seg: status $1, $2 bytes of $length announced" >&2
      ok=0
    fi
    lt="$lt $3"
    set -- $(ffmpeg_cut "$path" "$WORK/ffmpeg.$ext")
    [ "$1" = -1 ] && { echo "ffmpeg failed on $seg" >&2; ok=0; }
    ft="$ft $1"
    [ "$2" -gt "$fk" ] && fk=$2
  done
  growth=$(( $(kib VmHWM) - rss0 ))
  l=$(echo "$lt" | tr ' ' '\n' | grep . | median)
  f=$(echo "$ft" | tr ' ' '\n' | grep . | median)
  ratio=$(awk -v l="$l" -v f="$f" 'BEGIN { if (f > 0) printf "%.2f", l / f; else print "-" }')
  [ "$ok" = 1 ] || ratio=FAILED
  printf '%-6s %12s %12s %12s %14s %14s  %s\n' "$ext" "$l" "$f" "$ratio" "$growth" "$fk" "$(load_average)"
done
