# Shell helpers of the demo and of the install and examples tests (sourced,
# not run): one shared output for the demo's programs, starting a device on
# a free loopback port and zep-peerd on free ports, and the demo's two roads.
# The programs label their own lines (ZEP_EXAMPLE_LABEL, examples/zep_label.h)
# and zep-peerd's shown lines are labelled on their way; since all write to
# the one pipe, their lines come out in the order they were written.

# zep_output_open LOG [quiet]: opens file descriptor 3, whose lines go to LOG
# and, unless quiet, to standard output as they come.
zep_output_open() {
  ZEP_OUTPUT_LOG=$1
  rm -f "$1.fifo"
  mkfifo "$1.fifo"
  if [ "${2:-}" = quiet ]; then cat <"$1.fifo" >"$1" & else tee "$1" <"$1.fifo" & fi
  ZEP_OUTPUT_PID=$!
  exec 3>"$1.fifo"
}

# zep_output_close: closes descriptor 3 and waits until every line is out
# (the programs that wrote to it have ended).
zep_output_close() {
  exec 3>&-
  wait "$ZEP_OUTPUT_PID" 2>/dev/null || true
  rm -f "$ZEP_OUTPUT_LOG.fifo"
}

# zep_running PID: PID is a child of this shell that has not been reaped.
# The shell reaps its children as they end, and pids come round again soon
# on a busy machine (pid_max is often 32768), so "kill -0 PID" alone may
# find someone else's process under an old number.
zep_running() {
  local me=$BASHPID stat
  [ -n "$1" ] && read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  set -- $stat
  [ "$2" = "$me" ]
}

# zep_wait_in FILE PID SECONDS GREP_ARGS...: until a line of FILE matches
# (grep GREP_ARGS), that line in ZEP_LINE; fails when PID ends first or the
# time is up.
zep_wait_in() {
  local file=$1 pid=$2 end=$((SECONDS + $3))
  shift 3
  while [ $SECONDS -lt $end ]; do
    ZEP_LINE=$(grep -m1 "$@" "$file" 2>/dev/null) && return 0
    zep_running "$pid" || return 1
    sleep 0.05
  done
  return 1
}

# zep_wait_for_line TEXT PID SECONDS: until the output log holds the line
# TEXT; fails when PID ends first or the time is up.
zep_wait_for_line() {
  zep_wait_in "$ZEP_OUTPUT_LOG" "$2" "$3" -xF "$1"
}

# zep_stop PID: ends that process (one we started) if it still runs.
zep_stop() {
  if zep_running "$1"; then kill "$1" 2>/dev/null || true; fi
}

# zep_start_device PROGRAM ARGS...: starts a device program as
# "PROGRAM PORT ARGS...", labelled "device", on a random loopback port, on
# another one when that port is taken (with the line "demo | port N was
# taken, trying another"). Sets ZEP_DEVICE_PORT and ZEP_DEVICE_PID.
zep_start_device() {
  local attempt
  for attempt in 1 2 3 4 5; do
    ZEP_DEVICE_PORT=$((20000 + RANDOM % 20000))
    ZEP_EXAMPLE_LABEL=device "$1" "$ZEP_DEVICE_PORT" "${@:2}" >&3 2>&1 &
    ZEP_DEVICE_PID=$!
    zep_wait_for_line "device | listening on 127.0.0.1:$ZEP_DEVICE_PORT" "$ZEP_DEVICE_PID" 20 && return 0
    zep_stop "$ZEP_DEVICE_PID"
    wait "$ZEP_DEVICE_PID" 2>/dev/null || true
    # Says what the lines above were (the lines of the run follow it).
    echo "demo | port $ZEP_DEVICE_PORT was taken, trying another" >&3
  done
  ZEP_DEVICE_PID=""
  return 1
}

# The lines of zep-peerd that the shared output shows (its whole output goes
# to its own log): start and stop, registrations and logins, the client's
# session, the relay's logins and what it carried, and anything refused.
ZEP_PEERD_SHOWN='^zep-peerd (ready|stopped)|^device (registered|online|offline)|^client session|^relay (login|lost)|refuse|full, dropped'

# zep_start_peerd PROGRAM LOG [SWITCHES...]: starts zep-peerd on free
# loopback ports, its whole output into LOG and the lines above, labelled
# "peerd", to the shared output; waits for its ready line. Sets
# ZEP_PEERD_PID and its ports ZEP_PEERD_HTTP, ZEP_PEERD_P2P, ZEP_PEERD_RELAY.
zep_start_peerd() {
  local prog=$1 log=$2
  shift 2
  : >"$log"
  # Unbuffered on both sides of the pipe, so that its lines keep their place.
  "$prog" --host 127.0.0.1 "$@" > >(tee -a "$log" | sed -u -n -E "\#$ZEP_PEERD_SHOWN#s#^#peerd | #p" >&3) 2>&1 &
  ZEP_PEERD_PID=$!
  if ! zep_wait_in "$log" "$ZEP_PEERD_PID" 20 -E '^zep-peerd ready '; then
    zep_stop_peerd
    return 1
  fi
  ZEP_PEERD_HTTP=$(sed -E 's/.* http=([0-9]+).*/\1/' <<<"$ZEP_LINE")
  ZEP_PEERD_P2P=$(sed -E 's/.* p2p=([0-9]+).*/\1/' <<<"$ZEP_LINE")
  ZEP_PEERD_RELAY=$(sed -E 's/.* relay=([0-9]+).*/\1/' <<<"$ZEP_LINE")
}

# zep_stop_peerd: stops zep-peerd (SIGTERM: it ends cleanly) and waits.
zep_stop_peerd() {
  zep_stop "$ZEP_PEERD_PID"
  [ -n "$ZEP_PEERD_PID" ] && { wait "$ZEP_PEERD_PID" 2>/dev/null || true; }
  ZEP_PEERD_PID=""
}

# zep_end_device SECONDS: waits that long for the device to finish on its
# own, ends it otherwise; sets ZEP_DEVICE_RC.
zep_end_device() {
  local end=$((SECONDS + $1))
  while zep_running "$ZEP_DEVICE_PID" && [ $SECONDS -lt $end ]; do sleep 0.1; done
  zep_stop "$ZEP_DEVICE_PID"
  ZEP_DEVICE_RC=0
  wait "$ZEP_DEVICE_PID" || ZEP_DEVICE_RC=$?
  ZEP_DEVICE_PID=""
}

# zep_run_viewer VIEWER TARGET FRAMES MODE [VAR=value...]: the viewer,
# labelled "viewer", against TARGET; sets ZEP_VIEWER_RC.
zep_run_viewer() {
  local viewer=$1 target=$2 frames=$3 mode=$4
  shift 4
  ZEP_VIEWER_RC=0
  env ZEP_EXAMPLE_LABEL=viewer "$@" timeout 150 "$viewer" "$target" "$frames" $mode >&3 2>&1 || ZEP_VIEWER_RC=$?
}

# zep_verdicts LOG: both programs ended with 0 and said "verdict OK".
zep_verdicts() {
  [ "$ZEP_VIEWER_RC" = 0 ] && [ "$ZEP_DEVICE_RC" = 0 ] && grep -qx "viewer | verdict OK" "$1" &&
    grep -qx "device | verdict OK" "$1"
}

# zep_run_pair LOG DEVICE_PROGRAM VIEWER_PROGRAM FRAMES [udp] [-- VAR=value...]:
# the road by address: the LAN device on a free port, the viewer against it
# (with the given environment), both programs' lines into LOG and to
# standard output. Sets ZEP_VIEWER_RC and ZEP_DEVICE_RC; succeeds when both
# programs ended with 0 and said "verdict OK".
zep_run_pair() {
  local log=$1 device=$2 viewer=$3 frames=$4 mode=""
  shift 4
  if [ "${1:-}" = udp ]; then mode=udp; shift; fi
  [ "${1:-}" = -- ] && shift
  zep_output_open "$log"
  if ! zep_start_device "$device" "$frames" 180; then
    zep_output_close
    echo "the device did not start" >&2
    ZEP_VIEWER_RC=none ZEP_DEVICE_RC=none
    return 1
  fi
  zep_run_viewer "$viewer" "127.0.0.1:$ZEP_DEVICE_PORT" "$frames" "$mode" "$@"
  zep_end_device 20
  zep_output_close
  zep_verdicts "$log"
}

# zep_run_by_id LOG PEERD_PROGRAM DEVICE_PROGRAM VIEWER_PROGRAM FRAMES [udp] [-- VAR=value...]:
# the road by device id: zep-peerd (gateway, peer-to-peer server and relay;
# its own log LOG.zep-peerd), the device (role 0) registered there and
# logged in, then the viewer connecting by the id that the device's login
# line gave. Sets ZEP_DEVICE_ID, ZEP_VIEWER_RC and ZEP_DEVICE_RC; succeeds
# as zep_run_pair does.
zep_run_by_id() {
  local log=$1 peerd=$2 device=$3 viewer=$4 frames=$5 mode=""
  shift 5
  if [ "${1:-}" = udp ]; then mode=udp; shift; fi
  [ "${1:-}" = -- ] && shift
  ZEP_VIEWER_RC=none ZEP_DEVICE_RC=none ZEP_DEVICE_ID=""
  zep_output_open "$log"
  # The second-channel check answered with the relay (s2a): the relay alone
  # carries the link. With the default answer the server connection stays
  # as a second channel too, and zep-peerd's notice of its end may reach
  # the device after the link's own close: an ERROR "obsoleted data" there.
  if ! zep_start_peerd "$peerd" "$log.zep-peerd" --p2pchannel s2a; then
    zep_output_close
    echo "zep-peerd did not start" >&2
    return 1
  fi
  # A serial number of this run: zep-peerd derives the device id from it.
  if ! zep_start_device "$device" "$frames" "127.0.0.1:$ZEP_PEERD_HTTP" "demo-$$-$RANDOM" 180; then
    zep_stop_peerd
    zep_output_close
    echo "the device did not start" >&2
    return 1
  fi
  if ! zep_wait_in "$log" "$ZEP_DEVICE_PID" 30 -E '^device \| logged in as device id [0-9]+,'; then
    zep_stop "$ZEP_DEVICE_PID"
    wait "$ZEP_DEVICE_PID" 2>/dev/null || true
    zep_stop_peerd
    zep_output_close
    echo "the device did not log in" >&2
    return 1
  fi
  ZEP_DEVICE_ID=$(sed -E 's/.* device id ([0-9]+),.*/\1/' <<<"$ZEP_LINE")
  zep_run_viewer "$viewer" "$ZEP_DEVICE_ID@127.0.0.1:$ZEP_PEERD_HTTP" "$frames" "$mode" "$@"
  zep_end_device 20
  zep_stop_peerd
  zep_output_close
  zep_verdicts "$log"
}
