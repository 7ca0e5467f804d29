#!/usr/bin/env bash
# The systemd unit passes `systemd-analyze verify` without a single diagnostic (unknown keys and bad
# values are only warnings there, so any output fails), and lets a stop outlast the services' own
# time limit. ExecStart is pointed at the built daemon, since verify checks that it is executable.
#
# Usage: unit_test.sh UNIT TEVSND
set -uo pipefail
unit=$1 tevsnd=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed"
  exit 0
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s#^ExecStart=.*#ExecStart=$(realpath "$tevsnd")#" "$unit" >"$dir/tevsnd.service"
out=$(systemd-analyze verify "$dir/tevsnd.service" 2>&1)
status=$?
if [ $status -ne 0 ] || [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify (status $status):"
  echo "$out"
  exit 1
fi

# The default of service.timeout is 10 s; each service's stop runs under it during shutdown.
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s\?$/\1/p' "$unit")
if [ -z "$stop" ] || [ "$stop" -le 10 ]; then
  echo "FAIL: TimeoutStopSec must be a number of seconds above 10, got '${stop}'"
  exit 1
fi
echo "unit verified"
