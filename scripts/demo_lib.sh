# Shell helpers of the demo and of the install test (sourced, not run): one
# shared output for the demo's programs, and starting the LAN device on a
# free loopback port. The programs label their own lines (ZEP_EXAMPLE_LABEL,
# examples/zep_label.h), and since both write to the one pipe, their lines
# come out in the order they were written.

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

# zep_wait_for_line TEXT PID SECONDS: until the output log holds the line
# TEXT; fails when PID ends first or the time is up.
zep_wait_for_line() {
  local end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do
    grep -qxF "$1" "$ZEP_OUTPUT_LOG" 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# zep_stop PID: ends that process (one we started) if it still runs.
zep_stop() {
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then kill "$1" 2>/dev/null || true; fi
}

# zep_start_device DEVICE_PROGRAM FRAMES DEADLINE_S: starts the LAN device,
# labelled "device", on a random loopback port, on another one when that
# port is taken (with the line "demo | port N was taken, trying another").
# Sets ZEP_DEVICE_PORT and ZEP_DEVICE_PID.
zep_start_device() {
  local attempt
  for attempt in 1 2 3 4 5; do
    ZEP_DEVICE_PORT=$((20000 + RANDOM % 20000))
    ZEP_EXAMPLE_LABEL=device "$1" "$ZEP_DEVICE_PORT" "$2" "$3" >&3 2>&1 &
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

# zep_end_device SECONDS: waits that long for the device to finish on its
# own, ends it otherwise; sets ZEP_DEVICE_RC.
zep_end_device() {
  local end=$((SECONDS + $1))
  while kill -0 "$ZEP_DEVICE_PID" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.1; done
  zep_stop "$ZEP_DEVICE_PID"
  ZEP_DEVICE_RC=0
  wait "$ZEP_DEVICE_PID" || ZEP_DEVICE_RC=$?
  ZEP_DEVICE_PID=""
}

# zep_run_pair LOG DEVICE_PROGRAM VIEWER_PROGRAM FRAMES [udp] [-- VAR=value...]:
# the demo's run: the device on a free port, the viewer against it (with
# the given environment), both programs' lines into LOG and to standard
# output. Sets ZEP_VIEWER_RC and ZEP_DEVICE_RC; succeeds when both programs
# ended with 0 and said "verdict OK".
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
  ZEP_VIEWER_RC=0
  env ZEP_EXAMPLE_LABEL=viewer "$@" timeout 150 "$viewer" "127.0.0.1:$ZEP_DEVICE_PORT" "$frames" $mode >&3 2>&1 ||
    ZEP_VIEWER_RC=$?
  zep_end_device 20
  zep_output_close
  [ "$ZEP_VIEWER_RC" = 0 ] && [ "$ZEP_DEVICE_RC" = 0 ] && grep -qx "viewer | verdict OK" "$log" &&
    grep -qx "device | verdict OK" "$log"
}
