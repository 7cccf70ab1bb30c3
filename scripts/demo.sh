#!/usr/bin/env bash
# The demo: a LAN device and a viewer on 127.0.0.1 exchange a few hundred
# checksummed frames of mixed sizes (1 byte to 1 MiB) both ways over a link.
# Builds what it needs first (its log is shown only when the build fails);
# after that every line says which program wrote it, in the order written.
# Exits 0 only when every frame arrived intact.
#   FRAMES=n (default 300), DEMO_UDP=1 (a UDP link instead of TCP)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/demo_lib.sh"
bash "$root/scripts/deps.sh"
build="$root/build-demo"
frames=${FRAMES:-300}
mode=${DEMO_UDP:+udp}
mkdir -p "$build"
echo "demo: building the library and the two programs (log: $build/build.log)"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEP_BUILD_TESTS=OFF \
         -DZEP_BUILD_BENCH=OFF -DZEP_BUILD_EXAMPLES=ON &&
       cmake --build "$build" -j "$(nproc)" --target lan_device viewer; } >"$build/build.log" 2>&1; then
  cat "$build/build.log"
  echo "demo: FAILED, the build did not succeed"
  exit 1
fi
logs=$(mktemp -d /tmp/zep_demo.XXXXXX)
ZEP_DEVICE_PID=""
trap 'zep_stop "$ZEP_DEVICE_PID"' EXIT

echo "demo: a ${mode:-tcp} link from the viewer to the device, $frames frames each way"
if zep_run_pair "$logs/demo.txt" "$build/examples/lan_device" "$build/examples/viewer" "$frames" $mode; then
  echo "demo: OK, $frames frames intact each way (log: $logs/demo.txt)"
  exit 0
fi
echo "demo: FAILED (viewer $ZEP_VIEWER_RC, device $ZEP_DEVICE_RC; log: $logs/demo.txt)"
exit 1
