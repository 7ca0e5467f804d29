#!/usr/bin/env bash
# InfluxDB 1.x for the integration tests, sourced by scripts/test-servers.sh. Every port it opens
# is a free loopback port and every directory lies under DIR, so runs never meet each other or
# a system instance.

# start_influxdb DIR: starts influxd and exports TEV_TEST_INFLUXDB1_URL once it answers /ping.
start_influxdb() {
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
  if ! tev_wait_http "http://127.0.0.1:$http_port/ping" 60; then
    tail -20 "$dir/influxd.log" >&2
    return 1
  fi
  export TEV_TEST_INFLUXDB1_URL="http://127.0.0.1:$http_port"
}

# stop_influxdb DIR: stops the server started in DIR.
stop_influxdb() {
  tev_stop_pid "$1"
  unset TEV_TEST_INFLUXDB1_URL
}
