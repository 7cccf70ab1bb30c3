#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for zep_link.
#   bash scripts/deps.sh        what building the library, the examples and
#                               zep-peerd (the demo's servers) needs
#   bash scripts/deps.sh test   that, and the tools of the test suite, the
#                               sanitizer and fuzzing builds and the benchmarks
set -euo pipefail
build_pkgs=(build-essential cmake pkg-config libcjson-dev libenet-dev libcpp-httplib-dev)
test_pkgs=(clang clang-format libclang-rt-14-dev libgtest-dev coturn nftables
           iproute2 binutils vde-switch vde-wirefilter)
case ${1:-build} in
  build) pkgs=("${build_pkgs[@]}") ;;
  test) pkgs=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
  *) echo "usage: $0 [build|test]" >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
fi
