#!/usr/bin/env bash
# Installs what is missing, builds, and shows what the agent sees in a bundled capture.
#   scripts/run.sh [qm-decode arguments]    default: segments tests/data/text_session.pcap
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh >/dev/null
if [ $# -eq 0 ]; then set -- segments tests/data/text_session.pcap; fi
exec build/tools/qm-decode "$@"
