#!/usr/bin/env bash
# Sanitizer runs, each in a build directory of its own:
#   AddressSanitizer + UndefinedBehaviorSanitizer over the whole suite (build-asan),
#   ThreadSanitizer over the node, local stream, tools and storage suites (build-tsan),
# each without the isolated reruns of the end-to-end suites (see isolated_reruns below).
# The test servers must already be running (scripts/test.sh starts them).
# Usage: scripts/sanitize.sh [asan|tsan]...   (both when none is given)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/phases.sh
# Two tests per core, as scripts/test.sh runs them: most of a test's time is spent waiting.
ctest_jobs=${CTEST_JOBS:-$((2 * $(nproc)))}
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(asan tsan)

# Suites ThreadSanitizer watches, by program; the daemon and tools end-to-end runs need their binaries.
tsan_suites=(tev_util_test tev_signals_test tev_log_test tev_config_test tev_docdb_test tev_tsdb_test tev_message_test
  tev_nodeapi_test tev_server_test tev_dbhandles_test tev_daemon_e2e_test tev_cli_localstream_test
  tev_slave_links_test tev_slave_link_test tev_slave_handshake_test tev_controller_test tev_order_e2e_test
  tev_timed_call_test tev_host_test tev_isolation_e2e_test
  tev_tevsncli_test tev_tevsnctl_test tev_tools_e2e)
tsan_extra_targets=(tevsnd tevsncli tevsnctl example)

# The end-to-end suites run a second time with the example service in a plugin host (the tests
# named "<test>/isolated", and tev_tools_e2e_isolated). They run the same daemon code again, and
# the plugin host itself and the node's side of its wire keep their own suites here (tev_host_test,
# tev_isolation_e2e_test and the others), so the reruns run in the normal tree only: under the
# sanitizers they were a quarter of the ASan suite's test time, and under TSan one of its two
# longest tests.
isolated_reruns='(/isolated|^tev_tools_e2e_isolated)$'

# Programs of the whole tree that no test runs (the load test runs only by hand, the test
# controller serves the demo, the documents are for the packages, whose checks run in the normal
# tree only): the ASan tree builds every other target.
asan_unrun=(tests/load/tev_load_test tests/controller/tev-test-controller cmd/tool-docs/tev_tool_docs_gen
  cmd/tool-docs/tev_tool_docs node/config/tev_conf_manpage packaging/tev_daemon_docs)

# ninja_all_targets DIR: the targets "ninja all" builds in the configured tree DIR, one a line.
ninja_all_targets() {
  local dir=$1 level=(all) next input
  while [ ${#level[@]} -gt 0 ]; do
    next=()
    while read -r input; do
      case $input in all | */all) next+=("$input") ;; *) echo "$input" ;; esac
    done < <(ninja -C "$dir" -t query "${level[@]}" | awk '/^[^ ]/ {f = 0} /^  input:/ {f = 1; next} /^  [^ ]/ {f = 0} f {print $1}')
    level=("${next[@]}")
  done
}

sanitizer_env() {
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0"
  export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  export TSAN_OPTIONS="suppressions=$root/tests/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0:print_suppressions=0"
}

# Both trees build with line tables only, the ASan tree at -O0 and the TSan tree at -O1
# (CMakeLists.txt does so for TEV_SANITIZE): a much faster build than -O2 -g, with every report
# still naming files and lines. Benchmarks and fuzz harnesses are left out: they measure or search, they do not check.
for run in "${runs[@]}"; do
  case $run in
    asan)
      tev_phase_begin asan-build
      asan_cmake="-DTEV_SANITIZE=address,undefined -DTEV_BUILD_BENCH=OFF"
      # Configured first (build.ninja is the one target that builds nothing), to list its targets.
      BUILD_DIR=build-asan TEV_WERROR=OFF TEV_CMAKE_ARGS="$asan_cmake" NINJA_TARGETS=build.ninja bash scripts/build.sh
      asan_targets=$(ninja_all_targets build-asan | grep -vxF -f <(printf '%s\n' "${asan_unrun[@]}") | xargs)
      BUILD_DIR=build-asan TEV_WERROR=OFF TEV_CMAKE_ARGS="$asan_cmake" NINJA_TARGETS="$asan_targets" bash scripts/build.sh
      tev_phase_end
      tev_phase_begin asan-suite "AddressSanitizer + UndefinedBehaviorSanitizer, whole suite but the isolated reruns"
      sanitizer_env
      ctest --test-dir build-asan --output-on-failure -j "$ctest_jobs" -E "$isolated_reruns"
      tev_phase_end
      ;;
    tsan)
      tev_phase_begin tsan-build
      # The tools link the shared gRPC here, so the suppressions by library name cover it.
      BUILD_DIR=build-tsan TEV_WERROR=OFF \
        TEV_CMAKE_ARGS="-DTEV_SANITIZE=thread -DTEV_BUILD_BENCH=OFF -DTEV_STATIC_TOOLS=OFF" NINJA_TARGETS="${tsan_suites[*]/tev_tools_e2e/} ${tsan_extra_targets[*]}" \
        bash scripts/build.sh
      tev_phase_end
      tev_phase_begin tsan-suite "ThreadSanitizer, node, local stream, tools and storage suites"
      sanitizer_env
      labels=$(IFS='|'; echo "^(${tsan_suites[*]})\$")
      ctest --test-dir build-tsan --output-on-failure -j "$ctest_jobs" -L "$labels" -E "$isolated_reruns"
      tev_phase_end
      ;;
    *) echo "unknown run: $run" >&2; exit 2 ;;
  esac
done
