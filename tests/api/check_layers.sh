#!/usr/bin/env bash
# Every subsystem includes only what lies below it: api over connect, over
# discovery, over link, over util and arq. A file that includes upward fails.
set -u
root=$1
declare -A allowed=(
  [util]="util"
  [link]="link util arq"
  [discovery]="discovery link util arq"
  [connect]="connect discovery link util arq"
  [api]="api connect discovery link util arq"
)
bad=0
for dir in util link discovery connect api; do
  [ -d "$root/zep/$dir" ] || continue
  while IFS= read -r line; do
    file=${line%%:*}
    inc=$(sed -E 's/.*#include "(zep\/([a-z_]+)\/|(arq)[/.]).*/\2\3/' <<<"$line")
    [ -n "$inc" ] || continue
    if [[ " ${allowed[$dir]} " != *" $inc "* ]]; then
      echo "upward include: $line"
      bad=1
    fi
  done < <(grep -HE '#include "(zep/[a-z_]+/|arq[/.])' "$root"/zep/"$dir"/*.cpp "$root"/zep/"$dir"/*.h 2>/dev/null)
done
# arq stands alone below everything.
if grep -lE '#include "zep/' "$root"/arq/*.cpp "$root"/arq/*.h 2>/dev/null; then bad=1; fi
[ $bad -eq 0 ] && echo "layers: every include points down"
exit $bad
