# Keeping the library's LAN datagrams on this machine, for scripts (sourced;
# tests/support/test_net.h does the same for programs). With the build's defaults a
# client broadcasts its LAN searches to 255.255.255.255 and a device answers
# whoever asks: on a machine with a real network, that is the machine's LAN.
# So what starts the library runs in a network namespace of its own in which
# only loopback is up, with the limited broadcast and the local-address
# probe's target routed over it: the LAN search works there as on a LAN,
# between the processes of that namespace, and no datagram can leave it.

# The addresses the library sends its LAN datagrams to or probes its route
# toward (the protocol's; ZEP_LAN_ADDRS adds a build's own).
zep_lan_addrs() { echo 255.255.255.255 192.0.2.1 ${ZEP_LAN_ADDRS:-}; }

# Prints which of those addresses a datagram would leave this machine for
# (status 0); status 1, printing nothing, when each has no route or one over
# loopback.
zep_lan_leaves() {
  local a route dev
  for a in $(zep_lan_addrs); do
    case $a in 127.*) continue ;; esac
    route=$(ip -o route get "$a" 2>/dev/null) || continue
    dev=$(sed -n 's/.* dev \([^ ]*\).*/\1/p' <<<"$route")
    if [ "$dev" != lo ]; then
      echo "the route to $a leaves this machine through $dev, so the library's LAN search would reach the host's network"
      return 0
    fi
  done
  return 1
}

# Inside a network namespace of one's own: loopback up, the addresses over it.
zep_close_lan_here() {
  local a
  ip link set lo up || return 1
  for a in $(zep_lan_addrs); do
    case $a in 127.*) continue ;; esac
    ip route replace "$a/32" dev lo src 127.0.0.1 || return 1
  done
}

# Runs the command in a network namespace of its own, closed as above. As
# root that is a network namespace; otherwise it comes with a user namespace
# in which the command keeps the caller's uid and gid. Status 125, with the
# reason on standard error, when no such namespace can be made; else the
# command's.
zep_closed_net_run() {
  local setup
  setup="$(declare -f zep_lan_addrs zep_close_lan_here); ZEP_LAN_ADDRS='${ZEP_LAN_ADDRS:-}' zep_close_lan_here"
  if [ "$(id -u)" = 0 ]; then
    unshare --net true 2>/dev/null || { echo "no network namespace (unshare --net failed)" >&2; return 125; }
    unshare --net bash -c "$setup && exec \"\$@\"" zep_closed_net "$@"
  else
    unshare --user --map-root-user --net true 2>/dev/null ||
      { echo "no network namespace without root (no user namespace: unshare --user failed)" >&2; return 125; }
    # Root inside the first user namespace sets the network up; the command
    # runs in a second one as the caller again.
    unshare --user --map-root-user --net bash -c \
      "$setup && exec unshare --user --map-user=$(id -u) --map-group=$(id -g) \"\$@\"" zep_closed_net "$@"
  fi
}

# For a script that starts the library: when its LAN datagrams would leave
# this machine, runs the script again (with the same arguments) in a closed
# network and exits with its status; exits 77 with the line "skipped: ..."
# when none can be made. Returns when they stay here.
zep_keep_lan_on_machine() {
  local script=$1 why
  shift
  why=$(zep_lan_leaves) || return 0
  if [ -z "${ZEP_IN_CLOSED_NET:-}" ]; then
    local rc=0
    (export ZEP_IN_CLOSED_NET=1 && zep_closed_net_run bash "$script" "$@") || rc=$?
    [ $rc = 125 ] || exit $rc
  fi
  echo "skipped: $(basename "$script"): $why"
  exit 77
}
