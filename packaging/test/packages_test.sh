#!/usr/bin/env bash
# Builds the three Debian packages with cpack from a finished build, unpacks each into a scratch
# root with dpkg-deb -x (nothing is installed on the machine) and checks what an installation gets:
# the daemon with its unit and conffile, tools that run from the unpacked root, an SDK that a plugin
# builds against. lintian must report no error.
#
# Usage: packages_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(realpath "$1") src=$(realpath "$2")
for tool in cpack dpkg-deb; do
  if ! command -v $tool >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 0
  fi
done
work=$(mktemp -d /tmp/tev-packages-XXXXXX)
trap 'rm -rf "$work"' EXIT

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

if ! (cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1); then
  cat "$work/cpack.log"
  fail "cpack"
  exit 1
fi

version=$(sed -n 's/^project(tev_servicenode VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
deb_of() { echo "$work/out/$1_${version}_$2.deb"; }
arch=$(dpkg --print-architecture)
daemon=$(deb_of tevsnd "$arch") tools=$(deb_of tevsn-tools "$arch") sdk=$(deb_of tevsn-plugin-dev "$arch")
for deb in "$daemon" "$tools" "$sdk"; do
  [ -f "$deb" ] || { fail "missing $(basename "$deb") (made: $(ls "$work/out"/*.deb 2>/dev/null | xargs -n1 basename))"; exit 1; }
  name=$(basename "$deb" .deb)
  mkdir -p "$work/root/$name" "$work/control/$name"
  dpkg-deb -x "$deb" "$work/root/$name"
  dpkg-deb -e "$deb" "$work/control/$name"
done
d=$work/root/$(basename "$daemon" .deb) t=$work/root/$(basename "$tools" .deb) s=$work/root/$(basename "$sdk" .deb)
dc=$work/control/$(basename "$daemon" .deb) tc=$work/control/$(basename "$tools" .deb)

# want_file ROOT PATH...: each path exists in the unpacked package.
want_file() {
  local root=$1
  shift
  for p in "$@"; do [ -e "$root/$p" ] || fail "$(basename "$root") lacks /$p"; done
}

# tevsnd: daemon, unit, sample configuration as a conffile, its directories, documentation.
want_file "$d" usr/sbin/tevsnd lib/systemd/system/tevsnd.service etc/tev/servicenode/config/tev.conf \
  etc/tev/servicenode/cert usr/share/doc/tevsnd/copyright usr/share/doc/tevsnd/changelog.gz
[ -x "$d/usr/sbin/tevsnd" ] || fail "tevsnd is not executable"
cmp -s "$d/etc/tev/servicenode/config/tev.conf" "$src/config/tev.conf" || fail "tev.conf differs from the sample"
cmp -s "$d/lib/systemd/system/tevsnd.service" "$src/packaging/systemd/tevsnd.service" || fail "unit differs"
grep -qx /etc/tev/servicenode/config/tev.conf "$dc/conffiles" || fail "tev.conf is not a conffile"
[ -x "$dc/postinst" ] || fail "tevsnd has no executable postinst"
grep -q '^Depends:.*libmongoc' "$dc/control" || fail "tevsnd does not depend on libmongoc: $(grep ^Depends "$dc/control")"
if find "$d" -path '*/usr/local*' | grep -q .; then fail "tevsnd ships files under /usr/local"; fi

# tevsn-tools: both tools, runnable from the unpacked root; no database client behind them.
want_file "$t" usr/bin/tevsncli usr/bin/tevsnctl usr/share/doc/tevsn-tools/copyright
out=$("$t/usr/bin/tevsnctl" --version 2>&1)
[ "$out" == "tevsnctl version v$version" ] || fail "tevsnctl --version: $out"
if grep -q '^Depends:.*libmongoc' "$tc/control"; then fail "tevsn-tools depends on libmongoc"; fi
if [ -e "$t/usr/sbin/tevsnd" ] || [ -e "$d/usr/bin/tevsncli" ]; then fail "programs in the wrong package"; fi

# tevsn-plugin-dev: headers, the CMake package and the test kit; the example plugin and its tests
# build against it alone.
want_file "$s" usr/lib/cmake/TevServiceSDK/TevServiceSDKConfig.cmake \
  usr/lib/cmake/TevServiceSDK/TevServiceSDKConfigVersion.cmake usr/lib/cmake/TevServiceSDK/plugin.map \
  usr/include/tev/service/contract.h usr/share/doc/tevsn-plugin-dev/copyright \
  usr/include/tev/service/testing/harness.h usr/lib/tev-sdk/libtev_service_testing.so
if cmake -S "$src/plugins/example" -B "$work/example" -G Ninja -DCMAKE_PREFIX_PATH="$s/usr" \
    >"$work/example.log" 2>&1 && cmake --build "$work/example" >>"$work/example.log" 2>&1; then
  [ -f "$work/example/example.so" ] || fail "the example plugin built no example.so"
  ctest --test-dir "$work/example" >>"$work/example.log" 2>&1 ||
    { cat "$work/example.log"; fail "the example plugin's tests on the unpacked test kit fail"; }
else
  cat "$work/example.log"
  fail "the example plugin does not build against the unpacked SDK"
fi

if command -v lintian >/dev/null; then
  for deb in "$daemon" "$tools" "$sdk"; do
    errors=$(lintian --no-tag-display-limit "$deb" 2>&1 | grep '^E: ')
    [ -z "$errors" ] || fail "lintian $(basename "$deb"):"$'\n'"$errors"
  done
else
  echo "lintian is not installed: package checks without it"
fi

[ $failed -eq 0 ] && echo "packages checked: $(cd "$work/out" && ls ./*.deb | xargs -n1 basename | tr '\n' ' ')"
exit $failed
