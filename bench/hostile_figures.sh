#!/usr/bin/env bash
# Figures under attack by one peer on loopback, and at rest.
#
#   bash bench/hostile_figures.sh [BUILD_DIR]     (default: build)
#
# A device (tests/support zep_peer, LAN device role) listens on a free
# loopback port. During each attack (bench/hostile_peer.cpp, from
# 127.0.0.2, bounded in count and time) a good client opens links to it
# one after another (hostile_viewers) and the script prints the client's
# success rate and connect times and the device's CPU and resident memory.
# At rest it prints the device's CPU and memory idle, with one idle UDP
# link and with 1024 idle UDP links. CPU is the share of one core over a
# 10-s window, from the device's per-thread scheduler counters.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
device_prog=$build/tests/support/zep_peer
viewers=$build/bench/hostile_viewers
attack=$build/bench/hostile_peer
for p in "$device_prog" "$viewers" "$attack"; do
  [ -x "$p" ] || { echo "missing $p: build the project first" >&2; exit 2; }
done
work=$(mktemp -d /tmp/hostile_figures.XXXXXX)
dev_pid=""
bg_pids=()
cleanup() {
  for p in "${bg_pids[@]}" $dev_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cpu_ns() {  # CPU time of every thread of a process, in ns
  local s=0 a
  for f in /proc/"$1"/task/*/schedstat; do read -r a _ < "$f" && s=$((s + a)); done
  echo $s
}
rss_mb() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' /proc/"$1"/status; }
wait_line() {  # FILE PATTERN SECONDS
  local i
  for ((i = 0; i < $3 * 10; i++)); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

start_device() {
  local try
  for try in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 30000))
    mkdir -p "$work/dev$try"
    rm -f "$work/dev.in"; mkfifo "$work/dev.in"
    "$device_prog" 2 $port 20 "$work/dev$try" < "$work/dev.in" > "$work/dev.out" 2>&1 &
    dev_pid=$!
    exec 3> "$work/dev.in"
    if wait_line "$work/dev.out" READY 5 && sleep 0.3 && kill -0 $dev_pid 2>/dev/null; then
      dev_log=$work/dev$try; return 0
    fi
    kill $dev_pid 2>/dev/null || true; wait $dev_pid 2>/dev/null || true; exec 3>&-
  done
  echo "the device did not start" >&2; exit 1
}
stop_device() {
  echo quit >&3 || true; exec 3>&-
  wait $dev_pid 2>/dev/null || true; dev_pid=""
}

# CPU share and memory of the device over 10 s.
device_load() {
  local a b
  a=$(cpu_ns $dev_pid); sleep 10; b=$(cpu_ns $dev_pid)
  printf "cpu %5.2f%%  rss %6s MB" "$(echo "($b - $a) / 100000000" | bc -l)" "$(rss_mb $dev_pid)"
}

# A good client opens N links (type 1 UDP, 2 TCP); "ok/N median max" in ms.
good_client() {
  local out=$work/good.$2.out
  "$viewers" $port "$1" 0 "$2" > "$out" 2>&1 || true
  awk '/^OPENED/ {split($2, r, "/"); printf "%s/%s ok, connect median %s ms, max %s ms", r[1], r[2], $3, $4}' "$out"
}

echo "== at rest"
start_device
printf "%-34s %s\n" "idle device" "$(device_load)"
stop_device
for n in 1 1024; do
  start_device
  "$viewers" $port $n 60 1 > "$work/rest.out" 2>&1 & bg_pids+=($!)
  wait_line "$work/rest.out" OPENED 60 || true
  sleep 2
  printf "%-34s %s  (%s)\n" "$n idle UDP link(s)" "$(device_load)" "$(awk '/^OPENED/ {print $2 " open"}' "$work/rest.out")"
  kill "${bg_pids[-1]}" 2>/dev/null || true; wait "${bg_pids[-1]}" 2>/dev/null || true
  stop_device
done

echo "== during attacks (good client: 20 links each over UDP and TCP)"
run_attack() {  # NAME MODE COUNT
  start_device
  "$attack" "$2" $port "$3" 40 > "$work/attack.out" 2>&1 & bg_pids+=($!)
  wait_line "$work/attack.out" OPENED 30 || true
  local a b t0 t1 udp tcp
  t0=$(date +%s%N); a=$(cpu_ns $dev_pid)
  udp=$(good_client 20 1)
  tcp=$(good_client 20 2)
  sleep 2
  b=$(cpu_ns $dev_pid); t1=$(date +%s%N)
  printf "%-34s attacker %s\n    UDP %s\n    TCP %s\n    device cpu %5.2f%%  rss %s MB\n" "$1" \
    "$(awk '/^OPENED/ {print $2}' "$work/attack.out")" "$udp" "$tcp" \
    "$(echo "($b - $a) * 100 / ($t1 - $t0)" | bc -l)" "$(rss_mb $dev_pid)"
  kill "${bg_pids[-1]}" 2>/dev/null || true; wait "${bg_pids[-1]}" 2>/dev/null || true
  stop_device
}
run_attack "200 TCP never saying hello" never-hello 200
run_attack "1100 TCP hello, then silent" hello-silent 1100
run_attack "40 TCP declaring 16 MiB" declare 40
run_attack "1100 HOLE_PUNCH, new sids, 1 conn" hole-flood 1100

echo "== log lines a hostile peer causes"
start_device
"$attack" short-data $port 20000 3 > "$work/attack.out" 2>&1 || true
stop_device  # the log file is complete once the device has ended
log=$(ls "$dev_log"/*.txt 2>/dev/null | head -1)
kept=$(grep -c 'short data len:1 ' "$log" 2>/dev/null || true)
left=$(grep 'left out .* lines like: short data len:1 ' "$log" 2>/dev/null | awk '{for (i = 1; i < NF; i++) if ($i == "out") s += $(i + 1)} END {print s + 0}')
printf "%-34s sent %s; the device wrote %s \"short data\" lines and told of %s left out\n" \
  "1-byte UDP messages, one peer" "$(awk '/^OPENED/ {print $2}' "$work/attack.out")" "${kept:-0}" "$left"
