# Sourced by the sound-card benchmarks: headless PulseAudio servers offering pipe sources
# "Bench Card <i>" (48 kHz stereo float) and one paced feeder for all of them. Needs WORK and
# PIDS (bench_workdir).

# bench_pulse NAME FIRST COUNT: a server in WORK/NAME (socket WORK/NAME/native; shared memory
# on, as on a desktop or a headless server) with the sources card<FIRST> to
# card<FIRST+COUNT-1>. Its pid is added to SERVERS and PIDS, its FIFOs to FIFOS.
# The server limits itself to 256 open files, and each pipe source takes about five (its FIFO
# and the wake-up fds of its thread): past 48 sources "Module initialization failed". The
# limit goes up in the server's own daemon.conf; its 64 clients are a fixed limit of the
# protocol, which is why the peers' side has a server per 32 of them.
bench_pulse() {
  dir=$WORK/$1
  mkdir -p "$dir/run" "$dir/.config/pulse"
  echo "rlimit-nofile = 4096" >"$dir/.config/pulse/daemon.conf"
  PULSE_RUNTIME_PATH="$dir/run" HOME="$dir" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no \
    -L "module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
    -L "module-null-sink sink_name=silence rate=48000 channels=2" >"$dir/log" 2>&1 &
  SERVERS="${SERVERS:-} $!"
  PIDS="$PIDS $!"
  for _ in $(seq 100); do PULSE_SERVER="unix:$dir/native" pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  i=$2
  while [ "$i" -lt $(($2 + $3)) ]; do
    PULSE_SERVER="unix:$dir/native" pactl load-module module-pipe-source source_name="card$i" \
      file="$dir/card$i.fifo" format=float32le rate=48000 channels=2 \
      "source_properties='device.description=\"Bench Card $i\"'" >/dev/null
    FIFOS="${FIFOS:-} $dir/card$i.fifo"
    i=$((i + 1))
  done
}

# bench_feed: one paced writer for every FIFO in FIFOS, a 997 Hz tone in 10 ms blocks at their
# real time. A source that nobody records from is suspended and its FIFO stops being read; a
# blocking write to it would starve every other source, so a block that does not fit is
# dropped (a block is less than PIPE_BUF, so it goes in whole or not at all).
bench_feed() {
  cat >"$WORK/feed.py" <<'PY'
import math, os, struct, sys, time
fifos = [os.open(p, os.O_WRONLY | os.O_NONBLOCK) for p in sys.argv[1:]]
frames = 480
block = b"".join(struct.pack("<ff", s, s) for s in
                 (0.25 * math.sin(2 * math.pi * 997 * n / 48000) for n in range(frames)))
due = time.monotonic()
while True:
    for fd in fifos:
        try:
            os.write(fd, block)
        except BlockingIOError:
            pass
    due += 0.01
    time.sleep(max(0.0, due - time.monotonic()))
PY
  # shellcheck disable=SC2086
  python3 "$WORK/feed.py" $FIFOS &
  PIDS="$PIDS $!"
}
