#!/bin/sh
# The README's run command: installs what is missing, builds the logger and runs it in
# this console on its default settings (Ctrl+C stops it in order).
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

scripts/install-deps.sh
cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$ROOT/build" -j "$JOBS" --target vexmora-logger

# Unprivileged users cannot write /var/lib: keep the data folder inside the checkout.
if [ "$(id -u)" != 0 ] && [ -z "${ProgramData:-}" ]; then
  ProgramData="$ROOT/data"
  export ProgramData
fi
if [ -f "$ROOT/scripts/sound-server.sh" ]; then
  . "$ROOT/scripts/sound-server.sh"
fi
echo "run.sh: data folder ${ProgramData:-/var/lib}/Kelvanto/Vexmora/Logger, web UI http://127.0.0.1:9157/"
exec "$ROOT/build/vexmora-logger" "$@"
