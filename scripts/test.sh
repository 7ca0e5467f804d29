#!/usr/bin/env bash
# Installs what is needed, starts the test servers, builds and runs every test.
# With --all (what CI runs) the sanitizer builds and the fuzz targets follow the normal suite.
set -euo pipefail
cd "$(dirname "$0")/.."
all=0
case ${1:-} in
  --all) all=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--all]" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh
source scripts/test-servers.sh
start_test_servers
trap stop_test_servers EXIT
started=$SECONDS
bash scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j 2
echo "== normal build and suite: $((SECONDS - started)) s"
if [ $all = 1 ]; then
  started=$SECONDS
  bash scripts/sanitize.sh
  echo "== sanitizer builds and suites: $((SECONDS - started)) s"
  if [ -f scripts/fuzz.sh ]; then
    started=$SECONDS
    bash scripts/fuzz.sh
    echo "== fuzz targets: $((SECONDS - started)) s"
  fi
fi
