#!/usr/bin/env bash
# Prometheus for the integration tests, sourced by scripts/test-servers.sh: remote write and the
# admin API (series deletion) enabled, listening on a free loopback port, data under DIR.

# start_prometheus DIR: starts prometheus and exports TEV_TEST_PROMETHEUS_URL once it is ready, and
# TEV_TEST_PROMETHEUS_TARGETS: a directory where a test drops a file-discovery JSON file naming an
# endpoint for the server to scrape every second.
start_prometheus() {
  tev_start_server prometheus "$1" || return 1
  export TEV_TEST_PROMETHEUS_TARGETS="$1/targets"
}

# One try on a port of its own: ready once the server answering is the one of this data directory
# and its storage is open (/-/ready answers 503 until then).
start_attempt_prometheus() {
  local dir=$1 port
  mkdir -p "$dir/data" "$dir/targets"
  port=$(tev_free_port)
  # Scrape targets come only from the tests' discovery files. Samples a little in the past are
  # accepted out of order.
  cat >"$dir/prometheus.yml" <<CONF
global:
  scrape_interval: 1h
scrape_configs:
  - job_name: tev-test
    scrape_interval: 1s
    scrape_timeout: 1s
    file_sd_configs:
      - files: ["$dir/targets/*.json"]
        refresh_interval: 1s
storage:
  tsdb:
    out_of_order_time_window: 1d
CONF
  prometheus --config.file="$dir/prometheus.yml" --storage.tsdb.path="$dir/data" \
    --web.listen-address="127.0.0.1:$port" --web.enable-remote-write-receiver --web.enable-admin-api \
    >"$dir/prometheus.log" 2>&1 &
  echo $! >"$dir/pid"
  if ! tev_wait_own "$dir" 60 _tev_prometheus_is "$port" "$dir/data"; then
    tail -20 "$dir/prometheus.log" >&2
    return 1
  fi
  export TEV_TEST_PROMETHEUS_URL="http://127.0.0.1:$port"
}

# _tev_prometheus_is PORT DATA: the server on PORT keeps its data in DATA and is ready.
_tev_prometheus_is() {
  curl -sf "http://127.0.0.1:$1/api/v1/status/flags" 2>/dev/null | grep -qF "\"storage.tsdb.path\":\"$2\"" &&
    curl -sf -o /dev/null "http://127.0.0.1:$1/-/ready"
}

# stop_prometheus DIR: stops the server started in DIR.
stop_prometheus() {
  tev_stop_pid "$1"
  unset TEV_TEST_PROMETHEUS_URL TEV_TEST_PROMETHEUS_TARGETS
}
