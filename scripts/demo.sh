#!/usr/bin/env bash
# The demo: first a device logs in through zep-peerd (the tests' gateway and
# peer-to-peer server) and prints its on_dev_login line; then a LAN device
# and a viewer on 127.0.0.1 exchange a few hundred checksummed frames of
# mixed sizes (1 byte to 1 MiB) both ways over a link.
# Builds what it needs first (its log is shown only when the build fails);
# after that every line says which program wrote it, in the order written.
# Exits 0 only when the login succeeded and every frame arrived intact.
#   FRAMES=n (default 300), DEMO_UDP=1 (a UDP link instead of TCP)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/demo_lib.sh"
bash "$root/scripts/deps.sh"
build="$root/build-demo"
frames=${FRAMES:-300}
mode=${DEMO_UDP:+udp}
mkdir -p "$build"
echo "demo: building the library, zep-peerd and the three programs (log: $build/build.log)"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEP_BUILD_TESTS=ON \
         -DZEP_BUILD_BENCH=OFF -DZEP_BUILD_EXAMPLES=ON &&
       cmake --build "$build" -j "$(nproc)" --target lan_device viewer dev_login zep-peerd; } >"$build/build.log" 2>&1; then
  cat "$build/build.log"
  echo "demo: FAILED, the build did not succeed"
  exit 1
fi
logs=$(mktemp -d /tmp/zep_demo.XXXXXX)
ZEP_DEVICE_PID=""
PEERD_PID=""
trap 'zep_stop "$ZEP_DEVICE_PID"; zep_stop "$PEERD_PID"' EXIT

# The device's login: zep-peerd on free loopback ports, the device pointed
# at its gateway.
echo "demo: zep-peerd (gateway and peer-to-peer server) and a device that logs in"
"$build/tests/peerd/zep-peerd" >"$logs/peerd.txt" 2>&1 </dev/null &
PEERD_PID=$!
http=""
for _ in $(seq 1 200); do
  http=$(sed -n 's/^zep-peerd ready http=\([0-9]*\) .*/\1/p' "$logs/peerd.txt")
  [ -n "$http" ] && break
  kill -0 "$PEERD_PID" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$http" ]; then
  echo "demo: FAILED, zep-peerd did not start (log: $logs/peerd.txt)"
  exit 1
fi
if ! ZEP_EXAMPLE_LABEL=device0 timeout 60 "$build/examples/dev_login" "127.0.0.1:$http" 30; then
  echo "demo: FAILED, the device did not log in (zep-peerd's log: $logs/peerd.txt)"
  exit 1
fi
zep_stop "$PEERD_PID"
wait "$PEERD_PID" 2>/dev/null || true
PEERD_PID=""

echo "demo: a ${mode:-tcp} link from the viewer to the device, $frames frames each way"
if zep_run_pair "$logs/demo.txt" "$build/examples/lan_device" "$build/examples/viewer" "$frames" $mode; then
  echo "demo: OK, $frames frames intact each way (log: $logs/demo.txt)"
  exit 0
fi
echo "demo: FAILED (viewer $ZEP_VIEWER_RC, device $ZEP_DEVICE_RC; log: $logs/demo.txt)"
exit 1
