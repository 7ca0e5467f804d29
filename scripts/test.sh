#!/usr/bin/env bash
# Installs what is needed, starts the test servers, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
if [ -f scripts/test-servers.sh ]; then
  source scripts/test-servers.sh
  start_test_servers
  trap stop_test_servers EXIT
fi
bash scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j 2
