#!/bin/sh
# Whole-process benchmark of stream channels against ffmpeg doing the same work. For each N
# (default 1 and 8) one local HTTP server sends 2N MP3 streams of the same programme (44.1 kHz
# stereo, 128 kbit/s, paced like a radio): N to the logger's N channels and N to N ffmpeg
# processes, one each, so both sides decode the same streams and write the same files:
#   mp3:   128 kbit/s CBR at lame quality 2, joint stereo (the logger's settings; ffmpeg
#          libmp3lame -b:a 128k -compression_level 2);
#   pcm24: 24-bit WAV at the source's 44.1 kHz stereo (ffmpeg -c:a pcm_s24le);
# both in hour segments. Each round starts both sides (in a turned order), waits for libVLC's
# read-ahead to fill, and measures them over the same span: CPU share per channel (whole
# process trees), resident memory and PSS per channel, the seconds each channel recorded (a
# side that did not record every channel at the real-time rate is marked NO and left out),
# the load average. At the end: medians and ranges over the rounds, and ffmpeg's CPU to the
# logger's within the same round.
#
# Usage: bench/bench_stream_channels.sh [path/to/vexmora-logger] [seconds per round] [mp3|pcm24]
# VEXMORA_BENCH_COUNTS (default "1 8"), VEXMORA_BENCH_ROUNDS (default 3) and
# VEXMORA_BENCH_WARMUP (default 75 s: the fill of libVLC's 1 MiB read-ahead at 128 kbit/s)
# choose the runs. Needs ffmpeg, python3 and curl; runs in a private network namespace (the web
# port is fixed), so it needs root or unprivileged user namespaces.
set -eu

BIN=${1:-build/vexmora-logger}
MEASURE=${2:-30}
FORMAT=${3:-mp3}
COUNTS=${VEXMORA_BENCH_COUNTS:-"1 8"}
ROUNDS=${VEXMORA_BENCH_ROUNDS:-3}
WARMUP=${VEXMORA_BENCH_WARMUP:-75}

BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"
. "$BENCH_LIB/stream_server.sh"

case $FORMAT in
  mp3) CODEC="-c:a libmp3lame -b:a 128k -compression_level 2" EXT=mp3 RATE=16000 ;;
  pcm24) CODEC="-c:a pcm_s24le" EXT=wav RATE=264600 ;;
  *) echo "bench_stream_channels: unknown format $FORMAT" >&2; exit 2 ;;
esac
bench_need bench_stream_channels ffmpeg python3 curl unshare ip
BIN=$(bench_program bench_stream_channels "$BIN")
bench_netns "$0" "$BIN" "$MEASURE" "$FORMAT"

bench_workdir
RESULTS=$WORK/results.jsonl
bench_stream_server

record_stream() { # index folder
  # shellcheck disable=SC2086
  exec ffmpeg -hide_banner -loglevel error -nostdin -i "http://127.0.0.1:8090/f$1.mp3" $CODEC \
    -f segment -segment_time 3600 -strftime 1 "$2/%Y-%m-%d_%H-%M-%S.$EXT" 2>>"$RUN/ffmpeg.log"
}
start_logger() {
  bench_settings "$DATA" "$N" \
    "{\"id\":\"s{i}\",\"name\":\"s{i}\",\"sourceType\":\"stream\",\"streamUrl\":\"http://127.0.0.1:8090/s{i}.mp3\",\"format\":\"$FORMAT\",\"bitrate\":128,\"sampleRate\":44100,\"channels\":2,\"recordingPath\":\"$RUN/logger/s{i}\"}" \
    "{\"channelId\":\"s{i}\",\"deviceName\":\"\",\"channels\":2,\"sampleRate\":44100,\"bitDepth\":24}"
  VEXMORA_LOG_LEVEL=warning bench_logger "$RUN/data" "$RUN/logger.log"
}

echo "stream channels, MP3 in, $FORMAT out, ${MEASURE} s a round, $ROUNDS rounds, $(nproc) CPUs"
python3 "$BENCH_LIB/sides.py" header
for N in $COUNTS; do
  round=1
  while [ "$round" -le "$ROUNDS" ]; do
    RUN=$WORK/run$N-$round
    DATA=$RUN/data/Kelvanto/Vexmora/Logger
    mkdir -p "$DATA" "$RUN/logger"
    if [ $((round % 2)) = 1 ]; then
      start_logger
      bench_ffmpegs "$N" "$RUN/ffmpeg" record_stream
    else
      bench_ffmpegs "$N" "$RUN/ffmpeg" record_stream
      start_logger
    fi
    sleep "$WARMUP"
    python3 "$BENCH_LIB/sides.py" measure "$MEASURE" "$N" "$RESULTS" "$round" \
      "logger:$LOGGER::$RUN/logger:$RATE" "ffmpeg:$(echo $FF | tr ' ' ,)::$RUN/ffmpeg:$RATE:262144"
    # shellcheck disable=SC2086
    bench_stop "$LOGGER" $FF
    rm -rf "$RUN"
    round=$((round + 1))
  done
done
echo
python3 "$BENCH_LIB/sides.py" summary "$RESULTS"
