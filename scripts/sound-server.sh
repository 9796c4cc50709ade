# Sourced by scripts/run.sh. On a machine without a running PulseAudio server (a fresh
# container, a headless box) it starts one of its own, so that a newcomer sees sound-card
# inputs: "Test tone (1 kHz)", a pipe source fed in real time with a sine, and the monitor of
# a null sink. PULSE_SERVER points the logger at it; the server and its feeder end when the
# logger (this shell's process, after run.sh's exec) ends.
if command -v pactl >/dev/null 2>&1 && pactl info >/dev/null 2>&1; then
  : # a server is there already; the logger uses it
elif command -v pulseaudio >/dev/null 2>&1 && command -v ffmpeg >/dev/null 2>&1; then
  VX_SOUND_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vexmora-sound.XXXXXX")
  mkdir -p "$VX_SOUND_DIR/run"
  PULSE_RUNTIME_PATH="$VX_SOUND_DIR/run" HOME="$VX_SOUND_DIR" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
      -L "module-native-protocol-unix socket=$VX_SOUND_DIR/native auth-anonymous=1" \
      -L "module-null-sink sink_name=speakers rate=48000 channels=2" \
      -L "module-pipe-source source_name=tone file=$VX_SOUND_DIR/tone.fifo format=float32le rate=48000 channels=2 source_properties='device.description=\"Test tone (1 kHz)\"'" \
      >"$VX_SOUND_DIR/pulseaudio.log" 2>&1 &
  VX_SOUND_PID=$!
  i=0
  while [ ! -p "$VX_SOUND_DIR/tone.fifo" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
  if [ -p "$VX_SOUND_DIR/tone.fifo" ]; then
    # A sine at -12 dBFS in real time; ffmpeg is started again should it ever stop.
    ( while kill -0 "$VX_SOUND_PID" 2>/dev/null; do
        ffmpeg -hide_banner -loglevel error -re -f lavfi -i "sine=frequency=1000:sample_rate=48000,volume=2" \
          -ac 2 -f f32le -y "$VX_SOUND_DIR/tone.fifo" </dev/null >/dev/null 2>&1
        sleep 1
      done ) &
    VX_SOUND_FEEDER=$!
    # $$ becomes the logger with run.sh's exec: clean up after it.
    ( while kill -0 $$ 2>/dev/null; do sleep 2; done
      kill "$VX_SOUND_FEEDER" "$VX_SOUND_PID" 2>/dev/null
      rm -rf "$VX_SOUND_DIR" ) >/dev/null 2>&1 &
    PULSE_SERVER="unix:$VX_SOUND_DIR/native"
    export PULSE_SERVER
    echo "sound-server.sh: headless PulseAudio at $PULSE_SERVER with the input \"Test tone (1 kHz)\""
  else
    echo "sound-server.sh: pulseaudio did not start (see $VX_SOUND_DIR/pulseaudio.log); no sound-card inputs" >&2
    kill "$VX_SOUND_PID" 2>/dev/null || true
  fi
else
  echo "sound-server.sh: no PulseAudio server and no pulseaudio/ffmpeg to start one; no sound-card inputs" >&2
fi
