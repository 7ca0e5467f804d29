#!/usr/bin/env bash
# Prometheus for the integration tests, sourced by scripts/test-servers.sh: remote write and the
# admin API (series deletion) enabled, listening on a free loopback port, data under DIR.

# start_prometheus DIR: starts prometheus and exports TEV_TEST_PROMETHEUS_URL once it is ready, and
# TEV_TEST_PROMETHEUS_TARGETS: a directory where a test drops a file-discovery JSON file naming an
# endpoint for the server to scrape every second.
start_prometheus() {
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
  if ! tev_wait_http "http://127.0.0.1:$port/-/ready" 60; then
    tail -20 "$dir/prometheus.log" >&2
    return 1
  fi
  # /-/ready answers 503 while the storage is still opening.
  local deadline=$((SECONDS + 60))
  until curl -sf -o /dev/null "http://127.0.0.1:$port/-/ready"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      tail -20 "$dir/prometheus.log" >&2
      return 1
    fi
    sleep 0.2
  done
  export TEV_TEST_PROMETHEUS_URL="http://127.0.0.1:$port"
  export TEV_TEST_PROMETHEUS_TARGETS="$dir/targets"
}

# stop_prometheus DIR: stops the server started in DIR.
stop_prometheus() {
  tev_stop_pid "$1"
  unset TEV_TEST_PROMETHEUS_URL TEV_TEST_PROMETHEUS_TARGETS
}
