# The in-memory MongoDB-wire server (npm @push.rocks/smartmongo), sourced by scripts/test-servers.sh.
# It speaks enough of the protocol for CRUD, indexes, aggregation and GridFS, but enforces no unique
# index, no TTL expiry and no authentication, and makes plain collections of time-series ones:
# tests of those run against a real server named by TEV_TEST_MONGODB_URL.
TEV_MONGOWIRE_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Installs the locked packages once, and again whenever the lock file changes.
_tev_mongowire_install() {
  local stamp=$TEV_MONGOWIRE_SRC/node_modules/.tev-lock
  if [ -f "$stamp" ] && cmp -s "$stamp" "$TEV_MONGOWIRE_SRC/package-lock.json"; then
    return 0
  fi
  (cd "$TEV_MONGOWIRE_SRC" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >&2) || return 1
  cp "$TEV_MONGOWIRE_SRC/package-lock.json" "$stamp"
}

# start_mongowire DIR: starts the server on a free loopback port, waits for its ready line and
# exports TEV_TEST_MONGO_WIRE_URL.
start_mongowire() {
  local dir=$1
  mkdir -p "$dir"
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "mongowire: node and npm are needed (scripts/install-deps.sh installs them)" >&2
    return 1
  fi
  _tev_mongowire_install || { echo "mongowire: npm ci failed" >&2; return 1; }
  tev_start_server mongowire "$dir"
}

# One try on a port of its own: the ready line comes only from a server that listens on it.
start_attempt_mongowire() {
  local dir=$1 port
  port=$(tev_free_port)
  node "$TEV_MONGOWIRE_SRC/start.mjs" "$port" >"$dir/server.log" 2>&1 &
  echo $! >"$dir/pid"
  if ! tev_wait_own "$dir" 60 grep -q "mongo-wire ready" "$dir/server.log"; then
    cat "$dir/server.log" >&2
    return 1
  fi
  export TEV_TEST_MONGO_WIRE_URL="mongodb://127.0.0.1:$port/?directConnection=true"
}

stop_mongowire() {
  local dir=$1
  [ -f "$dir/pid" ] || return 0
  kill "$(cat "$dir/pid")" 2>/dev/null || true
  unset TEV_TEST_MONGO_WIRE_URL
}
