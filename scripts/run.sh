#!/usr/bin/env bash
# The main job on a new machine: install what is needed, build, then run a standalone node with the
# example plugin and operate it with both tools (tevsncli and tevsnctl); then run the same node in
# cluster mode against the project's test controller and drive it through the controller.
#
# The node runs as it would on a server (/etc/tev, /usr/local/tev, /var/log/tev, /var/run/tev),
# but inside a private mount namespace whose writes land in RUN_ROOT (default ./run-root), so the
# machine itself is left untouched. Afterwards the logs are in RUN_ROOT/var/log/tev/servicenode.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
bash scripts/install-deps.sh
bash scripts/build.sh
build=$repo/${BUILD_DIR:-build}

root=$(realpath -m "${RUN_ROOT:-$repo/run-root}")
rm -rf "$root"
# Installed as on a server: the plugin in the services directory, tev.conf in the configuration
# directory, where the node also keeps each service's stored configuration and config ops.
mkdir -p "$root/usr/local/tev/servicenode/services" "$root/etc/tev/servicenode/config" "$root/work"
# The node refuses a plugin that other users could replace, so it is installed writable by root only.
install -m 0755 "$build/plugins/example.so" "$root/usr/local/tev/servicenode/services/"
cp config/tev.conf "$root/etc/tev/servicenode/config/tev.conf"

export TEVSND="$build/node/tevsnd" TEVSNCLI="$build/node/cli/tevsncli" TEVSNCTL="$build/cmd/tevsnctl/tevsnctl"
cd "$root/work"
bash "$repo/tests/sandbox/tev-sandbox.sh" "$root" bash "$repo/scripts/run-session.sh"

# Then the same node in cluster mode, registering with the project's test controller over mutual
# TLS and driven through it.
echo
echo "=== cluster mode: tevsnd registers with the test controller ==="
export TEV_TEST_CONTROLLER="$build/tests/controller/tev-test-controller"
bash "$repo/tests/sandbox/tev-sandbox.sh" "$root" bash "$repo/scripts/cluster-session.sh"
echo
echo "Logs of this run: $root/var/log/tev/servicenode"
echo "Stored service configuration and config ops: $root/etc/tev/servicenode/config"
