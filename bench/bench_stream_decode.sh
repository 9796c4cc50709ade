#!/bin/sh
# Whole-process benchmark of decoding stream channels, without an encoder on either side:
# for N = 1 and 8, the logger records N channels as 16-bit WAV at 48 kHz stereo while, side
# by side in the same run, N ffmpeg processes decode the same sources to WAV
# (`ffmpeg -i SOURCE -c:a pcm_s16le -ar 48000 -ac 2 -f wav`). The sources are multicast
# transport streams with MP2 audio at 48 kHz (one ffmpeg sender per group; "udp", the
# default) or local HTTP MP3 streams at 44.1 kHz paced at 128 kbit/s ("http"). Prints per
# channel the CPU share and the memory of each side (as bench_stream_channels.sh), and
# checks that both sides' files grew at the real-time rate.
#
# Usage: bench/bench_stream_decode.sh [path/to/vexmora-logger] [seconds measured per N] [udp|http]
# VEXMORA_BENCH_COUNTS changes the channel counts. Needs ffmpeg, python3, curl, unshare and
# ip; runs in a private network namespace with multicast on lo.
set -eu

BIN=${1:-build/vexmora-logger}
MEASURE=${2:-30}
KIND=${3:-udp}
COUNTS=${VEXMORA_BENCH_COUNTS:-"1 8"}
WARMUP=${VEXMORA_BENCH_WARMUP:-10}

BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"
. "$BENCH_LIB/stream_server.sh"
. "$BENCH_LIB/stream_channels.sh"

bench_need bench_stream_decode ffmpeg python3 curl unshare ip
BIN=$(bench_program bench_stream_decode "$BIN")
bench_netns "$0" "$BIN" "$MEASURE" "$KIND"
bench_multicast

bench_workdir
[ "$KIND" = udp ] || bench_stream_server

largest=0
for N in $COUNTS; do [ "$N" -gt "$largest" ] && largest=$N; done
[ "$KIND" != udp ] || bench_tone_senders "$largest" 239.4.4 1000
source_of() { # index
  if [ "$KIND" = udp ]; then echo "udp://@239.4.4.$(($1 + 1)):5004"; else echo "http://127.0.0.1:8090/s$1.mp3"; fi
}
decode_stream() { bench_decode_to_wav "$(source_of "$1")" "$2/out.wav"; } # index folder

bench_header
for N in $COUNTS; do
  bench_run "$N"
  bench_wav_settings "$N" source_of

  VEXMORA_LOG_LEVEL=warning bench_logger "$RUN/data" "$RUN/logger.log"
  bench_ffmpegs "$N" "$RUN/ffmpeg" decode_stream
  sleep "$WARMUP"
  # Both sides write 48 kHz stereo 16-bit: 192,000 bytes a second.
  BENCH_PEER_SLACK=65536 bench_measure "$N" "$MEASURE" "$LOGGER" "$FF" "$RUN/archive" 192000 "$RUN/ffmpeg" 192000 || true
  bench_stop "$LOGGER" $FF
done
