#!/usr/bin/env bash
# The whole suite: a normal build, an AddressSanitizer+UBSan build and a
# ThreadSanitizer build, each configured, built and tested with ctest in
# parallel; then, with clang, the libFuzzer targets, each run for a few
# seconds from its seed corpus. Installs what is missing first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh" test
jobs=${ZEP_JOBS:-$(nproc)} # ZEP_JOBS: fewer build and test jobs on a shared machine
builds=${ZEP_BUILDS:-"normal asan tsan fuzz"}
fuzz_seconds=${ZEP_FUZZ_SECONDS:-5} # ZEP_FUZZ_SECONDS: how long each fuzz target runs
status=0

# One house style: every C and C++ file as clang-format writes it with the
# tree's .clang-format (Debian 12's clang-format 14; other versions differ).
check_format() {
  local files
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$(git -C "$root" ls-files '*.c' '*.h' '*.cpp')
  else
    files=$(cd "$root" && find arq bench examples fuzz include tests zep -name '*.c' -o -name '*.h' -o -name '*.cpp')
  fi
  echo "=== format check ==="
  # shellcheck disable=SC2086 # one file name a word
  if ! (cd "$root" && clang-format --dry-run --Werror $files); then
    echo "=== format check failed: clang-format -i the files named above ==="
    status=1
  fi
}
check_format

# Builds the fuzz targets with clang (instrumented for coverage, ASan and
# UBSan) and runs each from a fresh corpus beside its seeds, so the seeds in
# the tree stay as they are; a crash leaves its input in the build directory.
run_fuzz() {
  local dir="$root/build-test-fuzz" targets=() t
  if ! command -v clang++ >/dev/null; then
    echo "skipped: fuzz: clang++ is not installed"
    return 0
  fi
  for t in "$root"/fuzz/*.cmake; do targets+=("$(basename "$t" .cmake)"); done
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DZEP_BUILD_FUZZ=ON -DZEP_BUILD_TESTS=OFF -DZEP_BUILD_PEERD=OFF -DZEP_BUILD_EXAMPLES=OFF -DZEP_BUILD_BENCH=OFF \
    >/dev/null
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  rm -rf "$dir/fuzz-runs"
  mkdir -p "$dir/fuzz-runs"
  local failed=0
  for t in "${targets[@]}"; do
    local run="$dir/fuzz-runs/$t"
    mkdir -p "$run/corpus"
    # -max_total_time ends the run; timeout ends a run that hangs all the same.
    if timeout $((fuzz_seconds + 60)) "$dir/fuzz/$t" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$run/" "$run/corpus" "$root/fuzz/corpus/$t" >"$run/log" 2>&1; then
      echo "fuzz $t: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$run/log" | tail -1)"
    else
      echo "=== fuzz $t failed (its log: $run/log) ==="
      tail -40 "$run/log"
      failed=1
    fi
  done
  return $failed
}

# The suite's network. The library's defaults are the protocol's (a client's
# LAN search broadcasts to 255.255.255.255, a device answers whoever asks), so
# each build's tests run in a network namespace of their own (scripts/
# closed_net.sh): only loopback, with the limited broadcast and the probe's
# target routed over it, so the LAN search works between the suite's own
# processes and no datagram can leave; namespaces that tests make themselves
# work inside it. Without one, the tests that would send beyond loopback skip.
. "$root/scripts/closed_net.sh"
if why=$(zep_closed_net_run true 2>&1); then
  closed_net=1
  echo "network: each build's tests run in a network namespace of their own (only loopback)"
else
  closed_net=""
  echo "network: no namespace of its own ($why): tests that would send beyond loopback skip"
fi
# Inside the namespace, before and after the run: the check that nothing can
# have gone out. Only lo may be there and every route must go over it; what
# lo carried is shown.
net_check() {
  local other routes
  other=$(ip -o link show | awk -F': ' '{sub(/@.*/, "", $2); if ($2 != "lo") print $2}')
  routes=$( (ip -o route show table all; ip -o -6 route show table all) | grep -v ' dev lo ' || true)
  if [ -n "$other$routes" ]; then
    echo "=== network check $1 the run failed: an interface or route other than loopback: $other $routes ==="
    return 1
  fi
  echo "network $1 the run: only lo, every route over it ($(awk '$1 == "lo:" {print $11}' /proc/net/dev) packets carried)"
}
# ctest over the build in DIR, in the suite's network namespace when there is
# one (with the build's own LAN addresses routed too, when it was configured
# with others).
run_suite() {
  local dir=$1
  if [ -z "$closed_net" ]; then
    (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300)
    return
  fi
  ZEP_LAN_ADDRS=$(sed -n 's/^ZEP_\(SEARCH_DEST\|LOCAL_PROBE\)_ADDR:STRING=//p' "$dir/CMakeCache.txt" | tr '\n' ' ') \
    zep_closed_net_run bash -c "$(declare -f net_check)"'
      net_check before || exit 1
      cd "$1" && ctest -j "$2" --output-on-failure --timeout 300
      rc=$?
      net_check after || rc=1
      exit $rc' _ "$dir" "$jobs"
}

for b in $builds; do
  dir="$root/build-test-$b"
  if [ "$b" = fuzz ]; then
    echo "=== fuzz build ==="
    if ! run_fuzz; then
      echo "=== fuzz build: a target failed ==="
      status=1
    fi
    continue
  fi
  case $b in
    normal) opts=(-DZEP_SANITIZE=) ;;
    asan)   opts=(-DZEP_SANITIZE=address -DZEP_BUILD_BENCH=OFF) ;;
    tsan)   opts=(-DZEP_SANITIZE=thread -DZEP_BUILD_BENCH=OFF) ;;
    *) echo "unknown build $b" >&2; exit 2 ;;
  esac
  echo "=== $b build ==="
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${opts[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  if ! run_suite "$dir"; then
    echo "=== $b build: tests failed ==="
    status=1
  fi
  # ctest names the tests it skipped but not why: each one's own reason.
  log="$dir/Testing/Temporary/LastTest.log"
  if [ -f "$log" ]; then
    awk '/\[ RUN      \]/ { t = $NF } /: Skipped$/ { getline r; print "skipped: " t ": " r } /^skipped: / { print }' "$log"
  fi
done
exit $status
