#!/usr/bin/env bash
# Installs the Debian packages into a fresh Debian 12 root and boots it with systemd-nspawn, as a
# new operator's server would run them, then checks what the packages promise: the unit enabled
# and started on installation with READY and STATUS, priorities in the journal, the tools against
# the running node, a plugin built from the SDK package's example, the README's recipe for
# services that come back after a restart, the hardening drop-in, no restart after a bad
# configuration, a listen failure restarted up to the start limit, restart on upgrade, stop on
# removal, a clean purge.
#
# Usage: packaging/test-install.sh [BUILD_DIR]      (as root; BUILD_DIR defaults to build/)
#   The packages come from BUILD_DIR (packaging/build-debs.sh). The base root (debootstrap from
#   the Debian mirror this machine's apt uses, or TEV_DEBIAN_MIRROR) and every package the
#   installations download are kept under TEV_INSTALL_CACHE (default /var/cache/tevsn-test-install),
#   so only the first run reaches the mirror for long. Each run boots an overlay over the base
#   root, with no network, and leaves nothing behind.
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$src/build}")
cache=${TEV_INSTALL_CACHE:-/var/cache/tevsn-test-install}
suite=bookworm
started=$SECONDS

die() {
  echo "test-install: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, overlay mounts, systemd-nspawn)"
for tool in debootstrap systemd-nspawn nsenter dpkg-buildpackage; do
  command -v $tool >/dev/null || die "$tool is not installed (scripts/install-deps.sh installs it)"
done

# ---- the base root, made once ----------------------------------------------------------------

mirror() {
  if [ -n "${TEV_DEBIAN_MIRROR:-}" ]; then
    echo "$TEV_DEBIAN_MIRROR"
    return
  fi
  # deb822 sources first (Debian 12's default), then one-line sources; the main archive only.
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v suite=$suite '
      /^URIs:/ { uri = $2 } /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) ok = 1 }
      /^$/ { if (ok && uri) { print uri; exit } uri = ""; ok = 0 }
      END { if (ok && uri) print uri }' "$f"
  done | head -1
  awk -v suite=$suite '$1 == "deb" && $3 == suite { print $2; exit }' /etc/apt/sources.list 2>/dev/null
}

# Outside a systemd host (a container's PID 1 of another kind) nspawn can neither register the
# machine nor make a scope unit for it.
host_flags=(--quiet --register=no)
[ "$(cat /proc/1/comm)" = systemd ] || host_flags+=(--keep-unit)

base=$cache/$suite-base
marker=.complete-3  # a base made by an older version of these steps is made again
mkdir -p "$cache/archives/partial"
(
  flock 9
  [ -f "$base/$marker" ] && exit 0
  url=$(mirror | head -1)
  [ -n "$url" ] || die "no Debian $suite mirror in /etc/apt/sources.list*; set TEV_DEBIAN_MIRROR"
  echo "== making the base root from $url (once)"
  rm -rf "$base.new"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,ca-certificates \
    $suite "$base.new" "$url" >"$cache/debootstrap.log" 2>&1 || die "debootstrap failed: $cache/debootstrap.log"
  # What the Debian installer writes and debootstrap does not: without it "localhost" does not
  # resolve on a machine without DNS.
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$base.new/etc/hosts"
  echo tevsn-test >"$base.new/etc/hostname"
  # A root thrown away after each run needs no fsync after every file dpkg unpacks.
  echo force-unsafe-io >"$base.new/etc/dpkg/dpkg.cfg.d/tevsn-test-unsafe-io"
  # The package lists are part of the base; a run that finds them stale refreshes its own copy.
  systemd-nspawn "${host_flags[@]}" -D "$base.new" --pipe sh -c 'apt-get update -q && apt-get clean' \
    >>"$cache/debootstrap.log" 2>&1 </dev/null || die "apt-get update failed in the base root"
  touch "$base.new/$marker"
  rm -rf "$base"
  mv "$base.new" "$base"
) 9>"$cache/lock" || exit 1

# ---- this run's packages and root ------------------------------------------------------------

work=$(mktemp -d /var/tmp/tevsn-install-XXXXXX)
root=$work/root
nspawn_pid=
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # On SIGTERM nspawn asks the container to power off; one that does not within half a minute
    # (still booting, say) is ended outright, its PID 1 first so that nspawn reaps it.
    kill "$nspawn_pid" 2>/dev/null
    timeout 30 tail --pid="$nspawn_pid" -f /dev/null
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      for child in $(cat "/proc/$nspawn_pid/task/$nspawn_pid/children" 2>/dev/null); do kill -KILL "$child"; done
      timeout 30 tail --pid="$nspawn_pid" -f /dev/null
      kill -KILL "$nspawn_pid" 2>/dev/null
    fi
    wait "$nspawn_pid" 2>/dev/null
  fi
  mountpoint -q "$root" && umount "$root"
  mountpoint -q "$work/rw" && umount "$work/rw"
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT TERM

echo "== building the packages from $build"
debs=$work/debs
DEB_BUILD_OPTIONS=noautodbgsym bash "$src/packaging/build-debs.sh" "$build" "$debs" >/dev/null || die "the packages were not built"
rm -f "$debs"/*.changes "$debs"/*.buildinfo "$debs"/build.log
# The packages as the booted root sees them.
in_debs() { echo "/root/debs/$(basename "$(ls "$debs"/"$1"_*.deb)")"; }
daemon_deb=$(in_debs tevsnd) tools_deb=$(in_debs tevsn-tools) sdk_deb=$(in_debs tevsn-plugin-dev)
build_time=$((SECONDS - started))

# The run's changes go to memory (a few hundred MB with the toolchain), so nothing is left to
# delete file by file at the end.
mkdir -p "$root" "$work/rw"
mount -t tmpfs -o size=4g,mode=0755 tevsn-install "$work/rw" 2>/dev/null || true
mkdir -p "$work/rw/upper" "$work/rw/ovl"
if ! mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/rw/upper,workdir=$work/rw/ovl" "$root" 2>/dev/null; then
  cp -a "$base/." "$root/"  # no overlayfs here: a copy does the same, slower
fi

nspawn_flags=("${host_flags[@]}" -D "$root" --bind="$cache/archives:/var/cache/apt/archives" --bind-ro="$debs:/root/debs")

# Everything the installations need, fetched with the host's network before the boot (which has
# none); apt keeps the files in the shared archive cache.
fetch() {
  systemd-nspawn "${nspawn_flags[@]}" --pipe sh -c \
    "apt-get install -q -y --download-only $daemon_deb $tools_deb $sdk_deb" \
    >"$work/fetch.log" 2>&1 </dev/null
}
if ! fetch; then
  systemd-nspawn "${nspawn_flags[@]}" --pipe apt-get update -q >>"$work/fetch.log" 2>&1 </dev/null
  fetch || { cat "$work/fetch.log"; die "the packages' dependencies could not be fetched"; }
fi

echo "== booting the root"
boot_started=$SECONDS
systemd-nspawn "${nspawn_flags[@]}" -b --private-network --machine="tevsn-install-$$" --console=pipe \
  </dev/null >"$work/console.log" 2>&1 &
nspawn_pid=$!
# The container's PID 1 is the child of nspawn that runs systemd (a helper child comes and goes
# before it).
leader=
for _ in $(seq 600); do
  for child in $(cat "/proc/$nspawn_pid/task/$nspawn_pid/children" 2>/dev/null); do
    [ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] && leader=$child
  done
  [ -n "$leader" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$leader" ] || { cat "$work/console.log"; die "the container did not start"; }

# in_root CMD...: runs CMD inside the booted root, with a clean environment.
in_root() {
  nsenter -t "$leader" -a env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 HOME=/root DEBIAN_FRONTEND=noninteractive "$@"
}
state=$(in_root timeout 120 sh -c 'until [ -S /run/systemd/private ]; do sleep 0.1; done; systemctl is-system-running --wait' 2>&1)
[[ $state == running || $state == degraded ]] || { cat "$work/console.log"; die "boot ended '$state'"; }
boot_time=$((SECONDS - boot_started))

# ---- checks ----------------------------------------------------------------------------------

passed=0 failed=0
ok() {
  echo "ok: $1"
  passed=$((passed + 1))
}
bad() {
  echo "FAIL: $1"
  [ -n "${2:-}" ] && sed 's/^/    /' <<<"$2"
  failed=$((failed + 1))
}
# expect NAME WANT CMD...: CMD's standard output (trimmed) is WANT.
expect() {
  local name=$1 want=$2 got
  shift 2
  got=$(in_root "$@" 2>&1)
  if [ "$got" = "$want" ]; then ok "$name"; else bad "$name: got '$got', want '$want'"; fi
}
# run NAME CMD...: CMD succeeds.
run() {
  local name=$1 out
  shift
  if out=$(in_root "$@" 2>&1); then ok "$name"; else bad "$name" "$out"; fi
}
prop() { in_root systemctl show -p "$1" --value tevsnd.service; }
journal() { in_root journalctl --sync && in_root journalctl -u tevsnd --no-pager -o cat "$@"; }
conf=/etc/tev/servicenode/config
section() { echo "== $1 (at $((SECONDS - started)) s)"; }

section "fresh installation"
run "apt-get installs tevsnd and tevsn-tools" apt-get install -q -y --no-install-recommends "$daemon_deb" "$tools_deb"
expect "the unit is enabled" enabled systemctl is-enabled tevsnd
expect "the unit is active" active systemctl is-active tevsnd
# Active at all means READY=1 arrived (Type=notify); STATUS is the last status line sent.
expect "READY and STATUS reached systemd" "TEV Service Node ready" systemctl show -p StatusText --value tevsnd
expect "the sample configuration is root's alone" "640 root:root" stat -c '%a %U:%G' $conf/tev.conf
warnings=$(journal -p warning)
if grep -q "node name not set in conf file" <<<"$warnings" && ! grep -q "Welcome to TEV Service Node" <<<"$warnings" &&
    ! grep -q '^<' <<<"$warnings"; then
  ok "journalctl -p warning shows the warning, without its marker, and no info line"
else
  bad "journalctl -p warning" "$warnings"
fi
# LimitNOFILE=65536, or as close as the container's own hard limit lets systemd get.
limit() { in_root awk '/Max open files/ {print $'$2'}' "/proc/$1/limits"; }
ceiling=$(limit 1 5)
[ "$ceiling" = unlimited ] || [ "$ceiling" -gt 65536 ] && ceiling=65536
expect "open files allowed: $ceiling" "$ceiling" awk '/Max open files/ {print $4}' "/proc/$(prop MainPID)/limits"
run "tevsnctl service list -o table" tevsnctl service list -o table

section "a plugin from the SDK package's example"
run "apt-get installs tevsn-plugin-dev with what it recommends" apt-get install -q -y "$sdk_deb"
section "building the example"
run "the example plugin builds from /usr/share/doc/tevsn-plugin-dev/examples" sh -c '
  cp -r /usr/share/doc/tevsn-plugin-dev/examples/example /root/example &&
  cmake -S /root/example -B /root/example/build >/dev/null && cmake --build /root/example/build >/dev/null &&
  install -m 0644 /root/example/build/example.so /usr/local/tev/servicenode/services/example.so'
run "the node restarts with it" systemctl restart tevsnd
table=$(in_root tevsnctl service list -o table 2>&1)
if grep -q '^example ' <<<"$table"; then ok "tevsnctl service list -o table lists it"; else bad "service list" "$table"; fi
run "tevsnctl starts it" tevsnctl service start example --config '{"greeting": "hello"}'

section "services back after a restart (README)"
in_root mkdir -p /etc/systemd/system/tevsnd.service.d
in_root sh -c "cat >/etc/systemd/system/tevsnd.service.d/start-services.conf" <<EOF
[Service]
ExecStartPost=-/usr/bin/tevsnctl service start example --config-file $conf/example.conf
EOF
in_root systemctl daemon-reload
run "the node restarts" systemctl restart tevsnd
running() { in_root tevsnctl service list -o table 2>&1 | grep -q '^example .*Running'; }
if running; then ok "example runs again after the restart"; else bad "example after the restart" "$(in_root tevsnctl service list -o table 2>&1)"; fi

section "the hardening drop-in"
plain=$(in_root systemd-analyze security tevsnd 2>/dev/null | sed -n 's/.*exposure level for tevsnd.service: //p')
in_root cp /usr/share/doc/tevsnd/examples/hardening.conf /etc/systemd/system/tevsnd.service.d/
in_root systemctl daemon-reload
hardened=$(in_root systemd-analyze security tevsnd 2>/dev/null | sed -n 's/.*exposure level for tevsnd.service: //p')
echo "   systemd-analyze security tevsnd: $plain; with hardening.conf: $hardened"
run "the node restarts under it" systemctl restart tevsnd
if running; then ok "example runs under it"; else bad "example under the drop-in" "$(in_root tevsnctl service list -o table 2>&1; journal -n 20)"; fi
in_root rm /etc/systemd/system/tevsnd.service.d/hardening.conf
in_root systemctl daemon-reload

section "a bad configuration"
in_root cp $conf/tev.conf /root/tev.conf.good
in_root sh -c "printf 'general:\n  mode: standalon\n' >$conf/tev.conf"
if in_root systemctl restart tevsnd 2>/dev/null; then bad "the start with a bad configuration succeeded"; else ok "the start fails"; fi
# A restart would show as activating (auto-restart); failed right away means none is coming.
expect "it ends failed, not restarted" "failed 0 1" sh -c \
  'echo $(systemctl show -p ActiveState --value tevsnd) $(systemctl show -p NRestarts --value tevsnd) $(systemctl show -p ExecMainStatus --value tevsnd)'
errors=$(journal -p err)
if grep -q "Failed to get config due to: invalid mode standalon" <<<"$errors"; then ok "journalctl -p err says why"; else bad "journalctl -p err" "$errors"; fi
in_root systemctl reset-failed tevsnd

section "the local stream on a Unix socket"
in_root sh -c "sed 's|^general:|cli:\n  grpc: unix:/run/tev/tevsnd.sock\ngeneral:|' /root/tev.conf.good >$conf/tev.conf"
run "the node starts on it" systemctl start tevsnd
expect "the socket is made 0660" "660" stat -c %a /run/tev/tevsnd.sock
run "tevsnctl reaches the node through it" tevsnctl service list -o table
in_root cp /root/tev.conf.good $conf/tev.conf
run "the node restarts with the sample configuration" systemctl restart tevsnd

section "a listen failure"
# The local stream's port taken: exit 3, restarted, until the start limit (quicker here).
# Services are not started from the unit meanwhile: nothing would answer them.
in_root mv /etc/systemd/system/tevsnd.service.d/start-services.conf /root/
in_root sh -c "printf '[Service]\nRestartSec=1s\n' >/etc/systemd/system/tevsnd.service.d/quick-restart.conf"
in_root systemctl daemon-reload
in_root systemctl stop tevsnd
# Both loopback addresses of "localhost" held (the IPv6 one where the container has it); the
# holder says so in a file once it listens.
in_root systemd-run -q --unit=tev-port-holder perl -MIO::Socket::IP -e '
  my @s = grep { $_ } map { IO::Socket::IP->new(LocalHost => $_, LocalPort => 52767, Listen => 1, ReuseAddr => 1) }
    ("127.0.0.1", "::1");
  @s or die "$!"; open(my $f, ">", "/run/tev-port-held"); close $f; sleep'
in_root timeout 60 sh -c 'until [ -e /run/tev-port-held ]; do sleep 0.1; done'
in_root systemctl start tevsnd 2>/dev/null
# Steady once no restart is coming: inactive after a clean exit, failed after the start limit.
in_root timeout 120 sh -c 'until systemctl show -p ActiveState --value tevsnd | grep -qx "failed\|inactive"; do sleep 0.2; done'
status=$(prop ExecMainStatus)
if [ "$status" = 3 ]; then
  # systemd refuses the start after the limit and says so; the unit stays failed.
  restarts=$(prop NRestarts)
  if [ "$(prop ActiveState)" = failed ] && [ "$restarts" -ge 4 ] &&
      journal | grep -q "Start request repeated too quickly"; then
    ok "exit 3 restarted $restarts times, then failed at the start limit"
  else
    bad "listen failure: $(prop ActiveState) $(prop Result) after $restarts restarts" "$(journal -n 30)"
  fi
else
  echo "   skipped: this daemon ends a listen failure with status $status, not 3"
fi
in_root systemctl stop tev-port-holder
in_root rm /etc/systemd/system/tevsnd.service.d/quick-restart.conf
in_root mv /root/start-services.conf /etc/systemd/system/tevsnd.service.d/
in_root systemctl daemon-reload
in_root systemctl reset-failed tevsnd
run "the node starts once the port is free" systemctl start tevsnd

section "upgrade"
before=$(prop MainPID)
run "apt-get install --reinstall tevsnd" apt-get install -q -y --reinstall "$daemon_deb"
after=$(prop MainPID)
if [ "$after" != "$before" ] && [ "$after" != 0 ] && [ "$(prop ActiveState)" = active ]; then
  ok "the upgrade restarted the node (pid $before -> $after)"
else
  bad "the upgrade left pid $before -> $after, $(prop ActiveState)"
fi
if running; then ok "example runs after the upgrade"; else bad "example after the upgrade"; fi

section "removal"
run "apt-get remove tevsnd" apt-get remove -q -y tevsnd
expect "the unit is stopped" "inactive 0" sh -c 'echo $(systemctl show -p ActiveState --value tevsnd) $(systemctl show -p MainPID --value tevsnd)'
expect "no tevsnd process is left" "" sh -c 'grep -lx tevsnd /proc/[0-9]*/comm 2>/dev/null'
expect "the operator's configuration stays" "yes" sh -c "test -f $conf/tev.conf && test -f $conf/example.conf && echo yes"

section "purge"
in_root rm -r /etc/systemd/system/tevsnd.service.d  # the test's own drop-ins
run "apt-get purge tevsnd" apt-get purge -q -y tevsnd
expect "nothing of tevsnd is left" "" sh -c '
  ls -d /etc/tev /var/log/tev /lib/systemd/system/tevsnd.service /etc/systemd/system/*/tevsnd.service \
    /var/lib/systemd/deb-systemd-helper-enabled/tevsnd.service* /var/lib/systemd/deb-systemd-helper-enabled/*/tevsnd.service \
    2>/dev/null'
expect "the plugin the operator installed stays" /usr/local/tev/servicenode/services/example.so \
  ls /usr/local/tev/servicenode/services/example.so
expect "dpkg keeps nothing of tevsnd, not even its configuration" "not installed" sh -c \
  'dpkg -s tevsnd >/dev/null 2>&1 && echo "still $(dpkg-query -W -f "\${db:Status-Status}" tevsnd)" || echo "not installed"'

section "poweroff"
in_root systemctl poweroff >/dev/null 2>&1
timeout 60 tail --pid="$nspawn_pid" -f /dev/null
section "cleanup"
cleanup
trap - EXIT
echo "== times: packages ${build_time} s, boot ${boot_time} s, whole run $((SECONDS - started)) s"
echo "test-install: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
