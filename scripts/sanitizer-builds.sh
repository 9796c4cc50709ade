#!/bin/sh
# Builds what scripts/test.sh runs under the sanitizers: with ThreadSanitizer (build-tsan) the
# test files that hold a race test, with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan) the archive suite.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

RACE_TARGETS=$(cd "$ROOT/backend/tests" && grep -l 'Race' */*.cpp | cut -d/ -f1 | sort -u | sed 's/^/test_/' | tr '\n' ' ')
cmake -S "$ROOT" -B "$ROOT/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXMORA_TSAN=ON \
  -DVEXMORA_BUILD_WEB=OFF -DVEXMORA_BUILD_BENCH=OFF
# shellcheck disable=SC2086
cmake --build "$ROOT/build-tsan" -j "$JOBS" --target $RACE_TARGETS

cmake -S "$ROOT" -B "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXMORA_ASAN=ON \
  -DVEXMORA_BUILD_WEB=OFF -DVEXMORA_BUILD_BENCH=OFF
cmake --build "$ROOT/build-asan" -j "$JOBS" --target test_archive
