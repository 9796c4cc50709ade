#!/bin/sh
# Installs every Debian package that the build, the tests and a run need. Idempotent:
# when everything is present it returns at once without touching apt.
set -eu

PACKAGES="
build-essential cmake pkg-config git ca-certificates
libpoco-dev libssl-dev librtaudio-dev libpulse-dev libogg-dev libvorbis-dev libvorbisfile3 libsoxr-dev
libvlc-dev vlc-plugin-base libvlc-bin
libmp3lame0 libtwolame0 libmp3lame-dev libtwolame-dev
libavformat-dev libavcodec-dev libavutil-dev libsystemd-dev
libgtest-dev libgmock-dev libbenchmark-dev
ffmpeg sox openssl curl iproute2 nftables util-linux mount procps psmisc faketime
systemd dpkg-dev file passwd init-system-helpers lintian
pulseaudio pulseaudio-utils libasound2-plugins alsa-utils
python3 python3-aiosmtpd python3-websockets libebur128-dev socat
wrk nginx-light lame vorbis-tools icecast2
nodejs npm chromium
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
# nodejs/npm may come from outside Debian (the machine image ships its own node).
case "$missing" in *nodejs*|*npm*)
  if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
    missing=$(echo "$missing" | tr ' ' '\n' | grep -v -x -e nodejs -e npm | tr '\n' ' ')
  fi ;;
esac
missing=$(echo "$missing" | tr -s ' ')
if [ -z "$(echo "$missing" | tr -d ' ')" ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
