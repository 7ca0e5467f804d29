#!/usr/bin/env bash
# Inside the sandbox: the same node in cluster mode. The test controller (tev-test-controller)
# serves tev.Controller over mutual TLS with test certificates made for this run; tevsnd registers
# with it and is driven through it: start the example service, an operation, config ops, a service
# message, then UNREGISTER, which stops the node as SIGINT would. Every call the controller
# receives is printed.
#
# Usage: cluster-session.sh   (TEVSND and TEV_TEST_CONTROLLER name the programs;
#                              CONTROLLER_ADDRESS defaults to 127.0.0.1:12762)
set -euo pipefail
address=${CONTROLLER_ADDRESS:-127.0.0.1:12762}
conf=/etc/tev/servicenode/config/tev.conf
certs=/etc/tev/servicenode/cert

# Test-only keys, made now and kept in this run's root only.
pki=$(mktemp -d)
trap 'rm -rf "$pki"' EXIT
"$TEV_TEST_CONTROLLER" make-certs "$pki"
mkdir -p "$certs"
install -m 0644 "$pki/ca.crt" "$certs/controller-ca.crt"
install -m 0644 "$pki/node.pem" "$certs/node.pem"
install -m 0600 "$pki/node.key" "$certs/node.key"
cat >"$conf" <<CONF
general:
  mode: cluster
  node_name: demo-edge
controller:
  address: $address
  retry_interval: 1
CONF

# What the controller does once the node has registered; it prints what it receives meanwhile.
script() {
  cat <<'STEPS'
wait-registration 30
push {"tevCommand":"START","serviceName":"example","serviceParams":"greeting: hello"}
wait-state example 4 30
push {"id":"op-1","tevCommand":"OPERATIONS","serviceName":"example","serviceCommand":"say","serviceParams":"hello from the controller"}
wait-reply op-1 30
push {"id":"ops-1","tevCommand":"ADD_OPS","serviceName":"example","configOps":[{"id":"c1","param":"limit=5"}]}
wait-reply ops-1 30
push {"id":"ops-2","tevCommand":"UPDATE_OP","serviceName":"example","configOps":[{"id":"c1","param":"limit=7"}]}
wait-reply ops-2 30
push {"id":"tell-1","tevCommand":"OPERATIONS","serviceName":"example","serviceCommand":"tell","serviceParams":"a service message"}
wait-message 30
wait-reply tell-1 30
push {"tevCommand":"STOP","serviceName":"example"}
wait-state example 2 30
push {"tevCommand":"UNREGISTER"}
sleep 2
STEPS
}

script | "$TEV_TEST_CONTROLLER" serve "$address" "$pki" &
controller=$!
"$TEVSND" >/dev/null &
node=$!
status=0
wait $controller || status=$?
# UNREGISTER has stopped the node; give it the time an orderly shutdown takes.
for _ in $(seq 1 100); do kill -0 $node 2>/dev/null || break; sleep 0.1; done
if kill -0 $node 2>/dev/null; then
  echo "tevsnd still running after UNREGISTER" >&2
  kill -TERM $node
  status=1
fi
wait $node || status=$?
echo "cluster session finished with status $status (stored configuration: $(cat /etc/tev/servicenode/config/example.conf 2>/dev/null))"
exit $status
