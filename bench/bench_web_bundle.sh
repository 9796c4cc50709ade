#!/bin/sh
# Size of the web UI as the browser downloads it: every embedded file of the build, raw and
# gzip'd (the program stores and serves them gzip'd at level 9), and the script bundle plus
# the style sheet together, whose budget is 150 KB.
#
# Usage: bench/bench_web_bundle.sh [build folder]
set -eu
BUILD=${1:-build}
MANIFEST="$BUILD/backend/web/embedded-files.txt"
[ -f "$MANIFEST" ] || { echo "bench_web_bundle: no $MANIFEST (build first)" >&2; exit 2; }

total=0
printf '%-52s %10s %10s\n' "file" "bytes" "gzip'd"
while IFS="$(printf '\t')" read -r path source; do
  raw=$(wc -c < "$source")
  packed=$(gzip -9 -n -c "$source" | wc -c)
  printf '%-52s %10d %10d\n' "$path" "$raw" "$packed"
  case "$path" in /assets/index-*.js|/assets/index-*.css) total=$((total + packed)) ;; esac
done < "$MANIFEST"
echo "script + style sheet, gzip'd: $total bytes (budget 153600)"
