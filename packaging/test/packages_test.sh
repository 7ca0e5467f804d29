#!/usr/bin/env bash
# Builds the three Debian packages with dpkg-buildpackage from a finished build
# (packaging/build-debs.sh), unpacks each into a scratch root with dpkg-deb -x (nothing is
# installed on the machine) and checks what an installation gets: the daemon with its unit,
# conffile, manual pages and maintainer scripts, tools that run from the unpacked root, an SDK that
# a plugin builds against. lintian must report no error and no warning.
#
# Usage: packages_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(realpath "$1") src=$(realpath "$2")
for tool in dpkg-buildpackage dh dpkg-deb; do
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

if ! DEB_BUILD_OPTIONS=noautodbgsym bash "$src/packaging/build-debs.sh" "$build" "$work/out" >/dev/null; then
  fail "the packages were not built"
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

# tevsnd: daemon and its plugin host, unit, sample configuration as a conffile, its directories,
# documentation.
want_file "$d" usr/sbin/tevsnd usr/sbin/tevsnhost usr/share/man/man8/tevsnhost.8.gz lib/systemd/system/tevsnd.service etc/tev/servicenode/config/tev.conf \
  etc/tev/servicenode/cert usr/share/doc/tevsnd/copyright usr/share/doc/tevsnd/changelog.gz \
  usr/share/man/man8/tevsnd.8.gz usr/share/man/man5/tev.conf.5.gz usr/share/doc/tevsnd/examples/hardening.conf
[ -x "$d/usr/sbin/tevsnd" ] || fail "tevsnd is not executable"
[ -x "$d/usr/sbin/tevsnhost" ] || fail "tevsnhost is not executable"
cmp -s "$d/etc/tev/servicenode/config/tev.conf" "$src/config/tev.conf" || fail "tev.conf differs from the sample"
cmp -s "$d/lib/systemd/system/tevsnd.service" "$src/packaging/systemd/tevsnd.service" || fail "unit differs"
grep -qx /etc/tev/servicenode/config/tev.conf "$dc/conffiles" || fail "tev.conf is not a conffile"
# The sample may hold passwords: root's alone (dpkg-deb lists mode and owner).
conf_entry=$(dpkg-deb -c "$daemon" | awk '$6 == "./etc/tev/servicenode/config/tev.conf" {print $1, $2}')
[ "$conf_entry" = "-rw-r----- root/root" ] || fail "tev.conf is packed as '$conf_entry', not 0640 root/root"
zcat "$d/usr/share/man/man5/tev.conf.5.gz" | grep -qx '\.B grpc\.cli\.keepalive\.min_time' ||
  fail "tev.conf(5) lacks grpc.cli.keepalive.min_time"
# What debhelper's systemd snippets do: enable and start (restart on upgrade), stop on removal,
# forget the enablement on purge.
for script in postinst prerm postrm; do [ -x "$dc/$script" ] || fail "tevsnd has no executable $script"; done
grep -q "deb-systemd-helper enable 'tevsnd.service'" "$dc/postinst" || fail "postinst does not enable the unit"
grep -q '_dh_action=restart' "$dc/postinst" || fail "postinst does not restart the unit on upgrade"
grep -q "deb-systemd-invoke stop 'tevsnd.service'" "$dc/prerm" || fail "prerm does not stop the unit"
grep -q "deb-systemd-helper purge 'tevsnd.service'" "$dc/postrm" || fail "postrm does not purge the unit's state"
grep -q '^Depends:.*libmongoc' "$dc/control" || fail "tevsnd does not depend on libmongoc: $(grep ^Depends "$dc/control")"
if find "$d" -path '*/usr/local*' | grep -q .; then fail "tevsnd ships files under /usr/local"; fi

# tevsn-tools: both tools, runnable from the unpacked root; no database client behind them. Their
# manual pages and completions ship once the tree makes them (tev_tool_docs).
want_file "$t" usr/bin/tevsncli usr/bin/tevsnctl usr/share/doc/tevsn-tools/copyright
tool_docs=0
if [ -f "$build/share/man/man1/tevsnctl.1" ]; then
  tool_docs=1
  want_file "$t" usr/share/man/man1/tevsncli.1.gz usr/share/man/man1/tevsnctl.1.gz \
    usr/share/bash-completion/completions/tevsncli usr/share/bash-completion/completions/tevsnctl \
    usr/share/zsh/vendor-completions/_tevsncli usr/share/zsh/vendor-completions/_tevsnctl
fi
out=$("$t/usr/bin/tevsnctl" --version 2>&1)
[ "$out" == "tevsnctl version v$version" ] || fail "tevsnctl --version: $out"
if grep -q '^Depends:.*libmongoc' "$tc/control"; then fail "tevsn-tools depends on libmongoc"; fi
if [ -e "$t/usr/sbin/tevsnd" ] || [ -e "$d/usr/bin/tevsncli" ]; then fail "programs in the wrong package"; fi

# tevsn-plugin-dev: headers, the CMake package, the test kit and the example plugin's sources,
# which build against it alone, and whose tests run on the unpacked test kit; it recommends the
# toolchain they need.
examples=usr/share/doc/tevsn-plugin-dev/examples/example
want_file "$s" usr/lib/cmake/TevServiceSDK/TevServiceSDKConfig.cmake \
  usr/lib/cmake/TevServiceSDK/TevServiceSDKConfigVersion.cmake usr/lib/cmake/TevServiceSDK/plugin.map \
  usr/include/tev/service/contract.h usr/share/doc/tevsn-plugin-dev/copyright \
  usr/include/tev/service/testing/harness.h usr/lib/tev-sdk/libtev_service_testing.so \
  $examples/CMakeLists.txt $examples/example.cc $examples/example_test.cc
recommends=$(dpkg-deb -f "$sdk" Recommends)
[ "$recommends" = "g++, cmake, make" ] || fail "tevsn-plugin-dev recommends '$recommends'"
if cmake -S "$s/$examples" -B "$work/example" -G Ninja -DCMAKE_PREFIX_PATH="$s/usr" \
    >"$work/example.log" 2>&1 && cmake --build "$work/example" >>"$work/example.log" 2>&1; then
  [ -f "$work/example/example.so" ] || fail "the example plugin built no example.so"
  ctest --test-dir "$work/example" >>"$work/example.log" 2>&1 ||
    { cat "$work/example.log"; fail "the example plugin's tests on the unpacked test kit fail"; }
else
  cat "$work/example.log"
  fail "the example plugin does not build against the unpacked SDK"
fi

# No error and no warning; while the tree makes no tool pages, their absence is the one warning
# let through.
if command -v lintian >/dev/null; then
  for deb in "$daemon" "$tools" "$sdk"; do
    found=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -E '^(E|W): ')
    [ $tool_docs = 1 ] || found=$(grep -v '^W: tevsn-tools: no-manual-page \[usr/bin/tevsn\(cli\|ctl\)\]$' <<<"$found")
    [ -z "$found" ] || fail "lintian $(basename "$deb"):"$'\n'"$found"
  done
else
  echo "lintian is not installed: package checks without it"
fi

[ $failed -eq 0 ] && echo "packages checked: $(cd "$work/out" && ls ./*.deb | xargs -n1 basename | tr '\n' ' ')"
exit $failed
