#!/usr/bin/env bash
# Database servers the integration tests talk to, each on a free loopback port in a temporary
# directory of its own. Sourced by scripts/test.sh:
#   start_test_servers   starts every server and exports its address (TEV_TEST_*), waiting until each
#                        answers; a server that cannot start makes the test command fail
#   stop_test_servers    stops them and removes their directories
# Each server lives in tests/servers/NAME/server.sh, which defines start_NAME and stop_NAME.
TEV_TEST_SERVERS_DIR=$(mktemp -d /tmp/tev-test-servers.XXXXXX)
TEV_TEST_SERVER_NAMES=()
for _tev_server in "$(dirname "${BASH_SOURCE[0]}")"/../tests/servers/*/server.sh; do
  [ -f "$_tev_server" ] || continue
  # shellcheck source=/dev/null
  source "$_tev_server"
  TEV_TEST_SERVER_NAMES+=("$(basename "$(dirname "$_tev_server")")")
done

# tev_free_port: prints a TCP port on 127.0.0.1 that nothing listens on right now.
tev_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# tev_wait_http URL SECONDS: waits until URL answers with any HTTP status.
tev_wait_http() {
  local url=$1 deadline=$((SECONDS + $2))
  until curl -s -o /dev/null "$url"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "test server at $url did not answer within $2 s" >&2
      return 1
    fi
    sleep 0.2
  done
}

# tev_stop_pid DIR: stops the process whose id DIR/pid holds, if any, and waits for it.
tev_stop_pid() {
  local pid
  [ -f "$1/pid" ] || return 0
  pid=$(cat "$1/pid")
  kill "$pid" 2>/dev/null || true
  # A child of this shell is reaped by wait; anything else is polled for a while.
  wait "$pid" 2>/dev/null || true
  local tries=300
  while kill -0 "$pid" 2>/dev/null && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  rm -f "$1/pid"
}

start_test_servers() {
  local name
  for name in "${TEV_TEST_SERVER_NAMES[@]}"; do
    "start_$name" "$TEV_TEST_SERVERS_DIR/$name"
  done
}

stop_test_servers() {
  local name
  for name in "${TEV_TEST_SERVER_NAMES[@]}"; do
    "stop_$name" "$TEV_TEST_SERVERS_DIR/$name" || true
  done
  rm -rf "$TEV_TEST_SERVERS_DIR"
}
