#!/bin/sh
# Whole-process benchmark of sound-card channels against ffmpeg and pacat doing the same work.
# For each N (default 1, 8, 32) three headless PulseAudio servers (shared memory on, as on a
# desktop) each offer the same N pipe sources, all fed the same 997 Hz tone in real time by one
# feeder (48 kHz stereo float): one server for the logger, one for the ffmpeg side, one for the
# pacat side, so every side has exactly one server with exactly N sources and pays for it.
# The three sides record at the same time, each channel from its own source:
#   pcm24: the logger's 24-bit WAV; ffmpeg -f pulse -c:a pcm_s24le -f segment (hour
#          segments); pacat --record --format=s24le --file-format=wav (the server converts);
#   mp3:   128 kbit/s CBR at lame quality 2 on every side: the logger; ffmpeg libmp3lame
#          -compression_level 2; pacat | lame -q 2;
#   ogg:   Vorbis at the same average bit rate: the logger; ffmpeg libvorbis; pacat | oggenc.
# Each round measures the three sides over the same span; the rounds run one after another
# for each N, the sides started in a turned order each round, so no side always starts
# first. Per round and side: CPU share per channel (its whole process trees and its server;
# the server's own share beside it), resident memory and PSS per channel, the seconds of
# audio each channel recorded in the span (a side that did not record every channel at the
# real-time rate without silence is marked NO and left out of the figures), the load average.
# At the end: medians and ranges over the rounds, and each peer's CPU to the logger's within
# the same round.
#
# Usage: bench/bench_soundcard_channels.sh [path/to/vexmora-logger] [seconds per round] [pcm24|mp3|ogg]
# VEXMORA_BENCH_COUNTS (default "1 8 32", at most 32: a server takes at most 64 clients and the
# peers are a client per channel), VEXMORA_BENCH_ROUNDS (default 3) and VEXMORA_BENCH_WARMUP
# (default 10 s) choose the runs. Needs pulseaudio, pactl, pacat, ffmpeg, python3 and curl
# (lame or oggenc for those formats); runs in a private network namespace (the web port is
# fixed), so it needs root or unprivileged user namespaces.
set -eu

BIN=${1:-build/vexmora-logger}
MEASURE=${2:-30}
FORMAT=${3:-pcm24}
COUNTS=${VEXMORA_BENCH_COUNTS:-"1 8 32"}
ROUNDS=${VEXMORA_BENCH_ROUNDS:-3}
WARMUP=${VEXMORA_BENCH_WARMUP:-10}
BITRATE=128
BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"
. "$BENCH_LIB/pulse_sources.sh"

case $FORMAT in
  pcm24) ENCODER="" EXT=wav RATE=288000 ;;
  mp3) ENCODER=lame EXT=mp3 RATE=$((BITRATE * 125)) ;;
  ogg) ENCODER=oggenc EXT=ogg RATE=$((BITRATE * 125)) ;;
  *) echo "bench_soundcard_channels: unknown format $FORMAT" >&2; exit 2 ;;
esac
for N in $COUNTS; do
  [ "$N" -le 32 ] || { echo "bench_soundcard_channels: at most 32 channels (one server per side)" >&2; exit 2; }
done
# shellcheck disable=SC2086
bench_need bench_soundcard_channels pulseaudio pactl pacat ffmpeg python3 curl unshare ip $ENCODER
BIN=$(bench_program bench_soundcard_channels "$BIN")
bench_netns "$0" "$BIN" "$MEASURE" "$FORMAT"

bench_workdir
RESULTS=$WORK/results.jsonl

ffmpeg_codec() {
  case $FORMAT in
    pcm24) echo "-c:a pcm_s24le" ;;
    mp3) echo "-c:a libmp3lame -b:a ${BITRATE}k -compression_level 2" ;;
    ogg) echo "-c:a libvorbis -b:a ${BITRATE}k" ;;
  esac
}
# The peers, one channel each: INDEX FOLDER; each execs, so that its pid heads what it runs.
record_ffmpeg() {
  # shellcheck disable=SC2046
  PULSE_SERVER="unix:$WORK/pulse-ffmpeg/native" exec ffmpeg -hide_banner -loglevel error -nostdin \
    -f pulse -c:a pcm_f32le -sample_rate 48000 -channels 2 -i "card$1" $(ffmpeg_codec) \
    -f segment -segment_time 3600 -strftime 1 "$2/%Y-%m-%d_%H-%M-%S.$EXT" 2>>"$RUN/peer.log"
}
record_pacat() {
  export PULSE_SERVER="unix:$WORK/pulse-pacat/native"
  case $FORMAT in
    pcm24) exec pacat --record -d "card$1" --format=s24le --rate=48000 --channels=2 --file-format=wav \
      "$2/card.wav" 2>>"$RUN/peer.log" ;;
    mp3) exec sh -c "pacat --record -d card$1 --format=s32le --rate=48000 --channels=2 --raw \
      | lame --quiet -r -s 48 --bitwidth 32 --signed --little-endian -m j -q 2 -b $BITRATE --cbr - '$2/card.mp3'" \
      2>>"$RUN/peer.log" ;;
    # oggenc's raw input takes 8 or 16 bits only (32 ends it at once): it is given the
    # float samples as a WAV stream of unknown length instead (IEEE float, 2 ch, 48 kHz).
    ogg) exec sh -c "{ printf 'RIFF\\377\\377\\377\\377WAVEfmt \\020\\0\\0\\0\\003\\0\\002\\0\\200\\273\\0\\0\\0\\334\\005\\0\\010\\0\\040\\0data\\377\\377\\377\\377'; \
      exec pacat --record -d card$1 --format=float32le --rate=48000 --channels=2 --raw; } \
      | oggenc --quiet --managed -b $BITRATE -o '$2/card.ogg' -" \
      2>>"$RUN/peer.log" ;;
  esac
}

start_logger() {
  bench_settings "$DATA" "$N" \
    "{\"id\":\"c{i}\",\"sourceType\":\"soundcard\",\"deviceName\":\"Bench Card {i}\",\"format\":\"$FORMAT\",\"bitrate\":$BITRATE,\"sampleRate\":48000,\"channels\":2,\"recordingPath\":\"$RUN/logger/c{i}\"}" \
    "{\"channelId\":\"c{i}\",\"deviceName\":\"Bench Card {i}\",\"channels\":2,\"sampleRate\":48000,\"bitDepth\":24}"
  PULSE_SERVER="unix:$WORK/pulse-logger/native" VEXMORA_LOG_LEVEL=warning bench_logger "$RUN/data" "$RUN/logger.log"
}
start_ffmpeg() { bench_ffmpegs "$N" "$RUN/ffmpeg" record_ffmpeg; FFMPEGS=$FF; }
start_pacat() { bench_ffmpegs "$N" "$RUN/pacat" record_pacat; PACATS=$FF; }

echo "sound cards, $FORMAT, ${MEASURE} s a round, $ROUNDS rounds, $(nproc) CPUs, one server per side with N sources"
python3 "$BENCH_LIB/sides.py" header
for N in $COUNTS; do
  SERVERS="" FIFOS=""
  for side in logger ffmpeg pacat; do
    bench_pulse "pulse-$side" 0 "$N"
  done
  # shellcheck disable=SC2086
  set -- $SERVERS
  LOGGER_SERVER=$1 FFMPEG_SERVER=$2 PACAT_SERVER=$3
  bench_feed
  FEEDER=$!
  round=1
  while [ "$round" -le "$ROUNDS" ]; do
    RUN=$WORK/run$N-$round
    DATA=$RUN/data/Kelvanto/Vexmora/Logger
    mkdir -p "$DATA" "$RUN/logger"
    case $((round % 3)) in
      1) start_logger; start_ffmpeg; start_pacat ;;
      2) start_ffmpeg; start_pacat; start_logger ;;
      0) start_pacat; start_logger; start_ffmpeg ;;
    esac
    sleep "$WARMUP"
    python3 "$BENCH_LIB/sides.py" measure "$MEASURE" "$N" "$RESULTS" "$round" \
      "logger:$LOGGER:$LOGGER_SERVER:$RUN/logger:$RATE" \
      "ffmpeg:$(echo $FFMPEGS | tr ' ' ,):$FFMPEG_SERVER:$RUN/ffmpeg:$RATE:262144" \
      "pacat:$(echo $PACATS | tr ' ' ,):$PACAT_SERVER:$RUN/pacat:$RATE:262144"
    # shellcheck disable=SC2086
    bench_stop "$LOGGER" $FFMPEGS $PACATS
    rm -rf "$RUN"
    round=$((round + 1))
  done
  # shellcheck disable=SC2086
  bench_stop "$FEEDER" $SERVERS
done
echo
python3 "$BENCH_LIB/sides.py" summary "$RESULTS"
