#!/usr/bin/env bash
# Installs what is needed, starts the test servers, builds and runs every test, runs the suites
# again under the sanitizers (scripts/sanitize.sh), then runs each fuzz target for a bounded time
# (what CI runs).
#   --no-sanitize  leaves the sanitizer builds out
#   --no-fuzz      leaves the fuzzing out
#   --install-test also installs the Debian packages into a fresh Debian 12 root booted with
#                  systemd-nspawn and checks them there (packaging/test-install.sh; root only)
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz=1 sanitize=1 install_test=0
for arg in "$@"; do
  case $arg in
    --no-fuzz) fuzz=0 ;;
    --no-sanitize) sanitize=0 ;;
    --install-test) install_test=1 ;;
    *) echo "usage: scripts/test.sh [--no-sanitize] [--no-fuzz] [--install-test]" >&2; exit 2 ;;
  esac
done
bash scripts/install-deps.sh
source scripts/test-servers.sh
start_test_servers
trap stop_test_servers EXIT
started=$SECONDS
bash scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j 2
echo "== normal build and suite: $((SECONDS - started)) s"
if [ $install_test = 1 ]; then
  started=$SECONDS
  bash packaging/test-install.sh "${BUILD_DIR:-build}"
  echo "== installation on a clean root: $((SECONDS - started)) s"
fi
if [ $sanitize = 1 ]; then
  started=$SECONDS
  bash scripts/sanitize.sh
  echo "== sanitizer builds and suites: $((SECONDS - started)) s"
fi
if [ $fuzz = 1 ]; then
  started=$SECONDS
  bash scripts/fuzz.sh
  echo "== fuzz targets: $((SECONDS - started)) s"
fi
