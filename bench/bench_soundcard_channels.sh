#!/bin/sh
# Whole-process benchmark of sound-card channels: for N = 1, 8, 32 and 64, headless PulseAudio
# servers (shared memory on, as on a desktop) offer N pipe sources fed in real time (48 kHz
# stereo float; the logger's side and the peer's side each have servers of their own with
# the same sources); the logger records a channel from each of them while, side by side in
# the same run, a peer records the same sources, one process (or pipeline) per channel, taking
# the sources as 32-bit samples like the logger:
#   pcm24: ffmpeg -f pulse -i SOURCE -c:a pcm_s24le -f segment (hour segments), and
#          pacat --record to a WAV file (no conversion: the floor of a sound-card recorder);
#   mp3:   ffmpeg with libmp3lame at the logger's settings (-compression_level 2 = lame -q 2),
#          and pacat | lame -q 2 (the encoder is the floor);
#   ogg:   ffmpeg with libvorbis at the same average bit rate, and pacat | oggenc --managed.
# Prints per channel the CPU share (user + system time over the measured span, the servers'
# included and also shown on their own) and the resident memory of the logger and of one peer,
# and the logger's resident memory at every sample, which should stay flat. Under each table:
# how much each side's files grew over the span against the real-time rate, and how many
# seconds of WAV are silent; a side that did not record every channel is marked NOT VERIFIED.
#
# Usage: bench/bench_soundcard_channels.sh [path/to/vexmora-logger] [seconds measured per N] [pcm24|mp3|ogg]
# VEXMORA_BENCH_COUNTS (default "1 8 32 64") and VEXMORA_BENCH_PEERS (default "ffmpeg pacat")
# choose the runs. Needs pulseaudio, pactl, pacat, ffmpeg, python3 and curl (lame or oggenc for
# those formats); runs in a private network namespace (the web port is fixed), so it needs root
# or unprivileged user namespaces.
set -eu

BIN=${1:-build/vexmora-logger}
MEASURE=${2:-60}
FORMAT=${3:-pcm24}
COUNTS=${VEXMORA_BENCH_COUNTS:-"1 8 32 64"}
PEERS=${VEXMORA_BENCH_PEERS:-"ffmpeg pacat"}
BITRATE=128
WARMUP=${VEXMORA_BENCH_WARMUP:-10}
BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"
. "$BENCH_LIB/pulse_sources.sh"

case $FORMAT in
  pcm24) ENCODER="" ;;
  mp3) ENCODER=lame ;;
  ogg) ENCODER=oggenc ;;
  *) echo "bench_soundcard_channels: unknown format $FORMAT" >&2; exit 2 ;;
esac
# shellcheck disable=SC2086
bench_need bench_soundcard_channels pulseaudio pactl pacat ffmpeg python3 curl unshare ip $ENCODER
BIN=$(bench_program bench_soundcard_channels "$BIN")
bench_netns "$0" "$BIN" "$MEASURE" "$FORMAT"

bench_workdir

MAX=0
for N in $COUNTS; do [ "$N" -gt "$MAX" ] && MAX=$N; done

# A PulseAudio server takes at most 64 clients. The logger is one client whatever N is, so
# its side has one server with every source; a peer is a client per channel, so its side has
# a server for every 32 sources (peer_server names the one of source i).
SERVERS=""
bench_pulse pulse-logger 0 "$MAX"
LOGGER_SERVERS=$SERVERS
SERVERS=""
first=0
while [ "$first" -lt "$MAX" ]; do
  count=$((MAX - first > 32 ? 32 : MAX - first))
  bench_pulse "pulse-peer$((first / 32))" "$first" "$count"
  first=$((first + 32))
done
PEER_SERVERS=$SERVERS
peer_server() { echo "unix:$WORK/pulse-peer$(($1 / 32))/native"; }

bench_feed

# The peers, one channel each: INDEX FOLDER; each execs, so that its pid heads what it runs.
ffmpeg_codec() {
  case $FORMAT in
    pcm24) echo "-c:a pcm_s24le" ;;
    mp3) echo "-c:a libmp3lame -b:a ${BITRATE}k -compression_level 2" ;;
    ogg) echo "-c:a libvorbis -b:a ${BITRATE}k" ;;
  esac
}
ext() { case $FORMAT in pcm24) echo wav ;; *) echo "$FORMAT" ;; esac; }
record_ffmpeg() { # index folder
  # shellcheck disable=SC2046
  PULSE_SERVER=$(peer_server "$1") exec ffmpeg -hide_banner -loglevel error -nostdin \
    -f pulse -c:a pcm_f32le -sample_rate 48000 -channels 2 -i "card$1" $(ffmpeg_codec) \
    -f segment -segment_time 3600 -strftime 1 "$2/%Y-%m-%d_%H-%M-%S.$(ext)" 2>>"$RUN/peer.log"
}
record_pacat() { # index folder
  export PULSE_SERVER
  PULSE_SERVER=$(peer_server "$1")
  case $FORMAT in
    pcm24) exec pacat --record -d "card$1" --format=float32le --rate=48000 --channels=2 --file-format=wav \
      "$2/card.wav" 2>>"$RUN/peer.log" ;;
    mp3) exec sh -c "pacat --record -d card$1 --format=s32le --rate=48000 --channels=2 --raw \
      | lame --quiet -r -s 48 --bitwidth 32 --signed --little-endian -m j -q 2 -b $BITRATE - '$2/card.mp3'" \
      2>>"$RUN/peer.log" ;;
    # oggenc's raw input takes 8 or 16 bits only (32 ends it at once): it is given the
    # float samples as a WAV stream of unknown length instead (IEEE float, 2 ch, 48 kHz).
    ogg) exec sh -c "{ printf 'RIFF\\377\\377\\377\\377WAVEfmt \\020\\0\\0\\0\\003\\0\\002\\0\\200\\273\\0\\0\\0\\334\\005\\0\\010\\0\\040\\0data\\377\\377\\377\\377'; \
      exec pacat --record -d card$1 --format=float32le --rate=48000 --channels=2 --raw; } \
      | oggenc --quiet --managed -b $BITRATE -o '$2/card.ogg' -" \
      2>>"$RUN/peer.log" ;;
  esac
}

# The bytes a second the files grow by, and how many a writer may hold back: 48 kHz stereo
# 24-bit (float for pacat's WAV); an encoder's output at the bit rate, written in pieces.
logger_rate() { case $FORMAT in pcm24) echo 288000 ;; *) echo $((BITRATE * 125)) ;; esac; }
peer_rate() { # peer
  case $FORMAT/$1 in
    pcm24/pacat) echo 384000 ;;
    pcm24/*) echo 288000 ;;
    *) echo $((BITRATE * 125)) ;;
  esac
}

bench_header
for N in $COUNTS; do
  for PEER in $PEERS; do
    bench_run "$N-$PEER"
    bench_settings "$DATA" "$N" \
      "{\"id\":\"c{i}\",\"sourceType\":\"soundcard\",\"deviceName\":\"Bench Card {i}\",\"format\":\"$FORMAT\",\"bitrate\":$BITRATE,\"sampleRate\":48000,\"channels\":2,\"recordingPath\":\"$RUN/archive/c{i}\"}" \
      "{\"channelId\":\"c{i}\",\"deviceName\":\"Bench Card {i}\",\"channels\":2,\"sampleRate\":48000,\"bitDepth\":24}"

    PULSE_SERVER="unix:$WORK/pulse-logger/native" VEXMORA_LOG_LEVEL=warning bench_logger "$RUN/data" "$RUN/logger.log"
    bench_ffmpegs "$N" "$RUN/peer" "record_$PEER"
    sleep "$WARMUP"

    BENCH_PEER=$PEER BENCH_LOGGER_SERVERS=$LOGGER_SERVERS BENCH_PEER_SERVERS=$PEER_SERVERS \
      bench_measure "$N" "$MEASURE" "$LOGGER" "$FF" "$RUN/archive" "$(logger_rate)" "$RUN/peer" "$(peer_rate "$PEER")" || true
    bench_stop "$LOGGER" $FF
  done
done