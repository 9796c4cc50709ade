#!/bin/sh
# Whole-process benchmark of stream channels: for N = 1, 8 and 32, the logger records N
# channels from N local HTTP MP3 streams (one per channel, paced at 128 kbit/s like a radio)
# while, side by side in the same run, N ffmpeg processes record the same kind of streams
# with `ffmpeg -i URL -c:a libmp3lame -f segment -segment_time 3600 -strftime 1`. Prints per
# channel the CPU share (user + system time over the measured span) and the resident memory
# of the logger and of one ffmpeg, and the logger's memory at every sample, which should stay
# flat (long-running libVLC players are known to grow). Under each table: how much each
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

bench_need bench_stream_channels ffmpeg python3 curl unshare ip
BIN=$(bench_program bench_stream_channels "$BIN")
bench_netns "$0" "$BIN" "$MEASURE" "$FORMAT"

bench_workdir

# A minute of programme-like audio (two tones and some noise), 44.1 kHz stereo, 128 kbit/s
# CBR, as a radio sends it (no length header).
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=60" \
  -f lavfi -i "anoisesrc=color=pink:sample_rate=44100:amplitude=0.1:duration=60" \
  -filter_complex "[0][1]amix=inputs=2,aformat=channel_layouts=stereo" \
  -c:a libmp3lame -b:a 128k -write_xing 0 -f mp3 "$WORK/source.mp3"

# Serves /s<i>.mp3 for any i: the file again and again, 16000 bytes a second per client.
cat >"$WORK/server.py" <<'EOF'
import http.server, socketserver, sys, time
data = open(sys.argv[1], "rb").read()
RATE = 16000.0
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "audio/mpeg")
        self.end_headers()
        start, sent, offset = time.monotonic(), 0, 0
        try:
            while True:
                piece = data[offset:offset + 1600]
                offset = (offset + len(piece)) % len(data)
                self.wfile.write(piece)
                sent += len(piece)
                delay = start + sent / RATE - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        except (BrokenPipeError, ConnectionResetError):
            pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
Server(("127.0.0.1", 8090), Handler).serve_forever()
EOF
python3 "$WORK/server.py" "$WORK/source.mp3" &
PIDS="$PIDS $!"
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', 8090), 1)" 2>/dev/null && break
  sleep 0.1
done

# VEXMORA_BENCH_FFMPEG_ARGS goes to ffmpeg's encoder, e.g. "-compression_level 2" for the
# logger's own lame quality (ffmpeg's default is lame's, 3).
record_stream() { # index folder
  # shellcheck disable=SC2086
  exec ffmpeg -hide_banner -loglevel error -nostdin -i "http://127.0.0.1:8090/f$1.mp3" -c:a libmp3lame \
    ${VEXMORA_BENCH_FFMPEG_ARGS:-} \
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
