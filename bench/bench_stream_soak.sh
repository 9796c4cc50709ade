#!/bin/sh
# Soak of stream channels beside busy processes, run by hand (not by CI): one logger records
# stream channels of a steady 700 Hz tone, half of them from local HTTP MP3 streams (paced at
# 128 kbit/s like a radio) and half from multicast transport streams (MP2, one ffmpeg sender
# per group), as 16-bit WAV at 48 kHz stereo, while one spinning process per core (nice 0)
# competes with it; beside it, one ffmpeg per channel decodes the same source to WAV (the
# control). At the end it prints, per channel and for both sides, how long the recording is,
# how much of it sounds, the silence put in inside it (padding: a gap of the recording where
# the stream had none, or a gap of the stream made good) and what the logger lost against
# ffmpeg (ffmpeg's sounding seconds less the logger's), with the problem the channel showed
# at the end (packets lost, a source below real time) and the largest count of blocks the
# logger said it dropped.
#
# Usage: bench/bench_stream_soak.sh [path/to/vexmora-logger] [seconds, default 600] [spinners]
# The spinners default to one per core; 0 runs on a quiet machine. VEXMORA_BENCH_HTTP and
# VEXMORA_BENCH_UDP change the channel counts (default 4 each).
# Needs ffmpeg, python3, curl, unshare and ip; runs in a private network namespace with
# multicast on lo, so it needs root or unprivileged user namespaces.
set -eu

BIN=${1:-build/vexmora-logger}
SECONDS_TOTAL=${2:-600}
SPINNERS=${3:-$(nproc)}
HTTP=${VEXMORA_BENCH_HTTP:-4}
UDP=${VEXMORA_BENCH_UDP:-4}
TONE=700

BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"
. "$BENCH_LIB/stream_server.sh"
. "$BENCH_LIB/stream_channels.sh"

bench_need bench_stream_soak ffmpeg python3 curl unshare ip
BIN=$(bench_program bench_stream_soak "$BIN")
bench_netns "$0" "$BIN" "$SECONDS_TOTAL" "$SPINNERS"
bench_multicast

bench_workdir

# A minute of the tone, 44.1 kHz stereo, 128 kbit/s CBR, without tags or a length header.
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "sine=frequency=$TONE:sample_rate=44100:duration=60" \
  -ac 2 -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 -write_id3v1 0 -f mp3 "$WORK/tone.mp3"
bench_paced_server "$WORK/tone.mp3" 8090 16000 audio/mpeg

bench_tone_senders "$UDP" 239.3.3 "$TONE"

bench_run soak
source_of() { # index: the address of channel i
  if [ "$1" -lt "$HTTP" ]; then echo "http://127.0.0.1:8090/s$1.mp3"; else echo "udp://@239.3.3.$(($1 - HTTP + 1)):5004"; fi
}
N=$((HTTP + UDP))
bench_wav_settings "$N" source_of
control() { bench_decode_to_wav "$(source_of "$1")" "$2/control.wav"; } # index folder

VEXMORA_LOG_LEVEL=warning bench_logger "$RUN/data" "$RUN/logger.log"
bench_ffmpegs "$N" "$RUN/ffmpeg" control
i=0
while [ "$i" -lt "$SPINNERS" ]; do
  sh -c 'while :; do :; done' &
  PIDS="$PIDS $!"
  i=$((i + 1))
done
echo "$N stream channels ($HTTP HTTP MP3, $UDP multicast TS) and $N ffmpeg controls for $SECONDS_TOTAL s beside $SPINNERS spinners"
elapsed=0
while [ "$elapsed" -lt "$SECONDS_TOTAL" ]; do
  step=$([ $((SECONDS_TOTAL - elapsed)) -gt 60 ] && echo 60 || echo $((SECONDS_TOTAL - elapsed)))
  sleep "$step"
  elapsed=$((elapsed + step))
  echo "$elapsed s: load $(load_average)"
done
curl -s http://127.0.0.1:9157/api/recording/state >"$WORK/state.json" || true
bench_stop "$LOGGER" $FF

# Per file: its length, the silence at its start, inside it and at its end (ffmpeg's
# silencedetect: below -30 dB for 20 ms or more).
measure_file() {
  ffmpeg -hide_banner -nostdin -i "$1" -af "silencedetect=n=-30dB:d=0.02" -f null - 2>&1 | python3 -c '
import re, sys
text = sys.stdin.read()
length = 0.0
for h, m, s in re.findall(r"time=(\d+):(\d+):([\d.]+)", text):
    length = int(h) * 3600 + int(m) * 60 + float(s)
starts = [float(x) for x in re.findall(r"silence_start: (-?[\d.]+)", text)]
ends = [float(x) for x in re.findall(r"silence_end: ([\d.]+)", text)]
lead = inner = tail = 0.0
for k, start in enumerate(starts):
    end = ends[k] if k < len(ends) else length
    if start <= 0.01:
        lead += end - max(start, 0)
    elif k >= len(ends):
        tail += end - start
    else:
        inner += end - start
print("%.2f %.2f %.2f %.2f" % (length, length - lead - inner - tail, inner, lead + tail))
'
}
dropped=$(grep -o 'dropped [0-9]* audio chunk' "$RUN/logger.log" | awk '{ print $2 }' | sort -n | tail -1)
printf '%-4s %-5s | %-36s | %-36s | %s\n' chan kind "logger: length sounding padded edges" \
  "ffmpeg: length sounding padded edges" "lost vs ffmpeg  problem at the end"
i=0
while [ "$i" -lt "$N" ]; do
  kind=$([ "$i" -lt "$HTTP" ] && echo http || echo udp)
  wav=$(find "$RUN/archive/s$i" -name '*.wav' | sort | head -1)
  # shellcheck disable=SC2046
  set -- $([ -n "$wav" ] && measure_file "$wav" || echo 0 0 0 0) $(measure_file "$RUN/ffmpeg/c$i/control.wav")
  problem=$(python3 -c 'import json, sys
try:
    print(json.load(open(sys.argv[1])).get(sys.argv[2], {}).get("error", ""))
except Exception:
    print("")' "$WORK/state.json" "s$i")
  printf '%-4s %-5s | %8.2f %8.2f %7.2f %7.2f     | %8.2f %8.2f %7.2f %7.2f     | %8.2f        %s\n' "s$i" "$kind" \
    "$1" "$2" "$3" "$4" "$5" "$6" "$7" "$8" "$(awk -v a="$6" -v b="$2" 'BEGIN { print a - b }')" "$problem"
  i=$((i + 1))
done
echo "blocks dropped (largest count any channel reported): ${dropped:-0}"
