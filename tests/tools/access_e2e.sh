#!/usr/bin/env bash
# Who may drive a root tevsnd over its local stream, checked with the real binaries: root and a
# member of cli.allowed_group are served, other local users are refused (TCP on loopback, TCP on a
# local address that is not loopback, a Unix socket); a peer on another host (a second network
# namespace behind a veth pair) is not checked; and a node whose descriptors ran out accepts again
# once they are free. Runs in a private network namespace (fixed port, no clash with the machine)
# and the private mount namespace of tev-sandbox.sh (users and groups added to its /etc only).
#
# Usage: access_e2e.sh TEVSND TEVSNCTL TEVSNCLI EXAMPLE_SO SANDBOX
set -uo pipefail

if [ "${1:-}" != "--inside" ]; then
  if [ $# -ne 5 ]; then
    echo "usage: $0 TEVSND TEVSNCTL TEVSNCLI EXAMPLE_SO SANDBOX" >&2
    exit 2
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root for the private namespaces"
    exit 0
  fi
  if ! unshare --net true 2>/dev/null; then
    echo "SKIP: no network namespaces here"
    exit 0
  fi
  root=$(mktemp -d /tmp/tev-access-e2e-XXXXXX)
  chmod 0755 "$root"
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root/usr/local/tev/servicenode/services" "$root/scratch" "$root/work/config"
  install -m 0755 "$4" "$root/usr/local/tev/servicenode/services/example.so"
  unshare --net bash "$5" "$root" bash "$(realpath "$0")" --inside "$(realpath "$1")" "$(realpath "$2")" \
    "$(realpath "$3")" "$root/scratch" "$root/work"
  exit $?
fi

shift
tevsnd=$1 tevsnctl=$2 tevsncli=$3 scratch=$4 work=$5
port=52767
ip link set lo up

# A member of the allowed group and an outsider, in the sandbox's /etc only.
echo "tevops:x:4242:" >>/etc/group
echo "tevop:x:4243:4242::/nonexistent:/usr/sbin/nologin" >>/etc/passwd
as_root() { "$@"; }
as_member() { setpriv --reuid=4243 --regid=4242 --init-groups "$@"; }
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
# nobody holding the group's gid as a supplementary group, but not a member in the user database:
# it may open the Unix socket (mode 0660), the node still refuses it.
as_nobody_with_gid() { setpriv --reuid=65534 --regid=65534 --groups=4242 "$@"; }

# Every user remembers endpoints in a file of its own.
mkdir -p "$scratch/ep" && chmod 1777 "$scratch/ep"
export TEVSNCTL_CONFIG_FILE=$scratch/missing.conf
unset TEVSNCTL_ENDPOINT

passed=0
failed=0
run() {  # run USER ENDPOINT ARGS...: $status, $out, $err of one tevsnctl invocation
  local who=$1 endpoint=$2
  shift 2
  TEVSNCTL_ENDPOINT_FILE=$scratch/ep/$who.endpoint "as_$who" "$tevsnctl" --endpoint "$endpoint" --timeout "${timeout:-20s}" "$@" \
    >"$scratch/out" 2>"$scratch/err"
  status=$?
  out=$(cat "$scratch/out")
  err=$(cat "$scratch/err")
}
check() {  # check WHAT ACTUAL EXPECTED
  if [ "$2" == "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $1: got [$2], want [$3]"
  fi
}
contains() {  # contains WHAT TEXT PART
  if [[ "$2" == *"$3"* ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $1: [$2] does not contain [$3]"
  fi
}
served() {  # served WHAT USER ENDPOINT
  run "$2" "$3" service list
  check "$1: status" "$status" 0
  contains "$1: output" "$out" "example"
}
refused() {  # refused WHAT USER ENDPOINT UID
  run "$2" "$3" service list
  check "$1: status" "$status" 1
  contains "$1: error" "$err" "peer uid $4 is not allowed on the local stream"
}
wait_for() {  # wait_for FILE TEXT: at most 60 s
  for _ in $(seq 1 600); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
node=
start_node() {  # start_node CLI_YAML [PRLIMIT ARGS...]
  local cli=$1
  shift
  printf 'general:\n  mode: standalone\ncli:\n%b\n' "$cli" >"$work/config/tev.conf"
  (cd "$work" && exec "$@" "$tevsnd" >"$scratch/tevsnd.out" 2>"$scratch/tevsnd.err") &
  node=$!
  if ! wait_for "$scratch/tevsnd.out" "local server start"; then
    echo "FAIL: the node did not start"; cat "$scratch/tevsnd.out" "$scratch/tevsnd.err"; exit 1
  fi
}
stop_node() {
  kill -TERM "$node" 2>/dev/null
  wait "$node" 2>/dev/null
  node=
}
trap 'if [ -n "$node" ]; then kill -KILL $node 2>/dev/null; fi; if [ -n "${far:-}" ]; then kill -KILL $far 2>/dev/null; fi' EXIT

# ---- TCP on every address, with an allowed group ----------------------------------------------
# A second network namespace stands for another host: veth pair 10.231.0.1 (here) - 10.231.0.2.
ip link add tev-near type veth peer name tev-far
unshare --net sleep 600 &
far=$!
for _ in $(seq 1 100); do [ "$(readlink /proc/$far/ns/net)" != "$(readlink /proc/$$/ns/net)" ] && break; sleep 0.05; done
ip link set tev-far netns "$far"
ip addr add 10.231.0.1/24 dev tev-near
ip link set tev-near up
nsenter --net=/proc/$far/ns/net sh -c 'ip link set lo up; ip addr add 10.231.0.2/24 dev tev-far; ip link set tev-far up'
as_far() { nsenter --net=/proc/$far/ns/net "$@"; }
as_far_nobody() { nsenter --net=/proc/$far/ns/net setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

start_node "  grpc: \":$port\"\n  allowed_group: tevops"
served "root on loopback" root "127.0.0.1:$port"
served "group member on loopback" member "127.0.0.1:$port"
refused "nobody on loopback" nobody "127.0.0.1:$port" 65534
refusals=4
if ip -6 addr show dev lo | grep -q '::1'; then
  refused "nobody on IPv6 loopback" nobody "[::1]:$port" 65534
  refusals=5
fi
# This host's own address is not loopback, but the peer is still a local user.
refused "nobody on a local non-loopback address" nobody "10.231.0.1:$port" 65534
served "root on a local non-loopback address" root "10.231.0.1:$port"
# From the other host, even its nobody: the network is the protection there.
served "a peer on another host" far_nobody "10.231.0.1:$port"
run nobody "127.0.0.1:$port" service list
run nobody "127.0.0.1:$port" service list
# A service name that would write a line of its own into the node's logs.
forged=$'x\n[ERROR][2027-01-01T00:00:00Z]: forged line'
run root "127.0.0.1:$port" service restart "$forged" --config c
run root "127.0.0.1:$port" service start example --config c
run root "127.0.0.1:$port" service op example --command "$forged"
stop_node
logs=$(cat "$scratch/tevsnd.out" "$scratch/tevsnd.err" /var/log/tev/servicenode/* 2>/dev/null)
check "no forged line in the logs" "$(grep -c '^\[ERROR\]\[2027-01-01T00:00:00Z\]: forged line' <<<"$logs")" 0
contains "the name is logged escaped" "$logs" 'x\n[ERROR][2027-01-01T00:00:00Z]: forged line'
alog=$(cat /var/log/tev/servicenode/*api* 2>/dev/null)
rlog=$(cat "$scratch/tevsnd.out" "$scratch/tevsnd.err" /var/log/tev/servicenode/*runtime* 2>/dev/null)
contains "refusal on the runtime log" "$rlog" "standalone server: connection from uid 65534 (127.0.0.1:"
contains "refusal on the API log" "$alog" "[nodeCli] /tev_local.ServiceNode/Stream from uid 65534 (127.0.0.1:"
contains "the API log names a local peer" "$alog" "[nodeCli] /tev_local.ServiceNode/Stream from uid 0 (127.0.0.1:"
contains "the API log names a remote peer" "$alog" "[nodeCli] /tev_local.ServiceNode/Stream from 10.231.0.2:"
# Each connection's refusal is logged once: one tevsnctl run is one connection.
check "one warning per refused connection" \
  "$(grep -c 'standalone server: connection from uid 65534' "$scratch/tevsnd.err")" "$refusals"

# ---- Unix socket ---------------------------------------------------------------------------------
sock=/run/tev/tevsnd.sock
rm -rf /run/tev  # the node makes the socket's directory
start_node "  grpc: unix:$sock\n  allowed_group: tevops"
check "socket mode and group" "$(stat -c '%A %G' "$sock")" "srw-rw---- tevops"
served "root on the Unix socket" root "unix:$sock"
served "group member on the Unix socket" member "unix:$sock"
refused "nobody that can open the Unix socket" nobody_with_gid "unix:$sock" 65534
run nobody "unix:$sock" service list
check "nobody without the group cannot even connect" "$status" 1
# tevsncli dials the same form, from cli.grpc of its tev.conf.
(cd "$work" && "$tevsncli" service list >"$scratch/out" 2>"$scratch/err")
check "tevsncli on the Unix socket: status" "$?" 0
contains "tevsncli on the Unix socket: output" "$(cat "$scratch/out")" "example"
stop_node
check "the socket file is removed at stop" "$(test -e "$sock" && echo present || echo absent)" "absent"

# ---- Out of descriptors, then served again ---------------------------------------------------------
start_node "  grpc: \"127.0.0.1:$port\"" prlimit --nofile=128:128
python3 - "$port" <<'EOF' &
import socket, sys, time
held = []
for _ in range(400):
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", int(sys.argv[1])))
    held.append(s)
time.sleep(600)
EOF
hog=$!
if wait_for "$scratch/tevsnd.err" "cannot accept connections: too many open files"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1)); echo "FAIL: the node never ran out of descriptors"
fi
kill -KILL "$hog"; wait "$hog" 2>/dev/null
# The node keeps retrying; once the hog's connections are gone it serves again.
ok=1
for _ in $(seq 1 24); do
  timeout=5s run root "127.0.0.1:$port" service list
  if [ "$status" -eq 0 ]; then ok=0; break; fi
  sleep 0.5
done
check "served again once descriptors are free" "$ok" 0
contains "accepting again is logged" "$(cat "$scratch/tevsnd.out" /var/log/tev/servicenode/*runtime* 2>/dev/null)" \
  "standalone server: accepting connections again"
stop_node

echo "passed: $passed, failed: $failed"
[ "$failed" -eq 0 ]
