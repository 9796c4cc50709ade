#!/bin/sh
# Whole-process benchmark of the video playlist: the first GET /api/video/hls/playlist.m3u8
# of a 1 GB hour file of H.264 and AAC (the whole file scanned for keyframes), then a refresh
# after 10 MB more were appended (only those scanned), beside
# `ffmpeg -c copy -f hls -hls_flags single_file` indexing the same file into a byte-range
# playlist. Prints each time, the ratio of the first playlist to ffmpeg and the load average.
#
# Usage: bench/bench_hls_index.sh [path/to/vexmora-logger] [runs]
# Needs curl, ffmpeg and python3; runs the logger in a private network namespace (port 9157
# is fixed), so it needs root or user namespaces. The file takes about 1.1 GB of disk in a
# scratch folder that is removed afterwards.
set -eu

BIN=${1:-build/vexmora-logger}
RUNS=${2:-3}

BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"

bench_need bench_hls_index curl ffmpeg python3 unshare ip
BIN=$(bench_program bench_hls_index "$BIN")
bench_netns "$0" "$BIN" "$RUNS"

bench_workdir

DAY=2026-05-01
SEGMENTS=$WORK/archive/bench/$DAY
mkdir -p "$SEGMENTS"
echo "making a 1 GB hour file in $SEGMENTS ..." >&2
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
# One minute encoded (a keyframe every 2 s, as broadcasters send), looped without
# re-encoding (timestamps run on) to about 1 GB, plus 10 MB for the refresh.
ff -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=60" -f lavfi -i "sine=sample_rate=48000:duration=60" \
  -c:v libx264 -preset ultrafast -b:v 18M -maxrate 18M -bufsize 4M -g 50 -sc_threshold 0 -pix_fmt yuv420p \
  -c:a aac -b:a 128k -f mpegts "$WORK/minute.ts"
ff -stream_loop 7 -i "$WORK/minute.ts" -c copy -f mpegts "$WORK/hour.ts"
head -c 10000000 "$WORK/minute.ts" >"$WORK/more.ts"

bench_archive_logger "$WORK/archive" bench

# Seconds of one GET of the playlist, checked to be a playlist.
playlist() { # path
  out=$(curl -s -o "$WORK/playlist.m3u8" -w '%{http_code} %{time_total}' \
    "http://127.0.0.1:9157/api/video/hls/playlist.m3u8?path=$1")
  set -- $out
  if [ "$1" != 200 ] || ! grep -q '^#EXT-X-BYTERANGE:' "$WORK/playlist.m3u8"; then
    echo "bad playlist answer: status $1" >&2
    exit 1
  fi
  echo "$2"
}

ffmpeg_index() { # file
  python3 - "$1" "$WORK" <<'PY'
import subprocess, sys, time
start = time.monotonic()
done = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", sys.argv[1],
                       "-c", "copy", "-f", "hls", "-hls_time", "4", "-hls_playlist_type", "vod",
                       "-hls_flags", "single_file", sys.argv[2] + "/ffmpeg.m3u8"])
print("%.4f" % (time.monotonic() - start if done.returncode == 0 else -1))
PY
}

echo "playlist of a $(du -m "$WORK/hour.ts" | cut -f1) MB hour file, median of $RUNS runs, $(nproc) CPUs"
first="" refresh="" theirs=""
for run in $(seq "$RUNS"); do
  # A new name each run: the logger's index holds what it scanned before.
  path=$SEGMENTS/1$run-00-00.ts
  cp "$WORK/hour.ts" "$path"
  cat "$path" >/dev/null # into the page cache for both sides
  first="$first $(playlist "$path")"
  cat "$WORK/more.ts" >>"$path"
  refresh="$refresh $(playlist "$path")"
  theirs="$theirs $(ffmpeg_index "$WORK/hour.ts")"
  rm -f "$path" "$WORK"/ffmpeg*
done
f=$(echo "$first" | tr ' ' '\n' | grep . | median)
r=$(echo "$refresh" | tr ' ' '\n' | grep . | median)
t=$(echo "$theirs" | tr ' ' '\n' | grep . | median)
printf '%-22s %10s s\n' "first playlist" "$f" "refresh after 10 MB" "$r" "ffmpeg -f hls" "$t"
awk -v f="$f" -v t="$t" 'BEGIN { printf "first playlist / ffmpeg: %.3f\n", f / t }'
echo "load average: $(load_average)"
