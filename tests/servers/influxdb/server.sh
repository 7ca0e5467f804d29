#!/usr/bin/env bash
# InfluxDB 1.x for the integration tests, sourced by scripts/test-servers.sh. Every port it opens
# is a free loopback port and every directory lies under DIR, so runs never meet each other or
# a system instance.

# start_influxdb DIR: starts influxd and exports TEV_TEST_INFLUXDB1_URL once it answers.
start_influxdb() {
  tev_start_server influxdb "$1"
}

# One try on ports of its own: ready once the server answering is the one of this configuration.
start_attempt_influxdb() {
  local dir=$1 http_port rpc_port
  mkdir -p "$dir"
  http_port=$(tev_free_port)
  rpc_port=$(tev_free_port)
  cat >"$dir/influxdb.conf" <<CONF
reporting-disabled = true
bind-address = "127.0.0.1:$rpc_port"
[meta]
  dir = "$dir/meta"
[data]
  dir = "$dir/data"
  wal-dir = "$dir/wal"
  query-log-enabled = false
[http]
  enabled = true
  bind-address = "127.0.0.1:$http_port"
  auth-enabled = false
  log-enabled = false
[monitor]
  store-enabled = false
[continuous_queries]
  enabled = false
[[graphite]]
  enabled = false
[[collectd]]
  enabled = false
[[opentsdb]]
  enabled = false
[[udp]]
  enabled = false
CONF
  influxd -config "$dir/influxdb.conf" >"$dir/influxd.log" 2>&1 &
  echo $! >"$dir/pid"
  if ! tev_wait_own "$dir" 60 _tev_influxdb_is "$http_port" "$dir/influxdb.conf"; then
    tail -20 "$dir/influxd.log" >&2
    return 1
  fi
  export TEV_TEST_INFLUXDB1_URL="http://127.0.0.1:$http_port"
}

# _tev_influxdb_is PORT CONF: the server on PORT runs with the configuration file CONF.
_tev_influxdb_is() {
  curl -sf "http://127.0.0.1:$1/debug/vars" 2>/dev/null | grep -qF "\"$2\""
}

# stop_influxdb DIR: stops the server started in DIR.
stop_influxdb() {
  tev_stop_pid "$1"
  unset TEV_TEST_INFLUXDB1_URL
}
