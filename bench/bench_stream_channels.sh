#!/bin/sh
# Whole-process benchmark of stream channels: for N = 1, 8 and 32, the logger records N
# channels from N local HTTP MP3 streams (one per channel, paced at 128 kbit/s like a radio)
# while, side by side in the same run, N ffmpeg processes record the same kind of streams
# with `ffmpeg -i URL -c:a libmp3lame -b:a 128k -compression_level 2 -f segment -segment_time
# 3600 -strftime 1` (the logger's encoder settings: 128 kbit/s CBR, lame quality 2, joint
# stereo, float samples into LAME at the source's 44.1 kHz stereo on both sides). Prints per
# channel the CPU share (user + system time of each side's whole processes, their children
# included, over the measured span) and the resident memory of the logger and of one ffmpeg,
# and the logger's memory at every sample, which should stay flat (long-running libVLC
# players are known to grow). Under each table: how much each
# side's files grew over the span against the real-time rate; a side that did not record
# every channel is marked NOT VERIFIED.
#
# Usage: bench/bench_stream_channels.sh [path/to/vexmora-logger] [seconds measured per N] [format]
# The format word of the logger's channels defaults to mp3; "pcm24" records WAV instead.
# Needs ffmpeg, python3 and curl; runs in a private network namespace (the web port is fixed), so
# it needs root or unprivileged user namespaces.
set -eu

BIN=${1:-build/vexmora-logger}
MEASURE=${2:-60}
FORMAT=${3:-mp3}
COUNTS=${VEXMORA_BENCH_COUNTS:-"1 8 32"}
WARMUP=${VEXMORA_BENCH_WARMUP:-75}  # past the fill of libVLC's 1 MiB read-ahead buffer at 128 kbit/s

BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"
. "$BENCH_LIB/stream_server.sh"

bench_need bench_stream_channels ffmpeg python3 curl unshare ip
BIN=$(bench_program bench_stream_channels "$BIN")
bench_netns "$0" "$BIN" "$MEASURE" "$FORMAT"

bench_workdir

bench_stream_server

# VEXMORA_BENCH_FFMPEG_ARGS goes to ffmpeg's encoder; by default the logger's own settings:
# 128 kbit/s at lame quality 2 ("-compression_level 2"; ffmpeg's default is lame's 3).
record_stream() { # index folder
  # shellcheck disable=SC2086
  exec ffmpeg -hide_banner -loglevel error -nostdin -i "http://127.0.0.1:8090/f$1.mp3" -c:a libmp3lame \
    ${VEXMORA_BENCH_FFMPEG_ARGS:--b:a 128k -compression_level 2} \
    -f segment -segment_time 3600 -strftime 1 "$2/%Y-%m-%d_%H-%M-%S.mp3" 2>>"$RUN/ffmpeg.log"
}

bench_header
for N in $COUNTS; do
  bench_run "$N"
  bench_settings "$DATA" "$N" \
    "{\"id\":\"s{i}\",\"name\":\"s{i}\",\"sourceType\":\"stream\",\"streamUrl\":\"http://127.0.0.1:8090/s{i}.mp3\",\"format\":\"$FORMAT\",\"bitrate\":128,\"sampleRate\":44100,\"channels\":2,\"recordingPath\":\"$RUN/archive/s{i}\"}" \
    "{\"channelId\":\"s{i}\",\"deviceName\":\"\",\"channels\":2,\"sampleRate\":44100,\"bitDepth\":24}"

  VEXMORA_LOG_LEVEL=warning bench_logger "$RUN/data" "$RUN/logger.log"
  bench_ffmpegs "$N" "$RUN/ffmpeg" record_stream
  sleep "$WARMUP"

  # ffmpeg's MP3 is 128 kbit/s (lame's default); the logger's is the channel's bitrate, or
  # 44.1 kHz stereo 24-bit WAV
  [ "$FORMAT" = mp3 ] && LRATE=16000 || LRATE=264600
  bench_measure "$N" "$MEASURE" "$LOGGER" "$FF" "$RUN/archive" "$LRATE" "$RUN/ffmpeg" 16000 || true
  bench_stop "$LOGGER" $FF
done
