#!/usr/bin/env bash
# The demo: a LAN device and a viewer on 127.0.0.1 exchange a few hundred
# checksummed frames of mixed sizes (1 byte to 1 MiB) both ways over a link.
# Builds what it needs first; exits 0 only when every frame arrived intact.
#   FRAMES=n (default 300), DEMO_UDP=1 (a UDP link instead of TCP)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"
build="$root/build-demo"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target lan_device viewer
frames=${FRAMES:-300}
mode=${DEMO_UDP:+udp}
logs=$(mktemp -d /tmp/zep_demo.XXXXXX)
dev_pid=""
cleanup() {
  if [ -n "$dev_pid" ] && kill -0 "$dev_pid" 2>/dev/null; then kill "$dev_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# Wait until the file holds the text, or the process ends, or the deadline passes.
wait_for_line() { # file text pid seconds
  local end=$((SECONDS + $4))
  while [ $SECONDS -lt $end ]; do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

started=0
for attempt in 1 2 3 4 5; do
  port=$((20000 + (RANDOM % 20000)))
  "$build/examples/lan_device" "$port" "$frames" 180 >"$logs/device.txt" 2>&1 &
  dev_pid=$!
  if wait_for_line "$logs/device.txt" "listening on" "$dev_pid" 20; then started=1; break; fi
  wait "$dev_pid" 2>/dev/null || true # that port was taken: try another
  dev_pid=""
done
if [ $started -ne 1 ]; then
  echo "demo: the device did not start"; cat "$logs/device.txt"; exit 1
fi

viewer_rc=0
timeout 150 "$build/examples/viewer" "127.0.0.1:$port" "$frames" $mode | tee "$logs/viewer.txt" || viewer_rc=$?
device_rc=0
for _ in $(seq 1 200); do kill -0 "$dev_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$dev_pid" 2>/dev/null; then kill "$dev_pid"; device_rc=124; fi
wait "$dev_pid" || device_rc=$?
dev_pid=""
cat "$logs/device.txt"
if [ $viewer_rc -eq 0 ] && [ $device_rc -eq 0 ] && grep -q "viewer: verdict OK" "$logs/viewer.txt" &&
   grep -q "device: verdict OK" "$logs/device.txt"; then
  echo "demo: OK, $frames frames intact each way"
  exit 0
fi
echo "demo: FAILED (viewer $viewer_rc, device $device_rc)"
exit 1
