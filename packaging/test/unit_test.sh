#!/usr/bin/env bash
# The systemd unit, alone and with the hardening drop-in, passes `systemd-analyze verify` (manual
# pages not looked up: they are not installed here) without a single diagnostic (unknown keys and
# bad values are only warnings there, so any output fails);
# its restart policy leaves configuration and usage failures alone and ends a crash loop; a stop
# may outlast the services' own time limit; and the sandboxing keeps the exposure that
# `systemd-analyze security` gives it. ExecStart is pointed at the built daemon, since verify
# checks that it is executable.
#
# Usage: unit_test.sh SYSTEMD_DIR TEVSND   (SYSTEMD_DIR holds tevsnd.service and hardening.conf)
set -uo pipefail
src=$1 tevsnd=$2
unit=$src/tevsnd.service
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed"
  exit 0
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# One directory with the unit alone, one with the drop-in beside it (where systemd-analyze reads
# drop-ins of a unit file it is given).
mkdir -p "$dir/plain" "$dir/hardened/tevsnd.service.d"
for d in plain hardened; do
  sed "s#^ExecStart=.*#ExecStart=$(realpath "$tevsnd")#" "$unit" >"$dir/$d/tevsnd.service"
done
cp "$src/hardening.conf" "$dir/hardened/tevsnd.service.d/"
for d in plain hardened; do
  out=$(cd "$dir/$d" && systemd-analyze verify --man=no "$dir/$d/tevsnd.service" 2>&1)
  status=$?
  if [ $status -ne 0 ] || [ -n "$out" ]; then
    fail "systemd-analyze verify of the $d unit (status $status):"$'\n'"$out"
  fi
done

value() { sed -n "s/^$1=//p" "$unit" | tail -1; }
# Exit 1 (configuration) and 2 (usage) fail alike on every try; 3 (listen) may clear.
prevent=" $(value RestartPreventExitStatus) "
[[ $prevent == *" 1 "* && $prevent == *" 2 "* && $prevent != *" 3 "* ]] ||
  fail "RestartPreventExitStatus must hold 1 and 2 and not 3, got '$(value RestartPreventExitStatus)'"
[ "$(value Restart)" = on-failure ] || fail "Restart=$(value Restart)"
burst=$(value StartLimitBurst)
[[ $burst =~ ^[0-9]+$ ]] && [ "$burst" -ge 1 ] || fail "no StartLimitBurst: a crash loop would never end"
nofile=$(value LimitNOFILE)
[[ $nofile =~ ^[0-9]+$ ]] && [ "$nofile" -ge 65536 ] || fail "LimitNOFILE=$nofile is below 65536"

# The default of service.timeout is 10 s; each service's stop runs under it during shutdown.
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s\?$/\1/p' "$unit")
if [ -z "$stop" ] || [ "$stop" -le 10 ]; then
  fail "TimeoutStopSec must be a number of seconds above 10, got '${stop}'"
fi

# Exposure (0 best, 10 worst) of the unit as shipped and with the drop-in; a change that loosens
# either shows here. systemd 252 analyses unit files offline.
exposure() {
  (cd "$dir/$1" && systemd-analyze security --offline=yes "$dir/$1/tevsnd.service" 2>/dev/null) |
    sed -n 's/.*Overall exposure level for tevsnd.service: \([0-9.]*\).*/\1/p'
}
if systemd-analyze security --help 2>/dev/null | grep -q -- '--offline'; then
  plain=$(exposure plain) hardened=$(exposure hardened)
  echo "exposure: unit $plain, with hardening.conf $hardened"
  awk -v p="$plain" -v h="$hardened" 'BEGIN { exit !(p != "" && h != "" && p <= 6.5 && h <= 2.5) }' ||
    fail "exposure went up: unit '$plain' (at most 6.5), with the drop-in '$hardened' (at most 2.5)"
fi

[ $failed -eq 0 ] && echo "unit verified"
exit $failed
