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

bench_need bench_stream_decode ffmpeg python3 curl unshare ip
BIN=$(bench_program bench_stream_decode "$BIN")
bench_netns "$0" "$BIN" "$MEASURE" "$KIND"
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo 2>/dev/null || true

bench_workdir
[ "$KIND" = udp ] || bench_stream_server

largest=0
for N in $COUNTS; do [ "$N" -gt "$largest" ] && largest=$N; done
if [ "$KIND" = udp ]; then
  i=0
  while [ "$i" -lt "$largest" ]; do
    ffmpeg -hide_banner -loglevel error -nostdin -re -f lavfi -i "sine=frequency=1000:sample_rate=48000" -ac 2 \
      -c:a mp2 -b:a 192k -f mpegts "udp://239.4.4.$((i + 1)):5004?pkt_size=1316&ttl=1" 2>>"$WORK/senders.log" &
    PIDS="$PIDS $!"
    i=$((i + 1))
  done
fi
source_of() { # index
  if [ "$KIND" = udp ]; then echo "udp://@239.4.4.$(($1 + 1)):5004"; else echo "http://127.0.0.1:8090/s$1.mp3"; fi
}
decode_stream() { # index folder
  src=$(source_of "$1")
  case $src in udp://@*) src="udp://${src#udp://@}?fifo_size=1000000&overrun_nonfatal=1" ;; esac
  exec ffmpeg -hide_banner -loglevel error -nostdin -i "$src" -c:a pcm_s16le -ar 48000 -ac 2 -f wav "$2/out.wav" \
    2>>"$RUN/ffmpeg.log"
}

bench_header
for N in $COUNTS; do
  bench_run "$N"
  channels="" states="" i=0
  while [ "$i" -lt "$N" ]; do
    sep=$([ "$i" -gt 0 ] && echo , || true)
    channels="$channels$sep{\"id\":\"s$i\",\"sourceType\":\"stream\",\"streamUrl\":\"$(source_of "$i")\",\"format\":\"pcm16\",\"sampleRate\":48000,\"channels\":2,\"recordingPath\":\"$RUN/archive/s$i\"}"
    states="$states$sep{\"channelId\":\"s$i\",\"deviceName\":\"\",\"channels\":2,\"sampleRate\":48000,\"bitDepth\":16}"
    i=$((i + 1))
  done
  echo "{\"channels\":[$channels]}" >"$DATA/settings.json"
  echo "{\"recording\":[$states]}" >"$DATA/recording_state.json"

  VEXMORA_LOG_LEVEL=warning bench_logger "$RUN/data" "$RUN/logger.log"
  bench_ffmpegs "$N" "$RUN/ffmpeg" decode_stream
  sleep "$WARMUP"
  # Both sides write 48 kHz stereo 16-bit: 192,000 bytes a second.
  BENCH_PEER_SLACK=65536 bench_measure "$N" "$MEASURE" "$LOGGER" "$FF" "$RUN/archive" 192000 "$RUN/ffmpeg" 192000 || true
  bench_stop "$LOGGER" $FF
done
