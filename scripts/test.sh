#!/usr/bin/env bash
# Installs what is needed, starts the test servers, builds and runs every test, runs the suites
# again under the sanitizers (scripts/sanitize.sh), then runs each fuzz target for a bounded time.
# This whole run is what CI runs (.ci/run, with --ci).
#   --ci           builds the normal tree with line tables only (-g1), as the sanitizer trees are:
#                  the same code (the debug information level changes no instruction), a fifth
#                  less to compile, and enough for every report to name files and lines. For CI's
#                  fresh clone, which no one debugs; without it build/ has full debug information.
#   --no-sanitize  leaves the sanitizer builds out
#   --no-fuzz      leaves the fuzzing out
#   --quick        a developer's inner loop: the normal build and suite only, without installing
#                  packages (never what CI runs)
#   --install-test also installs the Debian packages into a fresh Debian 12 root booted with
#                  systemd-nspawn and checks them there (packaging/test-install.sh; root only)
# Every phase prints its time; at the end a summary sets each against its share of the 45 minutes
# a run may take on a 2-core machine with an empty compiler cache, and names the phases over it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phases.sh
fuzz=1 sanitize=1 deps=1 install_test=0 ci=0
for arg in "$@"; do
  case $arg in
    --ci) ci=1 ;;
    --no-fuzz) fuzz=0 ;;
    --no-sanitize) sanitize=0 ;;
    --quick) fuzz=0 sanitize=0 deps=0 ;;
    --install-test) install_test=1 ;;
    *) echo "usage: scripts/test.sh [--ci] [--no-sanitize] [--no-fuzz] [--quick] [--install-test]" >&2; exit 2 ;;
  esac
done

# Shares in seconds of a cold 2-core run (fresh clone, no compiler cache), from measured runs with
# room for the code still to come; their sum is the 45 minutes.
declare -A budget=(
  [setup]=60
  [normal-build]=660 [normal-suite]=180
  [asan-build]=600 [asan-suite]=300
  [tsan-build]=300 [tsan-suite]=180
  [fuzz-build]=240 [fuzz-run]=180
)
budget_total=2700

export TEV_PHASE_LOG
TEV_PHASE_LOG=$(mktemp)
run_started=$SECONDS
summary() {
  local name took over=() total=$((SECONDS - run_started))
  echo "== phase times ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)):"
  while read -r name took; do
    local share=${budget[$name]:-0}
    printf '   %-14s %5d s  (share %d s)\n' "$name" "$took" "$share"
    if [ "$share" -gt 0 ] && [ "$took" -gt "$share" ]; then over+=("$name"); fi
  done <"$TEV_PHASE_LOG"
  printf '   %-14s %5d s  (budget %d s)\n' total "$total" "$budget_total"
  if [ ${#over[@]} -ne 0 ]; then
    echo "== over their share of the CI budget: ${over[*]}"
  fi
  if [ "$total" -gt "$budget_total" ]; then
    echo "== the run took $total s, over the CI budget of $budget_total s"
  fi
  rm -f "$TEV_PHASE_LOG"
}

tev_phase_begin setup
if [ $deps = 1 ]; then bash scripts/install-deps.sh; fi
source scripts/test-servers.sh
start_test_servers
trap 'stop_test_servers; summary' EXIT
tev_phase_end

# Two tests per core: most of a test's time is spent waiting (for a daemon, a server, a time
# limit), and a 2-core run finishes its suite in about two thirds of the time of one per core.
ctest_jobs=${CTEST_JOBS:-$((2 * $(nproc)))}
export CTEST_JOBS=$ctest_jobs

tev_phase_begin normal-build
if [ $ci = 1 ]; then
  # The first configure sets the flags in the tree's cache; scripts/build.sh keeps them.
  cmake -S . -B "${BUILD_DIR:-build}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
fi
bash scripts/build.sh
tev_phase_end
tev_phase_begin normal-suite
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$ctest_jobs"
tev_phase_end
if [ $install_test = 1 ]; then
  tev_phase_begin install-test
  bash packaging/test-install.sh "${BUILD_DIR:-build}"
  tev_phase_end
fi

if [ $sanitize = 1 ]; then bash scripts/sanitize.sh; fi
if [ $fuzz = 1 ]; then bash scripts/fuzz.sh; fi
