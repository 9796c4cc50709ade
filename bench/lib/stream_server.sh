# Sourced by the stream benchmarks: local HTTP MP3 streams, one per channel, paced at
# 128 kbit/s like a radio, and any file as a paced live stream. Needs WORK and PIDS
# (bench_workdir).

# bench_stream_server: serves /<anything>.mp3 on 127.0.0.1:8090 to any number of clients.
bench_stream_server() {
  # A minute of programme-like audio (two tones and some noise), 44.1 kHz stereo, 128 kbit/s
  # CBR, as a radio sends it (no length header).
  ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=60" \
    -f lavfi -i "anoisesrc=color=pink:sample_rate=44100:amplitude=0.1:duration=60" \
    -filter_complex "[0][1]amix=inputs=2,aformat=channel_layouts=stereo" \
    -c:a libmp3lame -b:a 128k -write_xing 0 -f mp3 "$WORK/source.mp3"

  bench_paced_server "$WORK/source.mp3" 8090 16000 audio/mpeg
}

# bench_paced_server FILE PORT RATE TYPE: serves the file on 127.0.0.1:PORT at any path, again
# and again, RATE bytes a second per client, without a length header (a live stream).
bench_paced_server() {
  cat >"$WORK/server.py" <<'EOF'
import http.server, socketserver, sys, time
data = open(sys.argv[1], "rb").read()
PORT, RATE, TYPE = int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
PIECE = max(1600, int(RATE / 50))
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", TYPE)
        self.end_headers()
        start, sent, offset = time.monotonic(), 0, 0
        try:
            while True:
                piece = data[offset:offset + PIECE]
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
Server(("127.0.0.1", PORT), Handler).serve_forever()
EOF
  python3 "$WORK/server.py" "$1" "$2" "$3" "$4" &
  PIDS="$PIDS $!"
  for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $2), 1)" 2>/dev/null && break
    sleep 0.1
  done
}
