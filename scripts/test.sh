#!/usr/bin/env bash
# Installs what is missing, builds and runs the tests.
#   scripts/test.sh          all tests (unit and integration) on the normal build
#   scripts/test.sh --asan   the unit tests on the AddressSanitizer + UBSan build
#   scripts/test.sh --tsan   the tcp, mysql, channel, held-sends, capture and analytics unit tests on the
#                            ThreadSanitizer build
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if [ "${1:-}" = "--asan" ]; then
  scripts/build.sh --asan
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --test-dir build-asan -L unit --output-on-failure -j"$(nproc)"
elif [ "${1:-}" = "--tsan" ]; then
  scripts/build.sh --tsan
  # Any reported race fails the run.
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  for t in tcp_test mysql_test channel_test held_sends_test capture_test analytics_test; do
    echo "== $t (ThreadSanitizer)"
    "build-tsan/tests/$t" --gtest_brief=1
  done
else
  scripts/build.sh
  ctest --test-dir build --output-on-failure -j"$(nproc)"
  # The fuzz targets, briefly (QM_FUZZ_SECONDS per target; 0 skips).
  if [ "${QM_FUZZ_SECONDS:-15}" -gt 0 ]; then scripts/fuzz.sh "${QM_FUZZ_SECONDS:-15}"; fi
fi
