#!/usr/bin/env bash
# link_bench across an emulated wide-area path: the server end in one
# network namespace, the client end in another, both made here and removed
# on exit. The path between them delays every packet 10 ms each way
# (vde_switch + wirefilter: this kernel has no netem) and drops 1% of the
# packets entering each namespace (nftables). The same rows as on loopback,
# raw baselines included. Needs root; without it, or without the tools, it
# says so and skips.
#
# Usage: bench/wan_bench.sh BUILD_DIR [link_bench options, e.g. -p udp -r 5]
# Environment: WAN_DELAY_MS (10), WAN_LOSS_PCT (1); WAN_CMD runs that shell
# command across the path instead (WAN_NS_SERVER, WAN_NS_CLIENT and
# WAN_SERVER_IP tell it where).
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [link_bench options]}
shift
bench="$build/bench/link_bench"
delay=${WAN_DELAY_MS:-10}
loss=${WAN_LOSS_PCT:-1}

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP wan_bench: needs root (network namespaces and tap devices)"
  exit 0
fi
for tool in ip nft vde_switch wirefilter setsid; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP wan_bench: $tool is missing (bash scripts/deps.sh test installs it)"
    exit 0
  fi
done
if [ ! -x "$bench" ]; then
  echo "wan_bench: $bench not built" >&2
  exit 2
fi

tag="zw$$"
ns_s="${tag}s"
ns_c="${tag}c"
work=$(mktemp -d "/tmp/${tag}.XXXXXX")
srv_ip=10.213.77.1
cli_ip=10.213.77.2

cleanup() {
  # Only what this run started, by the ids it recorded.
  if [ -s "$work/wf.pgid" ]; then kill -- "-$(cat "$work/wf.pgid")" 2>/dev/null || true; fi
  if [ -s "$work/sw.pid" ]; then kill "$(cat "$work/sw.pid")" 2>/dev/null || true; fi
  ip netns del "$ns_s" 2>/dev/null || true
  ip netns del "$ns_c" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_s() { ip netns exec "$ns_s" "$@"; }
in_c() { ip netns exec "$ns_c" "$@"; }

ip netns add "$ns_s"
ip netns add "$ns_c"
in_s ip link set lo up
in_c ip link set lo up
in_s ip tuntap add dev tapA mode tap
in_c ip tuntap add dev tapB mode tap

# The switch holds tap A; the wire filter joins the switch to tap B and
# delays both directions.
in_s vde_switch --daemon --hub --tap tapA --sock "$work/sw" --pidfile "$work/sw.pid" \
  </dev/null >"$work/sw.log" 2>&1
for _ in $(seq 50); do [ -S "$work/sw/ctl" ] && break; sleep 0.1; done
in_c setsid -f sh -c 'echo $$ >"$1/wf.pgid"; sleep infinity | wirefilter -v "$1/sw:tap://tapB" -d "$2"' \
  sh "$work" "$delay" </dev/null >"$work/wf.log" 2>&1
for _ in $(seq 50); do [ -s "$work/wf.pgid" ] && break; sleep 0.1; done

in_s ip addr add "$srv_ip/30" dev tapA
in_c ip addr add "$cli_ip/30" dev tapB
in_s ip link set tapA up
in_c ip link set tapB up
# Static neighbours: no address resolution lost or delayed on the way.
mac_a=$(in_s cat /sys/class/net/tapA/address)
mac_b=$(in_c cat /sys/class/net/tapB/address)
in_s ip neigh replace "$cli_ip" lladdr "$mac_b" dev tapA nud permanent
in_c ip neigh replace "$srv_ip" lladdr "$mac_a" dev tapB nud permanent

drop_rule() {
  local tap=$1
  printf 'table inet %s {\n chain in {\n  type filter hook input priority 0; policy accept;\n  iifname "%s" counter\n  iifname "%s" numgen random mod 100 < %s counter drop\n }\n}\n' \
    "$tag" "$tap" "$tap" "$loss"
}
# "packets N dropped M" of one end's rule.
drop_counts() {
  "$@" nft list table inet "$tag" | grep -o 'packets [0-9]*' | awk '{print $2}' | paste -sd' ' |
    awk '{printf "%s packets in, %s dropped (%.2f%%)", $1, $2, $1 ? 100 * $2 / $1 : 0}'
}

# Wait until the path carries packets (a refused TCP connect comes back
# from the server's namespace), before the loss goes in.
up=""
for _ in $(seq 30); do
  said=$(in_c timeout 2 bash -c "exec 3<>/dev/tcp/$srv_ip/9" 2>&1 || true)
  case $said in *refused*) up=1; break ;; esac
  sleep 0.2
done
if [ -z "$up" ]; then
  echo "wan_bench: the emulated path does not carry packets; logs:" >&2
  cat "$work/sw.log" "$work/wf.log" >&2
  exit 1
fi
drop_rule tapA | in_s nft -f -
drop_rule tapB | in_c nft -f -

echo "wan_bench: ${delay} ms each way, ${loss}% loss into each end; server $srv_ip in $ns_s, client in $ns_c"
status=0
if [ -n "${WAN_CMD:-}" ]; then
  # A command of one's own across the same path, e.g. to watch ss -ti.
  export WAN_NS_SERVER=$ns_s WAN_NS_CLIENT=$ns_c WAN_SERVER_IP=$srv_ip
  timeout 3600 bash -c "$WAN_CMD" || status=$?
  exit $status
fi
# Two seconds a repetition unless told otherwise: a retransmission time-out
# on this path is a good part of half a second.
timeout 3600 "$bench" -t 2 -a "$srv_ip" -S "ip netns exec $ns_s" -C "ip netns exec $ns_c" "$@" || status=$?
echo "wan_bench: into the server end $(drop_counts in_s); into the client end $(drop_counts in_c)"
# Drops the emulated path adds on its own (tap queues overflowing).
tap_drops() { "$@" cat "/sys/class/net/$tap/statistics/tx_dropped" "/sys/class/net/$tap/statistics/rx_dropped" | paste -sd/; }
tap=tapA; echo "wan_bench: tap drops tx/rx: server end $(tap_drops in_s)"
tap=tapB; echo "wan_bench: tap drops tx/rx: client end $(tap_drops in_c)"
exit $status
