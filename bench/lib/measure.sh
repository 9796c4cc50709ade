# Sourced by the whole-process benchmarks: the tool check, the private network namespace,
# the logger's and its peers' start and stop, and per-process figures (sides.py measures
# recorders side by side and checks that each really recorded every channel).
# The caller sets BENCH_LIB to this folder and keeps every process it starts in PIDS (see
# bench_workdir).

# bench_need NAME TOOL...: exits 2 naming what is missing and how to get it.
bench_need() {
  name=$1
  shift
  missing="" packages=""
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 && continue
    missing="$missing $tool"
    case $tool in
      pactl) packages="$packages pulseaudio-utils" ;;
      nginx) packages="$packages nginx-light" ;;
      unshare) packages="$packages util-linux" ;;
      ip) packages="$packages iproute2" ;;
      *) packages="$packages $tool" ;;
    esac
  done
  [ -z "$missing" ] && return 0
  echo "$name: missing tools:$missing" >&2
  echo "$name: install them with: apt-get install$packages (or run scripts/install-deps.sh)" >&2
  exit 2
}

# bench_netns SCRIPT ARG...: runs the script again inside a private network namespace (the
# logger's ports are fixed) with loopback up; returns only once inside.
bench_netns() {
  if [ "${VEXMORA_BENCH_IN_NETNS:-}" = 1 ]; then
    ip link set lo up
    return 0
  fi
  if [ "$(id -u)" = 0 ]; then ns="unshare -n"; else ns="unshare -rn"; fi
  VEXMORA_BENCH_IN_NETNS=1 exec $ns sh "$@"
}

# bench_workdir: a scratch folder in WORK (readable by nginx's workers), removed at the end
# unless VEXMORA_BENCH_KEEP is set; every process in PIDS is ended with it.
bench_workdir() {
  WORK=$(mktemp -d)
  chmod 755 "$WORK"
  PIDS=""
  trap bench_cleanup EXIT INT TERM
}
bench_cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${VEXMORA_BENCH_KEEP:-}" ] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}

# The absolute path of a built program, or exit 2.
bench_program() { # name path
  [ -x "$2" ] || { echo "$1: no program at $2 (build first)" >&2; exit 2; }
  echo "$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
}

# bench_tone_stream ID: a 1 kHz stereo tone as MPEG-TS with MP2 audio to loopback UDP port
# 5004 (ffmpeg's pid in PIDS), and the logger's settings (in DATA below WORK/data) for a
# stream channel ID that receives it.
bench_tone_stream() {
  ffmpeg -hide_banner -loglevel error -nostdin -re -f lavfi -i "sine=frequency=1000:sample_rate=48000" -ac 2 \
    -c:a mp2 -b:a 192k -f mpegts "udp://127.0.0.1:5004?pkt_size=1316" &
  PIDS="$PIDS $!"
  DATA=$WORK/data/Kelvanto/Vexmora/Logger
  mkdir -p "$DATA" "$WORK/archive"
  cat >"$DATA/settings.json" <<JSON
{"archiveDir": "$WORK/archive", "channels": [{"id": "$1", "sourceType": "stream",
 "streamUrl": "udp://@127.0.0.1:5004", "format": "pcm16"}]}
JSON
}

# bench_run N: the folders of the run with N channels: RUN, the logger's settings folder
# DATA below RUN/data, and RUN/archive.
bench_run() {
  RUN="$WORK/run$1"
  DATA="$RUN/data/Kelvanto/Vexmora/Logger"
  mkdir -p "$DATA" "$RUN/archive"
}

# bench_logger PROGRAMDATA LOG: starts the logger with that data folder (its pid in LOGGER and
# PIDS) and waits up to 10 s for its web port. Variables set before the call reach it;
# VEXMORA_BENCH_WRAP, when set, is a command the logger runs under (its pid is then the tool's).
bench_logger() {
  # shellcheck disable=SC2086
  ProgramData="$1" ${VEXMORA_BENCH_WRAP:-} "$BIN" >"$2" 2>&1 &
  LOGGER=$!
  PIDS="$PIDS $LOGGER"
  for _ in $(seq 100); do
    curl -sf -o /dev/null http://127.0.0.1:9157/api/status && break
    sleep 0.1
  done
}

# bench_archive_logger ARCHIVE CHANNEL: starts the logger at warning level (as bench_logger,
# data folder WORK/data) over the archive ARCHIVE with the channel CHANNEL switched off and
# kept for ten years, so only the benchmark's own requests make it work.
bench_archive_logger() {
  mkdir -p "$WORK/data/Kelvanto/Vexmora/Logger"
  cat >"$WORK/data/Kelvanto/Vexmora/Logger/settings.json" <<JSON
{"archiveDir": "$1", "channels": {"$2": {"enabled": false, "retentionDays": 3650}}}
JSON
  VEXMORA_LOG_LEVEL=warning bench_logger "$WORK/data" "$WORK/logger.log"
}

# kib FIELD: a field of the logger's /proc status in KiB (VmRSS, VmHWM).
kib() { awk '/^'"$1"':/ { print $2 }' "/proc/$LOGGER/status"; }

# Median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# bench_nginx SERVER: runs nginx in WORK (its pid in PIDS) with one worker, no access log,
# sendfile on and the server block given (the lines inside "server { }").
bench_nginx() {
  cat >"$WORK/nginx.conf" <<CONF
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
daemon off;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  server {
$1
  }
}
CONF
  nginx -c "$WORK/nginx.conf" -p "$WORK" &
  PIDS="$PIDS $!"
}

# bench_settings DIR N CHANNEL STATE: writes the logger's settings and recording state for N
# channels; CHANNEL and STATE are one channel's JSON objects, with {i} for its index.
bench_settings() {
  channels="" states="" i=0
  while [ "$i" -lt "$2" ]; do
    sep=$([ "$i" -gt 0 ] && echo , || true)
    channels="$channels$sep$(echo "$3" | sed "s/{i}/$i/g")"
    states="$states$sep$(echo "$4" | sed "s/{i}/$i/g")"
    i=$((i + 1))
  done
  mkdir -p "$1"
  echo "{\"channels\":[$channels]}" >"$1/settings.json"
  echo "{\"recording\":[$states]}" >"$1/recording_state.json"
}

# bench_ffmpegs N FOLDER FUNCTION: runs FUNCTION INDEX FOLDER/c<INDEX> in the background once
# per channel (it must exec ffmpeg, so that the pid is ffmpeg's); the pids in FF and PIDS.
bench_ffmpegs() {
  FF="" i=0
  while [ "$i" -lt "$1" ]; do
    mkdir -p "$2/c$i"
    "$3" "$i" "$2/c$i" &
    FF="$FF $!"
    i=$((i + 1))
  done
  PIDS="$PIDS $FF"
}

# Ticks of user + system time of all the process's threads and of the children it has waited
# for (those still running are counted by proc_tree), resident memory in KiB and the
# process's share of it (PSS: pages shared with other processes, such as the N ffmpegs'
# libraries, divided among them). The fields are counted after the name in parentheses,
# which may hold spaces. A process that has ended counts 0; bench_measure says so under its
# table.
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | awk '{ t = $12 + $13 + $14 + $15 } END { print t + 0 }'; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
pss_kib() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
# The process and everything it started (a peer that is a pipeline, such as pacat | lame).
proc_tree() {
  echo "$1"
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do proc_tree "$c"; done
}
# One of the figures above summed over the trees of the pids.
tree_sum() { # FUNCTION PID...
  f=$1 total=0
  shift
  for p in "$@"; do
    for q in $(proc_tree "$p"); do total=$((total + $($f "$q"))); done
  done
  echo "$total"
}
load_average() { cut -d' ' -f1-3 /proc/loadavg; }

# bench_stop PID...: SIGTERM, up to 10 s to end, then SIGKILL (ffmpeg blocked in a read
# that never returns does not act on SIGTERM); says who had to be killed.
bench_stop() {
  kill "$@" 2>/dev/null || true
  for _ in $(seq 100); do
    alive=""
    for p in "$@"; do [ -d "/proc/$p" ] && [ "$(awk '{ print $3 }' "/proc/$p/stat")" != Z ] && alive="$alive $p"; done
    [ -z "$alive" ] && break
    sleep 0.1
  done
  for p in $alive; do
    echo "     (process $p ($(cat "/proc/$p/comm")) did not end within 10 s of SIGTERM; killed)"
    kill -9 "$p" 2>/dev/null || true
  done
  for p in "$@"; do wait "$p" 2>/dev/null || true; done
  PIDS=$(for p in $PIDS; do case " $* " in *" $p "*) ;; *) printf '%s ' "$p" ;; esac; done)
}
