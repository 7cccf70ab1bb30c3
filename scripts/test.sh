#!/usr/bin/env bash
# The whole suite: a normal build, an AddressSanitizer+UBSan build and a
# ThreadSanitizer build, each configured, built and tested with ctest in
# parallel. Installs what is missing first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh" test
jobs=${ZEP_JOBS:-$(nproc)} # ZEP_JOBS: fewer build and test jobs on a shared machine
builds=${ZEP_BUILDS:-"normal asan tsan"}
status=0
for b in $builds; do
  dir="$root/build-test-$b"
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
  if ! (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300); then
    echo "=== $b build: tests failed ==="
    status=1
  fi
  # ctest names the tests it skipped but not why: each one's own reason.
  log="$dir/Testing/Temporary/LastTest.log"
  if [ -f "$log" ]; then
    awk '/\[ RUN      \]/ { t = $NF } /: Skipped$/ { getline r; print "skipped: " t ": " r }' "$log"
  fi
done
exit $status
