#!/usr/bin/env bash
# An online idle device's cost: zep-peerd (gateway and peer-to-peer server)
# on loopback, a device that logs in and then stays online, and its CPU
# time and resident memory over the next HOLD_S seconds (default 60),
# sampled from /proc every second. The goal: under 1% of one core and
# under 10 MiB. Verifies that the device stayed online throughout (its
# keepalive kept answering, no "device offline").
#   BUILD=dir (default build-bench), HOLD_S=n
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build-bench}
hold=${HOLD_S:-60}
bash "$root/scripts/deps.sh"
mkdir -p "$build"
echo "dev_idle: building dev_login and zep-peerd (log: $build/build.log)"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEP_BUILD_TESTS=ON \
         -DZEP_BUILD_EXAMPLES=ON >/dev/null &&
       cmake --build "$build" -j 6 --target dev_login zep-peerd; } >"$build/build.log" 2>&1; then
  cat "$build/build.log"
  exit 1
fi
logs=$(mktemp -d /tmp/zep_dev_idle.XXXXXX)
peerd_pid="" dev_pid=""
stop() { for p in $dev_pid $peerd_pid; do kill "$p" 2>/dev/null || true; done; }
trap stop EXIT

"$build/peerd/zep-peerd" >"$logs/peerd.txt" 2>&1 </dev/null &
peerd_pid=$!
http=""
for _ in $(seq 1 200); do
  http=$(sed -n 's/^zep-peerd ready http=\([0-9]*\) .*/\1/p' "$logs/peerd.txt")
  [ -n "$http" ] && break
  sleep 0.05
done
[ -n "$http" ] || { echo "dev_idle: zep-peerd did not start"; exit 1; }

"$build/examples/dev_login" "127.0.0.1:$http" 30 $((hold + 30)) >"$logs/device.txt" 2>&1 &
dev_pid=$!
for _ in $(seq 1 600); do
  grep -q '^holding' "$logs/device.txt" && break
  kill -0 "$dev_pid" 2>/dev/null || break
  sleep 0.05
done
grep -q '^holding' "$logs/device.txt" || { cat "$logs/device.txt"; echo "dev_idle: the device did not log in"; exit 1; }

tck=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$dev_pid/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$dev_pid/status"; }
t0=$(date +%s.%N) c0=$(ticks)
peak=0 samples=()
for _ in $(seq 1 "$hold"); do
  sleep 1
  r=$(rss_kib)
  samples+=("$r")
  [ "$r" -gt "$peak" ] && peak=$r
done
t1=$(date +%s.%N) c1=$(ticks)
offline=$(grep -c 'device offline' "$logs/peerd.txt" || true)
pings=$(grep -c 'cmd=PING' "$logs/peerd.txt" || true)
sorted=$(printf '%s\n' "${samples[@]}" | sort -n)
median=$(echo "$sorted" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
low=$(echo "$sorted" | head -1)
awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v tck="$tck" -v peak="$peak" -v med="$median" -v low="$low" \
    -v hold="$hold" 'BEGIN {
  cpu = (c1 - c0) / tck / (t1 - t0) * 100
  printf "dev_idle: online idle device over %d s: CPU %.3f%% of one core (goal < 1%%)\n", hold, cpu
  printf "dev_idle: RSS median %.2f MiB, min %.2f MiB, peak %.2f MiB (goal < 10 MiB)\n", med / 1024, low / 1024, peak / 1024
}'
echo "dev_idle: keepalive PINGs seen by the server: $pings; offline events: $offline"
[ "$offline" -eq 0 ] && [ "$pings" -gt 0 ] || { echo "dev_idle: FAILED, the device did not stay online"; exit 1; }
echo "dev_idle: logs in $logs"
