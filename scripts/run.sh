#!/usr/bin/env bash
# Builds the agent and runs it against a local development portal and a POS
# terminal simulator, all on 127.0.0.1. Ctrl-C stops everything.
#
#   scripts/run.sh
#
# Ports: TOLVANE_PORTAL_PORT (8080), TOLVANE_POS_PORT (3566) and the agent's
# status page TOLVANE_STATUS_PORT (7720).
# TOLVANE_SKIP_BUILD=1 runs the existing build/tolvane without set-up or build.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

portal_port="${TOLVANE_PORTAL_PORT:-8080}"
pos_port="${TOLVANE_POS_PORT:-3566}"
status_port="${TOLVANE_STATUS_PORT:-7720}"
pos_token="devtoken"
python=/usr/bin/python3
demo="$root/build/demo"

if [ -z "${TOLVANE_SKIP_BUILD:-}" ]; then
  ./scripts/setup.sh
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build
fi
[ -x build/tolvane ] || { echo "build/tolvane is missing: the build did not produce it." >&2; exit 1; }

port_busy() {
  "$python" - "$1" <<'EOF'
import socket, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(0)
sys.exit(1)
EOF
}
for p in "$portal_port" "$pos_port" "$status_port"; do
  if port_busy "$p"; then
    echo "Port $p on 127.0.0.1 is already in use; set TOLVANE_PORTAL_PORT / TOLVANE_POS_PORT / TOLVANE_STATUS_PORT." >&2
    exit 1
  fi
done

# A fresh run directory: the agent registers anew each time, so the
# registration banner shows. Its queue file is kept between runs.
mkdir -p "$demo"
cp build/tolvane "$demo/tolvane"
rm -f "$demo/config.ini" "$demo/tolvane.log"
cat >"$demo/config.ini" <<EOF
[Portal]
URL                = ws://127.0.0.1:$portal_port/ws
APIURL             = http://127.0.0.1:$portal_port
HeartbeatInterval  = 10
StatusPollInterval = 2
ConnectionTimeout  = 10
ReconnectJitter    = on

[POS]
BaseURL     = 
BearerToken = 
PinCode     = 
Timeout     = 10

[Queue]
MaxSize  = 1000
FilePath = queue.jsonl

[Logging]
Level    = INFO
File     = $demo/tolvane.log
Console  = true
DebugPOS = false

[Status]
Listen = 127.0.0.1:$status_port
EOF

pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  echo
  echo "Stopped the agent, the dev portal and the POS simulator."
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Ctrl-C reaches all three; the trap makes sure the helpers are gone.
"$python" tools/devportal/possim.py --port "$pos_port" --token "$pos_token" \
  > >(sed -u 's/^/    /') 2>&1 &
pids+=($!)
"$python" tools/devportal/portal.py --port "$portal_port" --pos-port "$pos_port" \
  --pos-token "$pos_token" --assign-delay 3 --demo --demo-interval 5 \
  > >(sed -u 's/^/    /') 2>&1 &
pids+=($!)

for p in "$pos_port" "$portal_port"; do
  for _ in $(seq 50); do
    port_busy "$p" && break
    sleep 0.1
  done
  port_busy "$p" || { echo "A helper did not start on port $p." >&2; exit 1; }
done

cat <<EOF

========================================================================
 Tolvane local demo
   POS simulator   http://127.0.0.1:$pos_port   (bearer token: $pos_token)
   Dev portal      http://127.0.0.1:$portal_port   <- open this page to send
                   requests to the POS terminal through the agent
   Agent           $demo/tolvane with $demo/config.ini
   Status page     http://127.0.0.1:$status_port/   (metrics: curl 127.0.0.1:$status_port/metrics)

 The agent registers with the dev portal, which assigns it to the POS
 simulator after 3 seconds. Then the portal sends a sample request through
 the agent every 5 seconds (lines marked "demo"). From another shell:
   $python tools/devportal/portal.py send GET /api/transactions --port $portal_port
 Ctrl-C stops all three.
========================================================================

EOF

cd "$demo"
status=0
./tolvane || status=$?
exit "$status"
