#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [--asan|--tsan] [extra cmake -D options...]
#   default build folder: build/ ; with --asan: build-asan/ (AddressSanitizer + UBSan)
#   with --tsan: build-tsan/ (ThreadSanitizer; only the tests of the multi-threaded layers are built)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
args=()
targets=()
for a in "$@"; do
  case "$a" in
    --asan) dir=build-asan; args+=(-DQM_SANITIZE=ON -DQM_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
    --tsan)
      dir=build-tsan
      args+=(-DQM_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
        "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer" "-DCMAKE_C_FLAGS=-fsanitize=thread"
        -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread)
      targets=(tcp_test mysql_test channel_test held_sends_test capture_test analytics_test)
      ;;
    *) args+=("$a") ;;
  esac
done
if [ "${CI:-}" = "true" ]; then args+=(-DQM_WERROR=ON); fi
# Work trees side by side share one compiler cache: paths below the parent folder are hashed relative.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd .. && pwd)}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
ninja -C "$dir" "${targets[@]}"
