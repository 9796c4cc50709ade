#!/bin/sh
# Whole-process benchmark of the archive routes of the web port, on loopback:
#  - byte-range serving of a 600 MB segment (whole file, an open range, a 300 MB middle range)
#    with curl, beside nginx serving the same file from the same folder (sendfile on);
#  - listing times through HTTP with wrk (one connection): the days of a channel with 365
#    days of 24 segments each, and the segments of one such day.
#
# Usage: bench/bench_media.sh [path/to/vexmora-logger] [MB of the segment] [seconds per listing run]
# Needs curl, wrk and nginx (it says how to install what is missing); runs the logger in a
# private network namespace (port 9157 is fixed), so it needs root or user namespaces.
set -eu

BIN=${1:-build/vexmora-logger}
SEGMENT_MB=${2:-600}
SECONDS_PER_RUN=${3:-5}
RUNS=5

BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"

bench_need bench_media wrk nginx curl python3 unshare ip
BIN=$(bench_program bench_media "$BIN")
bench_netns "$0" "$BIN" "$SEGMENT_MB" "$SECONDS_PER_RUN"

bench_workdir

# The archive: one big segment, and a channel of 365 days x 24 hour segments with side files.
ARCHIVE=$WORK/archive
DAY=$(date +%Y-%m-%d)
SEGMENT_REL=big/$DAY/10-00-00.ts
mkdir -p "$ARCHIVE/big/$DAY"
# It starts on a transport-stream sync byte ("G"): the whole-file answer of a .ts segment
# leaves out whatever comes before the first one.
{ printf G; head -c "$((SEGMENT_MB * 1000000 - 1))" /dev/urandom; } >"$ARCHIVE/$SEGMENT_REL"
python3 - "$ARCHIVE/year" <<'PY'
import datetime, os, sys
root = sys.argv[1]
today = datetime.date.today()
for d in range(365):
    day = os.path.join(root, (today - datetime.timedelta(days=d)).isoformat())
    os.makedirs(day)
    for h in range(24):
        name = os.path.join(day, "%02d-00-00.mp3" % h)
        with open(name, "wb") as f:
            f.truncate(57600000)  # the size of an hour at 128 kbit/s, sparse
        open(name + ".dat", "wb").close()
PY
LIST_DAY=$(date -d '-100 days' +%Y-%m-%d)

SETTINGS_DIR=$WORK/data/Kelvanto/Vexmora/Logger
mkdir -p "$SETTINGS_DIR"
cat >"$SETTINGS_DIR/settings.json" <<JSON
{"archiveDir": "$ARCHIVE",
 "channels": {"big": {"enabled": false, "retentionDays": 3650}, "year": {"enabled": false, "retentionDays": 3650}}}
JSON
VEXMORA_LOG_LEVEL=warning bench_logger "$WORK/data" "$WORK/logger.log"

chmod -R a+rX "$WORK"
bench_nginx "    listen 127.0.0.1:8088;
    root $ARCHIVE;
    types { }
    default_type video/mp2t;"
for _ in $(seq 50); do
  curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:8088/$SEGMENT_REL" && break
  sleep 0.1
done

LOGGER_URL="http://127.0.0.1:9157/api/media/segment?path=$ARCHIVE/$SEGMENT_REL"
NGINX_URL="http://127.0.0.1:8088/$SEGMENT_REL"
cat "$ARCHIVE/$SEGMENT_REL" >/dev/null # into the page cache for both servers

# Median download speed in MB/s of RUNS downloads; checks the status and the byte count and
# prints FAILED (and why, on stderr) when an answer is wrong.
speed() { # url range expected-bytes
  speeds=""
  for _ in $(seq "$RUNS"); do
    if [ -n "$2" ]; then r="-r $2"; else r=""; fi
    # shellcheck disable=SC2086
    out=$(curl -s -o /dev/null $r -w '%{http_code} %{size_download} %{speed_download}' "$1")
    code=${out%% *}
    size=$(echo "$out" | cut -d' ' -f2)
    if [ "$size" != "$3" ] || { [ "$code" != 200 ] && [ "$code" != 206 ]; }; then
      echo "bad answer from $1 (range '$2'): status $code, $size bytes, wanted $3" >&2
      echo FAILED
      return 0
    fi
    speeds="$speeds $(echo "$out" | awk '{ printf "%.0f", $3 / 1000000 }')"
  done
  echo "$speeds" | tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

BYTES=$((SEGMENT_MB * 1000000))
MIDDLE_FROM=$((BYTES / 6))
MIDDLE_TO=$((MIDDLE_FROM + BYTES / 2 - 1))
echo "segment of $SEGMENT_MB MB on loopback, median of $RUNS curl downloads, $(nproc) CPUs"
printf '%-32s %14s %14s %13s\n' "request" "logger MB/s" "nginx MB/s" "nginx/logger"
row() { # name range bytes
  l=$(speed "$LOGGER_URL" "$2" "$3")
  n=$(speed "$NGINX_URL" "$2" "$3")
  ratio=$(awk -v l="$l" -v n="$n" 'BEGIN { if (l + 0 > 0 && n + 0 > 0) printf "%.2f", n / l; else print "-" }')
  printf '%-32s %14s %14s %13s  %s\n' "$1" "$l" "$n" "$ratio" "load $(load_average)"
}
row "whole file" "" "$BYTES"
row "bytes=0-" "0-" "$BYTES"
row "bytes=$MIDDLE_FROM-$MIDDLE_TO" "$MIDDLE_FROM-$MIDDLE_TO" "$((MIDDLE_TO - MIDDLE_FROM + 1))"

echo
# The listings are sent without a declared length, so the server closes the connection after
# each: wrk counts every close as a read error and opens a new connection.
echo "listings through HTTP, wrk with 1 connection for ${SECONDS_PER_RUN} s (a new connection per request)"
printf '%-52s %12s %10s %10s  %-15s\n' "request" "requests/s" "mean" "p99" "load 1/5/15"
listing() { # name url
  out=$(wrk -t1 -c1 -d"${SECONDS_PER_RUN}s" --latency "$2")
  rps=$(echo "$out" | awk '/^Requests\/sec/ { print $2 }')
  mean=$(echo "$out" | awk '$1 == "Latency" { print $2; exit }')
  p99=$(echo "$out" | awk '$1 == "99%" { print $2 }')
  errors=$(echo "$out" | awk '/Non-2xx|Socket errors/ { $1 = $1; printf "%s; ", $0 }')
  printf '%-52s %12s %10s %10s  %-15s %s\n' "$1" "$rps" "$mean" "$p99" "$(load_average)" "$errors"
}
curl -sf "http://127.0.0.1:9157/api/segments/dates?channel=year" | python3 -c \
  'import json,sys; d=json.load(sys.stdin); assert len(d) == 365 and all(x["segmentCount"] == 24 for x in d), d[:2]'
curl -sf "http://127.0.0.1:9157/api/segments/list?channel=year&date=$LIST_DAY" | python3 -c \
  'import json,sys; d=json.load(sys.stdin); assert len(d) == 24, len(d)'
listing "dates of a channel of 365 days" "http://127.0.0.1:9157/api/segments/dates?channel=year"
listing "segments of a day of 24" "http://127.0.0.1:9157/api/segments/list?channel=year&date=$LIST_DAY"
listing "segments of all days (first 100)" "http://127.0.0.1:9157/api/segments/list?channel=year"
