#!/bin/sh
# The README's test command: installs what is missing, builds everything (the web UI
# included) and runs every test suite; then runs the race suites under ThreadSanitizer.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

scripts/install-deps.sh

cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXMORA_BUILD_TESTS=ON -DVEXMORA_BUILD_BENCH=ON
cmake --build "$ROOT/build" -j "$JOBS"
ctest --test-dir "$ROOT/build" --output-on-failure -j "$JOBS" ${CTEST_ARGS:-}

# The suites named *Race* hammer the shared structures from many threads; ThreadSanitizer
# turns a data race or a lock-order inversion there into a failure.
cmake -S "$ROOT" -B "$ROOT/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXMORA_TSAN=ON \
  -DVEXMORA_BUILD_WEB=OFF -DVEXMORA_BUILD_BENCH=OFF
RACE_TARGETS=$(cd "$ROOT/backend/tests" && grep -l 'Race' */*.cpp 2>/dev/null | cut -d/ -f1 | sort -u | sed 's/^/test_/' | tr '\n' ' ')
if [ -n "$RACE_TARGETS" ]; then
  # shellcheck disable=SC2086
  cmake --build "$ROOT/build-tsan" -j "$JOBS" --target $RACE_TARGETS
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir "$ROOT/build-tsan" --output-on-failure -j "$JOBS" -R 'Race'
fi

# The archive reads segment files as it finds them, damaged or still growing;
# AddressSanitizer (with UndefinedBehaviorSanitizer) turns a read outside a buffer into a
# failure while the archive suite runs, its sweep of truncated and damaged segments included.
cmake -S "$ROOT" -B "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXMORA_ASAN=ON \
  -DVEXMORA_BUILD_WEB=OFF -DVEXMORA_BUILD_BENCH=OFF
cmake --build "$ROOT/build-asan" -j "$JOBS" --target test_archive
ASAN_OPTIONS="detect_leaks=1 abort_on_error=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
  "$ROOT/build-asan/backend/tests/test_archive" --gtest_filter='-*Slow.*'
echo "test.sh: all tests passed"
