#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [--asan] [extra cmake -D options...]
#   default build folder: build/ ; with --asan: build-asan/ (AddressSanitizer + UBSan)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
args=()
for a in "$@"; do
  case "$a" in
    --asan) dir=build-asan; args+=(-DQM_SANITIZE=ON -DQM_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
    *) args+=("$a") ;;
  esac
done
if [ "${CI:-}" = "true" ]; then args+=(-DQM_WERROR=ON); fi
# Work trees side by side share one compiler cache: paths below the parent folder are hashed relative.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd .. && pwd)}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
ninja -C "$dir"
