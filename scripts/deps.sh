#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test zep_link.
set -euo pipefail
pkgs=(build-essential cmake pkg-config clang libclang-rt-14-dev libgtest-dev libgmock-dev
      libbenchmark-dev libcjson-dev libenet-dev coturn nftables iproute2 binutils vde-switch vde-wirefilter)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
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
