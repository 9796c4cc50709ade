#!/bin/sh
# The README's test command: installs what is missing, builds everything (the web UI
# included) and runs every test suite; then the race suites under ThreadSanitizer and the
# archive suite under AddressSanitizer.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

scripts/install-deps.sh

# The tests' build trusts an update key it makes in the build folder, which no shipped build may.
cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXMORA_BUILD_TESTS=ON -DVEXMORA_BUILD_BENCH=ON \
  -DVEXMORA_UPDATE_TEST_KEY=ON
cmake --build "$ROOT/build" -j "$JOBS"

# The sanitizer builds compile while the suites run, on the processor time the suites leave
# (most of them wait on sockets and clocks): in the idle scheduling class a compiler runs only
# when no suite wants a processor. In a session of its own, so that it ends with this script.
IDLE=""
if chrt --idle 0 true 2>/dev/null; then IDLE="chrt --idle 0"; fi
SANITIZER_LOG="$ROOT/build/sanitizer-builds.log"
# shellcheck disable=SC2086
$IDLE nice -n 19 setsid -w scripts/sanitizer-builds.sh >"$SANITIZER_LOG" 2>&1 &
SANITIZER_BUILDS=$!
trap 'kill -- -"$SANITIZER_BUILDS" 2>/dev/null || true' EXIT

# Most suites wait on sockets and clocks, not on a processor: on a machine of one or two
# processors twice as many run at once as it has (the suites hold on a machine that busy).
TEST_JOBS=$JOBS
if [ "$TEST_JOBS" -lt 4 ]; then TEST_JOBS=4; fi
ctest --test-dir "$ROOT/build" --output-on-failure -j "$TEST_JOBS" ${CTEST_ARGS:-}

# The suites are done: what is left of the sanitizer builds compiles at the ordinary
# priority, or on a machine kept busy by other work it would wait as long as that work runs.
# A compiler started meanwhile by a make still idle keeps the idle class; it is short.
for pid in $(ps -o pid= -s "$SANITIZER_BUILDS" 2>/dev/null); do
  chrt --other -p 0 "$pid" >/dev/null 2>&1 || true
  renice -n 0 -p "$pid" >/dev/null 2>&1 || true
done

if ! wait "$SANITIZER_BUILDS"; then
  cat "$SANITIZER_LOG"
  echo "test.sh: the sanitizer builds failed (log above: $SANITIZER_LOG)" >&2
  exit 1
fi
trap - EXIT

# The suites named *Race* hammer the shared structures from many threads; ThreadSanitizer
# turns a data race or a lock-order inversion there into a failure.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$ROOT/build-tsan" --output-on-failure -j "$JOBS" -R 'Race'

# The archive reads segment files as it finds them, damaged or still growing;
# AddressSanitizer (with UndefinedBehaviorSanitizer) turns a read outside a buffer into a
# failure while the archive suite runs, its sweep of truncated and damaged segments included.
ASAN_OPTIONS="detect_leaks=1 abort_on_error=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
  "$ROOT/build-asan/backend/tests/test_archive" --gtest_filter='-*Slow.*'
echo "test.sh: all tests passed"
