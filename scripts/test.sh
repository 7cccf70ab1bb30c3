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
