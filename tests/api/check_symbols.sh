#!/usr/bin/env bash
# The shared library defines exactly the functions that the public header
# declares with ZEP_API, under a versioned SONAME.
set -euo pipefail
lib=$1 header=$2
want=$(grep -v '^#' "$header" | grep -oE 'ZEP_API[^(]*\(' | sed -E 's/.*[ *]([A-Za-z_][A-Za-z0-9_]*)\($/\1/' | sort -u)
have=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwDdBbRr]$/ {print $3}' | sed 's/@.*//' | sort -u)
n_want=$(printf '%s\n' "$want" | wc -l)
counts="ZEP_=$(printf '%s\n' "$want" | grep -c '^ZEP_') vzJSON_=$(printf '%s\n' "$want" | grep -c '^vzJSON_') clocks=$(printf '%s\n' "$want" | grep -cE '^zep_')"
if [ "$want" != "$have" ]; then
  echo "exported symbols differ from the header's declarations:"
  diff <(printf '%s\n' "$want") <(printf '%s\n' "$have") || true
  exit 1
fi
[ "$counts" = "ZEP_=37 vzJSON_=53 clocks=13" ] || { echo "unexpected counts: $counts"; exit 1; }
soname=$(readelf -d "$lib" | sed -n 's/.*SONAME.*\[\(.*\)\].*/\1/p')
[ "$soname" = "libzep_link.so.1" ] || { echo "unexpected SONAME: $soname"; exit 1; }
echo "exports ok: $n_want symbols ($counts), SONAME $soname"
