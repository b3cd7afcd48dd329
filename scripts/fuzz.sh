#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UBSan) and runs each for a bounded time.
#   scripts/fuzz.sh [SECONDS] [TARGET...]   default 20 seconds per target, every target
# Targets: digest, mysql (captured traffic), record_stream (what the sibling agent sends), api_json (API
# response bodies), config (configuration file, command line, environment), capture (capture files, pcapng
# included). Each run is bounded in memory: an input that makes the code allocate more than
# -malloc_limit_mb in one go, or grow the process past -rss_limit_mb, is a finding (amplification).
# A finding is kept as crash-*/oom-*/leak-* in the current folder; put it into tests/fuzz/corpus/TARGET
# once fixed, so that every later run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(digest mysql record_stream api_json config capture); fi
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQM_FUZZ=ON -DQM_SANITIZE=ON -DQM_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build-fuzz "${targets[@]/%/_fuzz}"
for target in "${targets[@]}"; do
  corpus=$(mktemp -d)
  cp tests/fuzz/corpus/$target/* "$corpus"/
  echo "fuzzing $target for ${seconds}s"
  build-fuzz/tests/${target}_fuzz -max_total_time="$seconds" -max_len=65536 -timeout=10 \
    -malloc_limit_mb=512 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
  rm -rf "$corpus"
done
