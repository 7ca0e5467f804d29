#!/usr/bin/env bash
# Inside the sandbox: start tevsnd (it finds /etc/tev/servicenode/config/tev.conf), wait until its local
# stream answers, run the operator session, then stop the node with SIGTERM as systemd would.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$TEVSND" &
node=$!
trap 'kill -TERM $node 2>/dev/null || true; wait $node || true' EXIT

address=$(sed -n 's/^[[:space:]]*grpc:[[:space:]]*"\{0,1\}\([^"#[:space:]]*\).*/\1/p' /etc/tev/servicenode/config/tev.conf | head -1)
address=${address:-localhost:52767}
for _ in $(seq 1 100); do
  if (exec 3<>"/dev/tcp/${address%:*}/${address##*:}") 2>/dev/null; then break; fi
  sleep 0.1
done

if [ -f "$repo/scripts/demo-session.sh" ]; then
  bash "$repo/scripts/demo-session.sh" "$address" "$TEVSNCLI" "$TEVSNCTL"
else
  echo "tevsnd is running in standalone mode on $address; press Ctrl-C to stop it."
  wait $node
fi
