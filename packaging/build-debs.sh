#!/usr/bin/env bash
# Builds the three Debian packages with dpkg-buildpackage from an existing build tree, without
# touching the checkout: debian/ is copied into a staging directory under OUT_DIR, whose parent
# then receives the .deb files (as dpkg-buildpackage puts them beside the source).
#
# Usage: packaging/build-debs.sh BUILD_DIR OUT_DIR
#   DEB_BUILD_OPTIONS is passed on (noautodbgsym leaves the -dbgsym packages out).
# Prints the paths of the packages made, one per line; the build's log is OUT_DIR/build.log.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
stage=$out/tevsn-$version
rm -rf "$stage"
mkdir -p "$stage"
cp -a "$src/debian" "$stage/debian"
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo
if ! (cd "$stage" && TEV_SOURCE_DIR=$src TEV_BUILD_DIR=$build dpkg-buildpackage -b -us -uc) >"$out/build.log" 2>&1; then
  tail -40 "$out/build.log" >&2
  echo "dpkg-buildpackage failed; the whole log: $out/build.log" >&2
  exit 1
fi
rm -rf "$stage"
ls "$out"/*.deb
