#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks the installed layout,
# builds the viewer out of tree against it twice (pkg-config; CMake's
# find_package with zep_link::zep_link) and runs each build against the
# demo's LAN device on 127.0.0.1. Also compiles the README's C example.
# Args: BUILD_DIR LIBDIR SOURCE_DIR LAN_DEVICE C_COMPILER VERSION [FLAGS]
set -euo pipefail
build=$1 libdir=$2 src=$3 device=$4 cc=$5 version=$6 flags=${7:-}
. "$src/scripts/closed_net.sh"
zep_keep_lan_on_machine "$0" "$@"
. "$src/scripts/demo_lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/zep_install.XXXXXX")
ZEP_DEVICE_PID=""
trap 'zep_stop "$ZEP_DEVICE_PID"; rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }
prefix=$work/prefix
lib=$prefix/$libdir

# An install writes its manifest into the build tree: two runs of the suite
# over one tree take turns.
install_into() { flock "$build/.install_test.lock" cmake --install "$build" "$@"; }
install_into --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }
major=${version%%.*}
for f in "$lib/libzep_link.so.$version" "$prefix/include/zep_link.h" "$lib/pkgconfig/zep_link.pc" \
         "$lib/cmake/zep_link/zep_linkConfig.cmake" "$lib/cmake/zep_link/zep_linkConfigVersion.cmake"; do
  [ -f "$f" ] || fail "not installed: $f"
done
[ "$(readlink "$lib/libzep_link.so.$major")" = "libzep_link.so.$version" ] || fail "no SONAME link"
[ "$(readlink "$lib/libzep_link.so")" = "libzep_link.so.$major" ] || fail "no development link"
soname=$(readelf -d "$lib/libzep_link.so.$version" | sed -n 's/.*SONAME.*\[\(.*\)\].*/\1/p')
[ "$soname" = "libzep_link.so.$major" ] || fail "SONAME $soname"
cmp -s "$src/include/zep_link.h" "$prefix/include/zep_link.h" || fail "installed header differs"
# Nothing else goes in (no test or example program), and the Runtime
# component is the library alone.
installed=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | grep -v "^$libdir/cmake/zep_link/zep_linkTargets-.*\.cmake$" | sort)
expected=$(printf '%s\n' "include/zep_link.h" "$libdir/cmake/zep_link/zep_linkConfig.cmake" \
  "$libdir/cmake/zep_link/zep_linkConfigVersion.cmake" "$libdir/cmake/zep_link/zep_linkTargets.cmake" \
  "$libdir/libzep_link.so" "$libdir/libzep_link.so.$major" "$libdir/libzep_link.so.$version" \
  "$libdir/pkgconfig/zep_link.pc" | sort)
[ "$installed" = "$expected" ] || fail "installed files differ: $(diff <(echo "$expected") <(echo "$installed") || true)"
install_into --prefix "$work/runtime" --component Runtime >/dev/null
runtime=$(cd "$work/runtime" && find . ! -type d | sed 's|^\./||' | sort)
[ "$runtime" = "$(printf '%s\n' "$libdir/libzep_link.so.$major" "$libdir/libzep_link.so.$version")" ] ||
  fail "the Runtime component holds: $runtime"

# pkg-config: the version and the run-time dependencies it declares.
export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion zep_link)" = "$version" ] || fail "pkg-config version $(pkg-config --modversion zep_link)"
requires=$(pkg-config --print-requires-private zep_link)
for dep in libcjson libenet; do
  grep -qx "$dep" <<<"$requires" || fail "pkg-config module does not declare $dep: $requires"
done
# shellcheck disable=SC2086 # flags and pkg-config output are word lists
"$cc" $flags -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags zep_link) -I"$src/examples" \
  "$src/examples/viewer.c" -o "$work/viewer_pc" $(pkg-config --libs zep_link) -lpthread ||
  fail "pkg-config build failed"
# shellcheck disable=SC2086
awk '/^```c$/ {on = 1; next} /^```$/ {on = 0} on' "$src/README.md" >"$work/readme_example.c"
[ -s "$work/readme_example.c" ] || fail "no C example in README.md"
"$cc" $flags -std=c99 -Wall -Wextra -Werror $(pkg-config --cflags zep_link) "$work/readme_example.c" \
  -o "$work/readme_example" $(pkg-config --libs zep_link) || fail "the README's C example does not build"

# CMake: find_package(zep_link) and the imported target.
cmake -S "$src/tests/install/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" -DZEP_EXAMPLES_DIR="$src/examples" \
  -DZEP_EXPECT_VERSION="$version" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package failed"; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "CMake build failed"; }

# Each build runs against the device and loads the installed library.
run_viewer() { # name program [VAR=value...]
  local name=$1 prog=$2
  shift 2
  # Not piped into grep -q: grep leaving at the first match can end ldd by
  # SIGPIPE mid-output, which pipefail reports as a failure.
  local deps
  deps=$(env "$@" ldd "$prog") || fail "$name: ldd failed"
  grep -q "$lib/libzep_link.so.$major" <<<"$deps" || fail "$name does not load the installed library: $deps"
  zep_run_pair "$work/run_$name.txt" "$device" "$prog" 30 -- "$@" ||
    fail "$name: viewer $ZEP_VIEWER_RC, device $ZEP_DEVICE_RC"
  grep -qx "viewer | zep_link version : $version" "$work/run_$name.txt" || fail "$name: version is not $version"
}
run_viewer pkg-config "$work/viewer_pc" LD_LIBRARY_PATH="$lib"
run_viewer cmake "$work/cmake/viewer"
echo "install test: OK (version $version, SONAME $soname)"
