#!/usr/bin/env bash
# Both operator tools against a real standalone tevsnd with the example plugin, as an operator uses
# them: every command's printed lines and exit status (0 only when the command did what was asked),
# the remembered-endpoint file, the generic RPC commands, a follower of the node's messages that
# loses none while one-shot commands run, help and generated documents without a tev.conf. The node runs in a private mount namespace over a scratch root (tev-sandbox.sh), on a
# free port, from a working directory holding config/tev.conf.
#
# Usage: tools_e2e.sh TEVSND TEVSNCLI TEVSNCTL EXAMPLE_SO SANDBOX [TEVSNHOST]
# With TEVSNHOST the example service runs isolated, in a plugin host of its own, and every line
# must read the same (but the mode that service status shows).
set -uo pipefail

if [ "${1:-}" != "--inside" ]; then
  if [ $# -ne 5 ] && [ $# -ne 6 ]; then
    echo "usage: $0 TEVSND TEVSNCLI TEVSNCTL EXAMPLE_SO SANDBOX [TEVSNHOST]" >&2
    exit 2
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root for the private mount namespace"
    exit 0
  fi
  root=$(mktemp -d /tmp/tev-tools-e2e-XXXXXX)
  trap 'rm -rf "$root"' EXIT
  port=$(python3 "$(dirname "$0")/../../scripts/free_port.py")
  # The node's own configuration directory holds the stored service configuration and config ops.
  mkdir -p "$root/usr/local/tev/servicenode/services" "$root/etc/tev/servicenode/config" "$root/work/config" \
    "$root/scratch"
  install -m 0755 "$4" "$root/usr/local/tev/servicenode/services/example.so"
  printf 'general:\n  mode: standalone\ncli:\n  grpc: "localhost:%s"\n  session_timeout: 20\n' "$port" \
    >"$root/work/config/tev.conf"
  mode=in-process
  if [ $# -eq 6 ]; then
    printf 'isolation:\n  host: "%s"\n  services:\n    example: isolated\n' "$(realpath "$6")" >>"$root/work/config/tev.conf"
    mode=isolated
  fi
  bash "$5" "$root" bash "$(realpath "$0")" --inside "$(realpath "$1")" "$(realpath "$2")" "$(realpath "$3")" \
    "$port" "$root/scratch" "$root/work" "$mode"
  exit $?
fi

shift
tevsnd=$1 tevsncli=$2 tevsnctl=$3 port=$4 scratch=$5 work=$6 mode=$7
cd "$work"
"$tevsnd" >"$scratch/tevsnd.out" 2>&1 &
node=$!
trap 'kill -TERM $node 2>/dev/null; wait $node 2>/dev/null' EXIT
# Until the node listens, however long a busy machine takes; a node that ended fails the test.
until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
  if ! kill -0 $node 2>/dev/null; then
    echo "tevsnd ended before it listened:"
    cat "$scratch/tevsnd.out"
    exit 1
  fi
  sleep 0.1
done

export TEVSNCTL_ENDPOINT_FILE=$scratch/run/tev/tevsnctl.endpoint
export TEVSNCTL_CONFIG_FILE=$scratch/missing.conf
unset TEVSNCTL_ENDPOINT

passed=0
failed=0
# run CMD...: $status, $out and $err of one invocation (output without its final newline).
run() {
  "$@" >"$scratch/out" 2>"$scratch/err"
  status=$?
  out=$(cat "$scratch/out")
  err=$(cat "$scratch/err")
}
check() {  # check WHAT ACTUAL EXPECTED
  if [ "$2" == "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL: %s\n--- expected\n%s\n--- actual\n%s\n' "$1" "$3" "$2"
  fi
}
check_prefix() {  # check_prefix WHAT ACTUAL PREFIX
  check "$1" "${2:0:${#3}}" "$3"
}

# ---- tevsncli -----------------------------------------------------------------------------------
run "$tevsncli" service list
check "cli list" "$status:$out" "0:Service: example              Version: v1.0.0"
run "$tevsncli" service start --name example --conf-content 'greeting: hello'
check "cli start" "$status:$out" "0:start service [example] successfully"
run "$tevsncli" service start -n example -c 'greeting: again'
check_prefix "cli start twice" "$status:$out" "1:fail to start service [example]: "
run "$tevsncli" service start -n example -c x -i y
check "cli start with both sources" "$status:$out" "1:--conf-path and --conf-content are mutually exclusive"
run "$tevsncli" service applyOps --name example --cmd say --params 'hello there'
check "cli applyOps" "$status:$out" "0:apply operation [say] to service [example] successfully, response: [hello there]"
run "$tevsncli" service applyOps -n example --cmd bogus
check_prefix "cli applyOps unknown" "$status:$out" "1:apply operation [bogus] to service [example] returned error: "
run "$tevsncli" service addConfigOps -n example -p 'modes=fast,safe' --param level=debug
check_prefix "cli addConfigOps" "$status:$out" "0:add config ops to service [example] successfully, response: ["
run "$tevsncli" service updateConfigOp -n example --old-param level=debug --new-param level=info
check_prefix "cli updateConfigOp" "$status:$out" "0:update config op on service [example] successfully, response: ["
run "$tevsncli" service deleteConfigOps -n example -p 'modes=fast,safe'
check_prefix "cli deleteConfigOps" "$status:$out" "0:delete config ops from service [example] successfully, response: ["
run "$tevsncli" service list --bogus
check "cli unknown flag" "$status:$out" "1:unknown flag: --bogus"
run "$tevsncli" --version
check "cli version" "$status:$out" "0:tevsncli version v26.9.143"

# ---- tevsnctl service commands ------------------------------------------------------------------
run "$tevsnctl" --endpoint ":$port" service list
check "ctl list" "$status:$out" "0:example                        v1.0.0"
check "endpoint file" "$(cat "$TEVSNCTL_ENDPOINT_FILE")" "127.0.0.1:$port"
check "endpoint file ends with a newline" "$(tail -c 1 "$TEVSNCTL_ENDPOINT_FILE" | od -An -c | tr -d ' ')" '\n'
check "endpoint file mode" "$(stat -c %a "$TEVSNCTL_ENDPOINT_FILE")" "600"
check "endpoint dir mode" "$(stat -c %a "$(dirname "$TEVSNCTL_ENDPOINT_FILE")")" "700"

run "$tevsnctl" service op example --command say --params hi
check "ctl op status" "$status" "0"
check "ctl op response" "$(grep -c '"service_response": "hi"' <<<"$out")" "1"
check "ctl op request id" "$(grep -Ec '^  "request_id": "[0-9a-f-]{36}",$' <<<"$out")" "1"
run "$tevsnctl" service stop example
check "ctl stop" "$status:$out" '0:{
  "service_name": "example",
  "state": "2"
}'
run "$tevsnctl" service start example --config 'greeting: from ctl'
check "ctl start" "$status:$out" '0:{
  "service_name": "example",
  "state": "4"
}'
run "$tevsnctl" service restart example --config 'greeting: restarted'
check "ctl restart" "$status:$out" '0:{
  "service_name": "example",
  "state": "4"
}'
run "$tevsnctl" service start example --config 'greeting: twice'
check_prefix "ctl start twice" "$status:$out" '1:{
  "service_name": "example",
  "state": "4",
  "err": "'
run "$tevsnctl" service start nosuch --config x
check_prefix "ctl start unknown service" "$status:$out" '1:{
  "service_name": "nosuch",
  "state": "5",
  "err": "'
run "$tevsnctl" service configop add example --param 'retries=3'
check "ctl configop add" "$status:$(grep -c '"request_id"' <<<"$out")" "0:1"
run "$tevsnctl" service configop add example
check "ctl configop add without param" "$status:$err" "1:error: at least one --param is required"
run "$tevsnctl" service configop update example --old-param 'retries=3'
check "ctl configop update half" "$status:$err" "1:error: --old-param and --new-param are required"
run "$tevsnctl" service start
check "ctl start without service" "$status:$err" "1:error: accepts 1 arg(s), received 0"
run "$tevsnctl" service start example
check "ctl start without config" "$status:$err" "1:error: one of --config-file or --config is required"
run "$tevsnctl" --timeout 1s service messages
check "ctl messages deadline" "$status:$err" \
  "1:error: rpc error: code = DeadlineExceeded desc = context deadline exceeded"
saved=$(cat "$TEVSNCTL_ENDPOINT_FILE")
run "$tevsnctl" --endpoint 127.0.0.1:1 service list
check_prefix "ctl unreachable" "$status:$err" "1:error: rpc error: code = Unavailable desc = "
check "failed command keeps the endpoint" "$(cat "$TEVSNCTL_ENDPOINT_FILE")" "$saved"

# ---- exit statuses, one case per line: WHAT|EXPECTED STATUS|ARGS (tevsncli or tevsnctl first) ---
# (the printed texts are checked above and below; here that a failure is never status 0)
while IFS='|' read -r what want tool args; do
  [ -z "$what" ] && continue
  bin=$tevsncli
  [ "$tool" = ctl ] && bin=$tevsnctl
  # shellcheck disable=SC2086
  run "$bin" $args
  check "status: $what" "$status" "$want"
done <<'CASES'
cli unknown service|1|cli|service stop --name exampel
cli missing conf flags|1|cli|service start --name example
cli missing name|1|cli|service stop
cli applyOps without cmd|1|cli|service applyOps --name example
cli config ops of an unknown service|1|cli|service addConfigOps --name exampel --param a
cli update without both params|1|cli|service updateConfigOp --name example --old-param a
cli unreadable conf file|1|cli|service start --name example --conf-path /nonexistent
cli parser error|1|cli|service bogus
cli list|0|cli|service list
ctl unknown service|1|ctl|service stop exampel
ctl op with a service error|1|ctl|service op example --command bogus
ctl configop of an unknown service|1|ctl|service configop delete exampel --param a
ctl status found|0|ctl|service status example
ctl status unknown|1|ctl|service status exampel
ctl list json|0|ctl|service list -o json
ctl bad output format|1|ctl|service list -o xml
CASES

# ---- service status and the output formats ------------------------------------------------------
run "$tevsnctl" service status example
check "ctl status" "$status:$out" "0:name:    example
state:   Running (4)
version: v1.0.0
loaded:  yes
mode:    $mode"
run "$tevsnctl" service status exampel -o json
check "ctl status json unknown" "$status:$out" '1:{
  "name": "exampel",
  "state": 0,
  "state_name": "NotLoaded",
  "version": "",
  "loaded": false
}'
run "$tevsnctl" service list -o table
check "ctl list table" "$status:$out" "0:NAME      STATE     VERSION
example   Running   v1.0.0"
run "$tevsnctl" service list -o yaml
check "ctl list yaml" "$status:$out" '0:- name: "example"
  state: 4
  state_name: Running
  version: "v1.0.0"'

# ---- a follower loses no message while one-shot commands run ------------------------------------
messages=10
"$tevsnctl" --timeout 120s service messages --count "$messages" >"$scratch/follower.out" 2>"$scratch/follower.err" &
follower=$!
# Five at a time (the node serves 16 streams per peer at once; the follower is one of them).
oneshots=0
oneshot_failures=0
for i in $(seq 1 "$messages"); do
  pids=()
  "$tevsnctl" service op example --command tell --params "note $i" >/dev/null 2>&1 &
  pids+=($!)
  # Four more one-shot commands of both tools per message: fifty in all.
  "$tevsnctl" service list >/dev/null 2>&1 &
  pids+=($!)
  "$tevsncli" service list >/dev/null 2>&1 &
  pids+=($!)
  "$tevsncli" service applyOps --name example --cmd say --params "x $i" >/dev/null 2>&1 &
  pids+=($!)
  "$tevsnctl" service status example >/dev/null 2>&1 &
  pids+=($!)
  for pid in "${pids[@]}"; do
    oneshots=$((oneshots + 1))
    wait "$pid" || oneshot_failures=$((oneshot_failures + 1))
  done
done
check "one-shot commands beside the follower" "$oneshots:$oneshot_failures" "50:0"
wait "$follower"
check "follower status after --count" "$?" "0"
check "follower received every message" "$(grep -c '"message": "note [0-9]*"' "$scratch/follower.out")" "$messages"
check "follower received each one once" \
  "$(grep -o '"message": "note [0-9]*"' "$scratch/follower.out" | sort -u | wc -l)" "$messages"

# ---- tevsnctl service messages ends with 0 on SIGINT and SIGTERM --------------------------------
for sig in INT TERM; do
  "$tevsnctl" --timeout 120s service messages >"$scratch/follow.$sig" 2>&1 &
  follower=$!
  run "$tevsnctl" service op example --command tell --params "before $sig"
  # The follower is subscribed once it has printed the message.
  for _ in $(seq 1 600); do
    grep -q "before $sig" "$scratch/follow.$sig" && break
    sleep 0.1
  done
  kill -"$sig" "$follower"
  wait "$follower"
  check "messages ended by SIG$sig" "$?:$(grep -c "before $sig" "$scratch/follow.$sig")" "0:1"
done

# ---- help, version and documents without a tev.conf ---------------------------------------------
mkdir -p "$scratch/empty"
cd "$scratch/empty"
for args in "--help" "--version" "service start --help" "completion bash" "completion zsh"; do
  # shellcheck disable=SC2086
  run "$tevsncli" $args
  check "cli $args without tev.conf" "$status:$err:$([ -n "$out" ] && echo printed)" "0::printed"
done
run "$tevsncli" service list
check_prefix "cli list without tev.conf" "$status:$err" "2:fatal error config file: "
cd "$work"
run "$tevsncli" --help
check "cli help lists exit statuses" "$(grep -c '^  [012]   ' <<<"$out")" "3"
run "$tevsnctl" --help
check "ctl help lists exit statuses" "$(grep -c '^  [01]   ' <<<"$out")" "2"
completion=$("$tevsnctl" completion bash)
offers=$(bash -c "$completion"'
COMP_WORDS=(tevsnctl service st); COMP_CWORD=2; _tevsnctl; echo "${COMPREPLY[*]}"')
check "ctl bash completion" "$offers" "start status stop"

# ---- tevsnctl rpc -------------------------------------------------------------------------------
run "$tevsnctl" rpc list
check "rpc list" "$status:$out" "0:Stream	bidi-stream	tev_local.MessageFromMaster -> tev_local.MessageFromSlave"
run "$tevsnctl" rpc describe STREAM
check "rpc describe" "$status:$out" '0:method: /tev_local.ServiceNode/Stream
input:  tev_local.MessageFromMaster
output: tev_local.MessageFromSlave
stream: client=true server=true
json_template:
{
  "service_name": "",
  "id": "",
  "tev_command": "",
  "service_command": "",
  "service_params": "",
  "config_ops": []
}'
run "$tevsnctl" rpc call Stream --endpoint 127.0.0.1:1
check "rpc call Stream" "$status:$err" "1:error: Stream uses client streaming, which this CLI does not support yet"
run "$tevsnctl" rpc describe Nope
check "rpc describe unknown" "$status:$err" '1:error: method "Nope" not found on tev_local.ServiceNode'

# ---- back to tevsncli ---------------------------------------------------------------------------
run "$tevsncli" service stop --name example
check "cli stop" "$status:$out" "0:stop service [example] successfully"
run "$tevsncli" service stop --name example
check_prefix "cli stop twice" "$status:$out" "1:fail to stop service [example]: "

echo "tools e2e: $passed passed, $failed failed"
if [ "$failed" -ne 0 ]; then
  echo "--- tevsnd output"
  tail -n 40 "$scratch/tevsnd.out"
  exit 1
fi
