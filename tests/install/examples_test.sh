#!/usr/bin/env bash
# The demo's programs over TCP and over UDP, on one of the demo's two roads:
#   address  the viewer links to lan_device at its address;
#   id       zep-peerd, the device (role 0) logged in there, the viewer
#            linking by the device's id through the relay.
# Every frame arrives intact both ways, the viewer shows the road (and the
# UDP port of a UDP link), and a successful run logs no error (the programs
# pace their sends, so the library never refuses one for a full queue).
# Args: SOURCE_DIR ROAD VIEWER FRAMES LAN_DEVICE | DEVICE ZEP_PEERD
set -euo pipefail
src=$1 road=$2 viewer=$3 frames=$4
. "$src/scripts/closed_net.sh"
zep_keep_lan_on_machine "$0" "$@"
. "$src/scripts/demo_lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/zep_examples.XXXXXX")
ZEP_DEVICE_PID="" ZEP_PEERD_PID=""
trap 'zep_stop "$ZEP_DEVICE_PID"; zep_stop "$ZEP_PEERD_PID"; rm -rf "$work"' EXIT
fail() { echo "examples by $road over $mode: $*" >&2; exit 1; }
shows() { grep -qxF "$1" "$log" || fail "no line \"$1\""; }

for mode in tcp udp; do
  arg=${mode#tcp} log=$work/$mode.txt
  case $road in
    address)
      zep_run_pair "$log" "$5" "$viewer" "$frames" $arg || fail "viewer $ZEP_VIEWER_RC, device $ZEP_DEVICE_RC"
      port=$ZEP_DEVICE_PORT type=$([ $mode = tcp ] && echo "IpTcp, direct over TCP (link type 2)" ||
                                   echo "IpUdp, direct over UDP (link type 1)") ;;
    id)
      zep_run_by_id "$log" "$6" "$5" "$viewer" "$frames" $arg || fail "viewer $ZEP_VIEWER_RC, device $ZEP_DEVICE_RC"
      port=$ZEP_PEERD_RELAY type=$([ $mode = tcp ] && echo "TurnTcp, relayed over TCP (link type 16)" ||
                                   echo "TurnUdp, relayed over UDP (link type 8)") ;;
    *) echo "usage: $0 SOURCE_DIR address|id VIEWER FRAMES PROGRAMS..." >&2; exit 2 ;;
  esac
  # The lines of the run: those after the last start on a taken port.
  if awk '/^demo \| port [0-9]+ was taken/ {run = ""; next} {run = run $0 "\n"} END {printf "%s", run}' \
       "$log" | grep -E '\| (ERROR|FATAL) \|'; then
    fail "error lines in a successful run"
  fi
  shows "viewer | road taken: $type"
  # A relayed link's peer is the relay.
  shows "viewer |   peer       127.0.0.1 $mode port $port"
  # The viewer names the link the device opened, whatever the size of its sid.
  sid=$(sed -nE 's/^device \| link ([0-9]+) open .*/\1/p' "$log" | tail -1)
  grep -qE "^viewer \|   link +$sid \[sid\], " "$log" || fail "the viewer does not name link ${sid:-?}"
  [ "$road" = id ] || continue
  # The device's login gave the id the viewer connected by, zep-peerd saw
  # both ends log in at its relay and carried the viewer's frames there.
  grep -qE "^device \| logged in as device id $ZEP_DEVICE_ID, peer-to-peer server 127\.0\.0\.1 port $ZEP_PEERD_P2P, .*: 200 DevOnline$" "$log" ||
    fail "no login line for $ZEP_DEVICE_ID"
  shows "device | event 200 $ZEP_DEVICE_ID (DevOnline)"
  grep -qE "^device \| link [0-9]+ open \(Turn${mode^}, code 10[34]\) through the relay at 127\.0\.0\.1 $mode port $port$" "$log" ||
    fail "the device's link did not come through the relay"
  shows "viewer |   carried by the relay 127.0.0.1:$port over ${mode^^}, where that server had the device and this viewer meet"
  grep -qE "^viewer \|   \{\"huxav\":\"[0-9.]+\",\"sid\":[0-9]+,\"cr\": \"Turn${mode^}\",\"cer\": 0,.*\"id\": \"$ZEP_DEVICE_ID\",\"ha\": \"127\.0\.0\.1\",\"hp\": $ZEP_PEERD_P2P,\"ta\": \"127\.0\.0\.1\",\"tp\": $port,.*\"ist\": 1," "$log" ||
    fail "the connect report does not name the relay road"
  for end in device client; do
    grep -qE "^peerd \| relay login $end sid=" "$log" || fail "the $end did not log in at the relay"
  done
  data=$(sed -nE 's/^relay lost key=[0-9]+ type=[0-9]+ data=([0-9]+) .*/\1/p' "$log.zep-peerd" | sort -n | tail -1)
  [ "${data:-0}" -ge "$frames" ] || fail "the relay carried ${data:-no} messages, not the $frames frames"
  ! grep -E 'refuse|dropped' "$log.zep-peerd" || fail "zep-peerd refused or dropped something"
done
echo "examples: OK by $road over tcp and udp, $frames frames each way"
