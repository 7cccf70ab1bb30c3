#!/usr/bin/env bash
# The demo, on 127.0.0.1 only: a viewer exchanges a few hundred checksummed
# frames of mixed sizes (1 byte to 1 MiB) both ways with a device, over two
# roads one after the other:
#   1. by address: a LAN device listens on a free port, the viewer connects
#      to that address directly;
#   2. by device id: zep-peerd plays the rendezvous gateway, the
#      peer-to-peer server and the relay; a device (role 0) registers there
#      and logs in, and the viewer connects by the id the device was given:
#      the gateway names the server, the server has both ends meet at the
#      relay, which carries the link.
# Builds what it needs first (its log is shown only when the build fails);
# after that every line says which program wrote it, in the order written.
# Exits 0 only when every frame arrived intact on both roads.
#   FRAMES=n (default 300), DEMO_UDP=1 (UDP links instead of TCP)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/demo_lib.sh"
bash "$root/scripts/deps.sh"
build="$root/build-demo"
frames=${FRAMES:-300}
mode=${DEMO_UDP:+udp}
mkdir -p "$build"
echo "demo: building the library, the three programs and zep-peerd (log: $build/build.log)"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEP_BUILD_TESTS=OFF \
         -DZEP_BUILD_BENCH=OFF -DZEP_BUILD_EXAMPLES=ON -DZEP_BUILD_PEERD=ON &&
       cmake --build "$build" -j "$(nproc)" --target lan_device device viewer zep-peerd; } >"$build/build.log" 2>&1
then
  cat "$build/build.log"
  echo "demo: FAILED, the build did not succeed"
  exit 1
fi
logs=$(mktemp -d /tmp/zep_demo.XXXXXX)
ZEP_DEVICE_PID="" ZEP_PEERD_PID=""
trap 'zep_stop "$ZEP_DEVICE_PID"; zep_stop "$ZEP_PEERD_PID"' EXIT
bin="$build/examples"

echo "demo: 1/2 by address: the viewer links to a LAN device at its address, ${mode:-tcp}, $frames frames each way"
if ! zep_run_pair "$logs/by_address.txt" "$bin/lan_device" "$bin/viewer" "$frames" $mode; then
  echo "demo: FAILED by address (viewer $ZEP_VIEWER_RC, device $ZEP_DEVICE_RC; log: $logs/by_address.txt)"
  exit 1
fi
echo "demo: by address OK, $frames frames intact each way"

echo "demo: 2/2 by device id: zep-peerd, a device that logs in there, the viewer links to it by its id" \
     "through a relay, ${mode:-tcp}, $frames frames each way"
if ! zep_run_by_id "$logs/by_id.txt" "$build/peerd/zep-peerd" "$bin/device" "$bin/viewer" "$frames" $mode; then
  echo "demo: FAILED by device id (viewer $ZEP_VIEWER_RC, device $ZEP_DEVICE_RC; logs: $logs/by_id.txt*)"
  exit 1
fi
echo "demo: by device id OK, $frames frames intact each way"
echo "demo: OK on both roads (logs: $logs)"
