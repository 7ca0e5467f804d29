#!/usr/bin/env bash
# An operator session against a running standalone node that has the example plugin loaded:
# start it with a configuration, run an operation, add, update and delete config ops, follow its
# service messages (and check the message sent was printed), call the generic RPC commands, restart
# and finally stop it; half of it through tevsncli, half through tevsnctl. Every command is echoed
# with its output and exit status.
#
# Usage: demo-session.sh ADDRESS TEVSNCLI TEVSNCTL
#   ADDRESS   the node's local stream address (cli.grpc), e.g. localhost:52767
# tevsncli reads its address from ./config/tev.conf, so it runs from a scratch directory holding one
# that names ADDRESS. tevsnctl remembers the endpoint in TEVSNCTL_ENDPOINT_FILE (a scratch file
# unless set).
set -uo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 ADDRESS TEVSNCLI TEVSNCTL" >&2
  exit 2
fi
address=$1
tevsncli=$(realpath "$2")
tevsnctl=$(realpath "$3")
service=${DEMO_SERVICE:-example}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/config"
printf 'general:\n  mode: standalone\ncli:\n  grpc: "%s"\n' "$address" >"$scratch/config/tev.conf"
export TEVSNCTL_ENDPOINT_FILE=${TEVSNCTL_ENDPOINT_FILE:-$scratch/run/tevsnctl.endpoint}
unset TEVSNCTL_ENDPOINT

failures=0
# step EXPECTED_STATUS COMMAND...: echo the command, run it, show its output and status.
step() {
  local expected=$1
  shift
  printf '\n$ %s' "$(basename "$1")"
  printf ' %q' "${@:2}"
  printf '\n'
  (cd "$scratch" && "$@" 2>&1) | tee "$scratch/last.out"
  local status=${PIPESTATUS[0]}
  if [ "$status" -ne "$expected" ]; then
    echo "(exit status $status, expected $expected)"
    failures=$((failures + 1))
  elif [ "$status" -ne 0 ]; then
    echo "(exit status $status, as expected)"
  fi
}

echo "== tevsncli: services of the node at $address"
step 0 "$tevsncli" service list
step 0 "$tevsncli" service start --name "$service" --conf-content 'greeting: hello'
step 0 "$tevsncli" service applyOps --name "$service" --cmd say --params 'hello from tevsncli'
step 0 "$tevsncli" service addConfigOps --name "$service" --param 'level=debug' --param 'modes=fast,safe'
step 0 "$tevsncli" service updateConfigOp --name "$service" --old-param 'level=debug' --new-param 'level=info'
step 0 "$tevsncli" service deleteConfigOps --name "$service" --param 'modes=fast,safe'

echo
echo "== tevsnctl: the same node, answers as protojson"
step 0 "$tevsnctl" --endpoint "$address" service list
echo "remembered endpoint: $(cat "$TEVSNCTL_ENDPOINT_FILE")"
step 0 "$tevsnctl" service op "$service" --command say --params 'hello from tevsnctl'
step 0 "$tevsnctl" service configop add "$service" --param 'retries=3'
step 0 "$tevsnctl" service configop update "$service" --old-param 'retries=3' --new-param 'retries=5'
step 0 "$tevsnctl" service configop delete "$service" --param 'retries=5'
step 0 "$tevsnctl" service restart "$service" --config 'greeting: hello again'
echo
echo "The example service sends a message on \"tell\"; the node keeps it until someone follows its messages"
echo "(one-shot commands never take them), so following them prints it; --count 1 ends the follower:"
step 0 "$tevsnctl" service op "$service" --command tell --params 'hello operator'
step 0 "$tevsnctl" --timeout 20s service messages --count 1
if ! grep -q '"message": "hello operator"' "$scratch/last.out"; then
  echo "(the follower did not print the message)"
  failures=$((failures + 1))
fi
step 0 "$tevsnctl" service status "$service"
step 0 "$tevsnctl" rpc list
step 0 "$tevsnctl" rpc describe stream
step 1 "$tevsnctl" rpc call Stream

echo
echo "== stop"
step 0 "$tevsnctl" service stop "$service"
step 0 "$tevsncli" service start --name "$service" --conf-content 'greeting: once more'
step 0 "$tevsncli" service stop --name "$service"

echo
if [ "$failures" -ne 0 ]; then
  echo "demo session: $failures step(s) did not end as expected"
  exit 1
fi
echo "demo session: every step ended as expected"
