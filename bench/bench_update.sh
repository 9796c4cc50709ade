#!/bin/sh
# Whole-process benchmark of an update run: a package of 128 MiB (the installer limit) served
# over HTTPS on loopback by nginx, fetched with its manifest, downloaded and hashed by the
# logger's POST /api/update/run (not being a service of systemd here, the run stops once the
# package is verified), beside curl fetching the same manifest and `curl -o` of the same
# package followed by `sha256sum` of the file. Prints each side's wall time (median of the
# runs), their ratio, the logger's resident memory before, at its peak during and after the
# runs, and the load average.
#
# Usage: bench/bench_update.sh [path/to/vexmora-logger] [runs]
# Needs nginx, curl, openssl, unshare and mount (it says how to install what is missing);
# runs in private network and mount namespaces (port 9157 and 443 are fixed, and the update
# host of the build must name this machine), so it needs root or unprivileged user namespaces.
set -eu

BIN=${1:-build/vexmora-logger}
RUNS=${2:-3}
SIZE=134217728

BENCH_LIB=$(dirname "$0")/lib
. "$BENCH_LIB/measure.sh"

bench_need bench_update nginx curl openssl sha256sum unshare mount ip python3
BIN=$(bench_program bench_update "$BIN")
# The update host the program was built with (host or host:port).
UPDATE_HOST=$(sed -n 's/^VEXMORA_UPDATE_HOST:[A-Z]*=//p' "$(dirname "$BIN")/CMakeCache.txt" 2>/dev/null || true)
[ -n "$UPDATE_HOST" ] || { echo "bench_update: no VEXMORA_UPDATE_HOST in the build's CMakeCache.txt" >&2; exit 2; }
HOST=${UPDATE_HOST%%:*}
PORT=443
case $UPDATE_HOST in *:*) PORT=${UPDATE_HOST##*:} ;; esac

if [ "${VEXMORA_BENCH_IN_NETNS:-}" != 1 ]; then
  if [ "$(id -u)" = 0 ]; then ns="unshare -n -m --propagation private"; else ns="unshare -rnm --propagation private"; fi
  VEXMORA_BENCH_IN_NETNS=1 exec $ns sh "$0" "$@"
fi
ip link set lo up
bench_workdir

# A CA and a certificate for the update host; the program trusts the CA alone.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=bench CA" \
  -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$HOST" \
  -keyout "$WORK/server.key" -out "$WORK/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$HOST" >"$WORK/san.ext"
openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial -days 2 \
  -extfile "$WORK/san.ext" -out "$WORK/server.pem" 2>/dev/null

# The host names this namespace's loopback, for the logger (this namespace's /etc/hosts) and curl.
printf '127.0.0.1 localhost %s\n' "$HOST" >"$WORK/hosts"
mount --bind "$WORK/hosts" /etc/hosts

mkdir -p "$WORK/www/updates/logger" "$WORK/www/pool" "$WORK/peer"
head -c "$SIZE" /dev/urandom >"$WORK/www/pool/vexmora-logger_35.1104_amd64.deb"
SHA=$(sha256sum "$WORK/www/pool/vexmora-logger_35.1104_amd64.deb" | cut -d' ' -f1)
PACKAGE_URL="https://$UPDATE_HOST/pool/vexmora-logger_35.1104_amd64.deb"
MANIFEST_URL="https://$UPDATE_HOST/updates/logger/linux_version.txt"
printf '35.1104\n%s\n%s\n' "$PACKAGE_URL" "$SHA" >"$WORK/www/updates/logger/linux_version.txt"
chmod -R a+rX "$WORK/www"
bench_nginx "    listen 127.0.0.1:$PORT ssl;
    ssl_certificate $WORK/server.pem;
    ssl_certificate_key $WORK/server.key;
    root $WORK/www;"
for _ in $(seq 50); do
  curl -sf --cacert "$WORK/ca.pem" -o /dev/null "$MANIFEST_URL" && break
  sleep 0.1
done

mkdir -p "$WORK/data"
SSL_CERT_FILE="$WORK/ca.pem" SSL_CERT_DIR="$WORK/no-system-store" INVOCATION_ID= VEXMORA_LOG_LEVEL=warning \
  bench_logger "$WORK/data" "$WORK/logger.log"
UPDATES="$WORK/data/Kelvanto/Vexmora/Logger/updates"

now() { date +%s.%N; }
peak_rss() { # pid file: samples the resident memory until the file exists, prints the peak
  peak=0
  while [ ! -e "$2" ]; do
    r=$(rss_kib "$1")
    [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.05
  done
  echo "$peak"
}
rss_before=$(rss_kib "$LOGGER")
peak=0
: >"$WORK/ours.txt"
: >"$WORK/peer.txt"
i=0
while [ "$i" -lt "$RUNS" ]; do
  i=$((i + 1))
  # The logger: the run checks the manifest again, downloads, hashes and stops before the hand-over.
  rm -f "$WORK/done"
  peak_rss "$LOGGER" "$WORK/done" >"$WORK/peak" &
  sampler=$!
  t0=$(now)
  answer=$(curl -s -X POST -H 'Content-Type: application/json' -d '{}' http://127.0.0.1:9157/api/update/run)
  t1=$(now)
  : >"$WORK/done"
  wait "$sampler"
  p=$(cat "$WORK/peak")
  [ "$p" -gt "$peak" ] && peak=$p
  error=$(printf '%s' "$answer" | python3 -c 'import json, sys; print(json.load(sys.stdin).get("error", ""))' 2>/dev/null || true)
  case $error in *"the verified package is "*) ;; *) echo "bench_update: FAILED: the run answered $answer" >&2; exit 1 ;; esac
  path=${error##*the verified package is }
  [ "$(sha256sum "$path" | cut -d' ' -f1)" = "$SHA" ] || { echo "bench_update: FAILED: $path is not the package" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }' >>"$WORK/ours.txt"
  rm -f "$UPDATES"/vexmora_logger_update_*.deb

  # The peer: the manifest and the package with curl, then sha256sum of the file.
  t0=$(now)
  curl -sf --cacert "$WORK/ca.pem" -o "$WORK/peer/manifest.txt" "$MANIFEST_URL"
  curl -sf --cacert "$WORK/ca.pem" -o "$WORK/peer/package.deb" "$PACKAGE_URL"
  t1=$(now)
  sum=$(sha256sum "$WORK/peer/package.deb" | cut -d' ' -f1)
  t2=$(now)
  [ "$sum" = "$SHA" ] || { echo "bench_update: FAILED: curl's file is not the package" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN { print b - a, c - b }' >>"$WORK/peer.txt"
  rm -f "$WORK/peer/package.deb"
done
rss_after=$(rss_kib "$LOGGER")

ours=$(median <"$WORK/ours.txt")
curl_s=$(cut -d' ' -f1 "$WORK/peer.txt" | median)
sha_s=$(cut -d' ' -f2 "$WORK/peer.txt" | median)
awk -v o="$ours" -v c="$curl_s" -v s="$sha_s" -v n="$RUNS" -v rb="$rss_before" -v rp="$peak" -v ra="$rss_after" \
    -v load="$(load_average)" 'BEGIN {
  printf "update run of a 128 MiB package over HTTPS on loopback, median of %d runs (load %s)\n", n, load
  printf "  logger /api/update/run (download + SHA-256)   %7.3f s\n", o
  printf "  curl -o                                      %7.3f s\n", c
  printf "  sha256sum                                    %7.3f s\n", s
  printf "  ratio logger / (curl + sha256sum)            %7.2f\n", o / (c + s)
  printf "  logger RSS: %.1f MiB before, %.1f MiB peak during, %.1f MiB after\n", rb / 1024, rp / 1024, ra / 1024
}'
