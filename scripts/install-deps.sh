#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
set -euo pipefail
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  build-essential cmake ninja-build ccache pkg-config git \
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc \
  libyaml-cpp-dev nlohmann-json3-dev libtoml11-dev libcli11-dev libre2-dev \
  libmongoc-dev libbson-dev libcurl4-openssl-dev libssl-dev libsnappy-dev libfmt-dev uuid-dev \
  prometheus-cpp-dev \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  influxdb prometheus curl util-linux procps openssl
# The package test (packaging/test) builds the Debian packages with debhelper, checks them with
# lintian and the unit with systemd-analyze; packaging/test-install.sh installs them into a
# debootstrapped Debian root booted with systemd-nspawn (systemd-container).
$SUDO apt-get install -y -q --no-install-recommends lintian systemd dpkg-dev fakeroot debhelper \
  debootstrap systemd-container
# Fuzzing (scripts/fuzz.sh): libFuzzer ships only with clang; clang 19 is the first in Debian 12 whose
# C++23 mode uses libstdc++'s std::expected (older ones do not implement conditionally trivial
# special members, which <expected> needs).
$SUDO apt-get install -y -q --no-install-recommends clang-19 libclang-rt-19-dev
# The in-memory MongoDB-wire test server runs on Node.js; a NodeSource build already brings npm.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  $SUDO apt-get install -y -q --no-install-recommends nodejs npm
fi
