#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent on a bundled capture with local stand-ins for its peers:
# an aggregator (UDP listener), the REST API (HTTPS, throwaway CA) and the sibling agent's socket. At the end
# of the capture the agent shuts down in order; the script then prints what the aggregator received as a
# table per statement family, then the response-time profile of the same capture (qm-decode profile), and
# stops everything it started.
#   scripts/run.sh [CAPTURE]       default: tests/data/text_session.pcap
#   QM_RUN_SKIP_SETUP=1 scripts/run.sh ...   skips the package check and the build
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ "${QM_RUN_SKIP_SETUP:-}" != 1 ]; then
  scripts/install-deps.sh
  scripts/build.sh >/dev/null
fi
capture=$(realpath "${1:-tests/data/text_session.pcap}")
agent=$root/build/src/qm-mysql-query
decoder=$root/build/tools/qm-decode
host_id=1

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for_file() {
  for _ in $(seq 1 200); do [ -s "$1" ] && return 0; sleep 0.05; done
  echo "run.sh: $2 did not start" >&2
  return 1
}

# The server end of the capture's first connection attempt is the binding to watch.
binding=$("$decoder" segments "$capture" | awk '$6 == "0x002" && b == "" { b = $3 } END { print b }')
if [ -z "$binding" ]; then
  echo "run.sh: no connection start (SYN) in $capture" >&2
  exit 1
fi

python3 tools/test-api/test_api.py certs --out "$work/certs" >/dev/null
python3 tools/test-api/test_api.py serve --cert "$work/certs/server.pem" --key "$work/certs/server.key" \
  --port-file "$work/api.port" --log "$work/api.log" --max-seconds 120 &
pids+=($!)
python3 tools/udp-listener/udp_listener.py --port-file "$work/udp.port" --out-dir "$work/metrics" \
  --idle 3 --max-seconds 120 >/dev/null &
udp_pid=$!
pids+=($udp_pid)
# The sibling agent's end of the link: accepts the agent's connection and keeps what it is sent.
sibling_dir=$work/run/qm-mysql-metrics_$host_id
mkdir -p "$sibling_dir"
python3 - "$sibling_dir/ipc" "$work/sibling.bytes" <<'EOF' &
import os, socket, sys, time
path, out = sys.argv[1], sys.argv[2]
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(path)
srv.listen(4)
srv.settimeout(1.0)
received, deadline = 0, time.monotonic() + 120
while time.monotonic() < deadline:
    try:
        conn, _ = srv.accept()
    except socket.timeout:
        continue
    conn.settimeout(1.0)
    while time.monotonic() < deadline:
        try:
            data = conn.recv(65536)
        except socket.timeout:
            continue
        if not data:
            break
        received += len(data)
        with open(out, "w") as f:
            f.write(str(received))
    conn.close()
EOF
pids+=($!)
wait_for_file "$work/api.port" "the API stand-in"
wait_for_file "$work/udp.port" "the UDP listener"

echo "agent: $agent on $(basename "$capture"), binding $binding" >&2
SSL_CERT_FILE=$work/certs/ca.pem "$agent" -api-token=demo-token -host-id=$host_id -binding="$binding" \
  -dump-file="$capture" -aggr-uri="127.0.0.1:$(cat "$work/udp.port")" \
  -api-uri="https://127.0.0.1:$(cat "$work/api.port")/api" -log-type=stderr \
  -lock-dir="$work/lock" -run-dir="$work/run" 2>"$work/agent.log" || {
  echo "run.sh: the agent failed; its log:" >&2
  cat "$work/agent.log" >&2
  exit 1
}
# The listener stops by itself once no datagram has come for a few seconds.
wait "$udp_pid" || true

echo
python3 tools/report/family_table.py --metrics "$work/metrics" --api-log "$work/api.log"
echo "sibling socket: $(cat "$work/sibling.bytes" 2>/dev/null || echo 0) bytes of query samples received"
echo "agent log: $(grep -c . "$work/agent.log") lines; last: $(tail -n 1 "$work/agent.log")"

# The same capture as a response-time profile (qm-decode profile; README "Profile a capture").
echo
"$decoder" profile "$capture" --binding "$binding" --top 3
