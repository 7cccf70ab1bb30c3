#!/usr/bin/env bash
# The demo's two programs over TCP and over UDP: every frame arrives intact
# both ways, and a successful run logs no error (the programs pace their
# sends, so the library never refuses one for a full queue).
# Args: SOURCE_DIR LAN_DEVICE VIEWER FRAMES
set -euo pipefail
src=$1 device=$2 viewer=$3 frames=$4
. "$src/scripts/demo_lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/zep_examples.XXXXXX")
ZEP_DEVICE_PID=""
trap 'zep_stop "$ZEP_DEVICE_PID"; rm -rf "$work"' EXIT
for mode in tcp udp; do
  arg=${mode#tcp}
  zep_run_pair "$work/$mode.txt" "$device" "$viewer" "$frames" $arg ||
    { echo "examples over $mode: viewer $ZEP_VIEWER_RC, device $ZEP_DEVICE_RC" >&2; exit 1; }
  # The lines of the run: those after the last start on a taken port.
  if awk '/^demo \| port [0-9]+ was taken/ {run = ""; next} {run = run $0 "\n"} END {printf "%s", run}' \
       "$work/$mode.txt" | grep -E '\| (ERROR|FATAL) \|'; then
    echo "examples over $mode: error lines in a successful run" >&2
    exit 1
  fi
  grep -qx "viewer |   peer       127.0.0.1 $mode port $ZEP_DEVICE_PORT" "$work/$mode.txt" ||
    { echo "examples over $mode: the viewer does not show the $mode port" >&2; exit 1; }
done
echo "examples: OK over tcp and udp, $frames frames each way"
