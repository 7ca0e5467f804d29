#!/usr/bin/env bash
# Points per second: the file time-series store against a local InfluxDB 1.x on loopback, with
# the same points (4 fields, 2 tags, batches of 5000). Starts influxd in a temporary directory,
# writes over its HTTP line-protocol API with one curl process (one kept-alive connection), runs
# the file-store benchmark and prints both rates and their ratio.
set -euo pipefail

POINTS=${POINTS:-200000}
BATCH=${BATCH:-5000}
HOSTS=10
REGIONS=2
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
BENCH=${TSDB_BENCH:-$BUILD_DIR/bench/tsdb/tev_tsdb_bench}

if ! command -v influxd >/dev/null 2>&1; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq influxdb >/dev/null
fi
if [ ! -x "$BENCH" ]; then
  cmake --build "$BUILD_DIR" --target tev_tsdb_bench >/dev/null
fi

# The same server the integration tests use: free loopback ports, everything under its directory.
source "$ROOT/scripts/test-servers.sh"
cleanup() { stop_test_servers; }
trap cleanup EXIT
TMP="$TEV_TEST_SERVERS_DIR"
start_influxdb "$TMP/influxdb"
URL="$TEV_TEST_INFLUXDB1_URL"
curl -sf -o /dev/null -XPOST "$URL/query" --data-urlencode "q=CREATE DATABASE bench"

# The same stream as the benchmark's points: host and region cycle, one millisecond apart.
mkdir -p "$TMP/batches"
awk -v n="$POINTS" -v b="$BATCH" -v hosts="$HOSTS" -v regions="$REGIONS" -v dir="$TMP/batches" 'BEGIN {
  start = 1710493620000
  for (i = 0; i < n; i++) {
    f = sprintf("%s/%06d.lp", dir, int(i / b))
    printf "cpu,host=h%d,region=r%d usage_user=%.1f,usage_system=%di,load=1.25,procs=%di %.0f\n",
      i % hosts, i % regions, 0.5 + (i % 100), i % 1000, 200 + i % 7, start + i >> f
    if (i % b == b - 1) close(f)
  }
}'
{
  first=1
  for f in "$TMP"/batches/*.lp; do
    [ $first -eq 1 ] || echo "next"
    first=0
    echo "url = \"$URL/write?db=bench&precision=ms\""
    echo "data-binary = \"@$f\""
    echo "silent"
    echo "fail"
    echo "output = \"/dev/null\""
  done
} >"$TMP/curl.cfg"

t0=$(date +%s.%N)
curl -K "$TMP/curl.cfg"
t1=$(date +%s.%N)
stored=$(curl -sf -G "$URL/query" --data-urlencode "db=bench" --data-urlencode "q=SELECT count(load) FROM cpu" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["results"][0]["series"][0]["values"][0][1])')
influx_pps=$(python3 -c "print($POINTS / ($t1 - $t0))")

file_pps=$("$BENCH" --benchmark_filter="BM_WritePoints/$BATCH/" --benchmark_format=json --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null |
  python3 -c 'import json,sys
d = json.load(sys.stdin)
print(next(b["items_per_second"] for b in d["benchmarks"] if b.get("aggregate_name") == "median"))')

python3 - "$influx_pps" "$file_pps" "$stored" "$POINTS" "$BATCH" <<'PY'
import sys
influx, filestore, stored, points, batch = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
print(f"points: {points} in batches of {batch} (4 fields, 2 tags); InfluxDB stored {stored}")
print(f"InfluxDB 1.x over HTTP line protocol: {influx:,.0f} points/s")
print(f"file time-series store:               {filestore:,.0f} points/s (median of 3)")
print(f"ratio file store / InfluxDB:          {filestore / influx:.2f}")
PY
