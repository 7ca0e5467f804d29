#!/usr/bin/env bash
# Database servers the integration tests talk to, each on a free loopback port in a temporary
# directory of its own. Sourced by scripts/test.sh:
#   start_test_servers   starts every server and exports its address (TEV_TEST_*), waiting until each
#                        answers; a server that cannot start makes the test command fail
#   stop_test_servers    stops them and removes their directories
# Each server lives in tests/servers/NAME/server.sh, which defines start_NAME and stop_NAME.
TEV_TEST_SERVERS_DIR=$(mktemp -d /tmp/tev-test-servers.XXXXXX)
TEV_SCRIPTS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TEV_TEST_SERVER_NAMES=()
for _tev_server in "$(dirname "${BASH_SOURCE[0]}")"/../tests/servers/*/server.sh; do
  [ -f "$_tev_server" ] || continue
  # shellcheck source=/dev/null
  source "$_tev_server"
  TEV_TEST_SERVER_NAMES+=("$(basename "$(dirname "$_tev_server")")")
done

# tev_free_port: prints a free loopback port outside the kernel's range for local ports
# (scripts/free_port.py); another run picking the same one at the same moment is what
# tev_start_server's retry is for.
tev_free_port() {
  python3 "$TEV_SCRIPTS_DIR/free_port.py"
}

# tev_start_server NAME DIR: runs start_attempt_NAME DIR up to 5 times. An attempt picks its
# ports, starts the server (its pid in DIR/pid) and waits until the server answers as itself (a
# server of another run that took the port meanwhile does not count); it fails when its server
# ends first, having lost its port.
tev_start_server() {
  local name=$1 dir=$2 attempt
  for attempt in 1 2 3 4 5; do
    if "start_attempt_$name" "$dir"; then return 0; fi
    tev_stop_pid "$dir"
    echo "$name: attempt $attempt failed, trying other ports" >&2
  done
  echo "$name: the server did not start" >&2
  return 1
}

# tev_wait_own DIR SECONDS CHECK...: runs CHECK until it succeeds while the process of DIR/pid
# lives; fails when that process ends or SECONDS pass.
tev_wait_own() {
  local dir=$1 limit=$2 deadline=$((SECONDS + $2))
  shift 2
  until "$@"; do
    if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
      echo "server of $dir ended before it answered" >&2
      return 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "server of $dir did not answer within $limit s" >&2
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
