#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) with clang in a build directory of their own and runs
# each for a bounded time against a scratch copy of its seed corpus. Exits non-zero when a target
# crashes, leaks, times out or breaks one of its properties; the input that did it is kept under
# $FUZZ_OUT/<target>/ (printed at the end) to be fixed and added to tests/fuzz/regressions/<target>/.
#
#   scripts/fuzz.sh [target...]      all targets when none is named
#   FUZZ_SECONDS=30  FUZZ_SEED=1 (0: a new seed each run)  FUZZ_BUILD_DIR=build-fuzz  FUZZ_OUT=<dir>
#   NINJA_JOBS=2  FUZZ_JOBS=<cores> (targets run at the same time)
#   FUZZ_SKIP_BUILD=1 runs the executables already built
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
source scripts/phases.sh
BUILD_DIR=$(realpath -m "${FUZZ_BUILD_DIR:-build-fuzz}")
SECONDS_EACH=${FUZZ_SECONDS:-30}
# A fixed seed makes a CI run repeat the search a run before it made, so a red run is a change in
# the code rather than luck; FUZZ_SEED=0 explores afresh.
SEED=${FUZZ_SEED:-1}
CLANG_VERSION=${FUZZ_CLANG_VERSION:-19}
OUT=${FUZZ_OUT:-$BUILD_DIR/findings}

ALL_TARGETS=$(sed -n '/^set(TEV_FUZZ_TARGETS/,/)/p' tests/fuzz/CMakeLists.txt | sed 's/set(TEV_FUZZ_TARGETS//; s/)//' | xargs)
TARGETS=${*:-$ALL_TARGETS}

export CCACHE_BASEDIR=$ROOT
export CCACHE_NOHASHDIR=true
if [ -z "${FUZZ_SKIP_BUILD:-}" ]; then
  tev_phase_begin fuzz-build "clang $CLANG_VERSION with libFuzzer, $BUILD_DIR"
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    CC=clang-$CLANG_VERSION CXX=clang++-$CLANG_VERSION cmake -S . -B "$BUILD_DIR" -G Ninja \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTEV_FUZZ=ON -DTEV_BUILD_BENCH=OFF >/dev/null
  fi
  ninja -C "$BUILD_DIR" ${NINJA_JOBS:+-j "$NINJA_JOBS"} $(printf 'fuzz_%s ' $TARGETS)
  tev_phase_end
fi

mkdir -p "$OUT"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# Sanitizer findings end the run with a report; leaks are findings too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Reports name functions and lines only with a symbolizer; Debian ships it per LLVM version.
ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-$CLANG_VERSION llvm-symbolizer | head -1)}
export ASAN_SYMBOLIZER_PATH

# Each target runs on one core: as many at a time as there are cores (FUZZ_JOBS), each for its own
# FUZZ_SECONDS, so a run takes about ceil(targets / FUZZ_JOBS) * FUZZ_SECONDS.
JOBS=${FUZZ_JOBS:-$(nproc)}

# run_target NAME: one bounded run; its exit status is the fuzzer's.
run_target() {
  local t=$1 exe=$BUILD_DIR/tests/fuzz/fuzz_$1 corpus=$WORK/$1
  mkdir -p "$corpus" "$OUT/$t"
  cp -r tests/fuzz/corpus/$t/. "$corpus/"
  # Fixed crash inputs are seeds too: the fuzzer starts from the cases that once broke it.
  if [ -d tests/fuzz/regressions/$t ]; then cp -r tests/fuzz/regressions/$t/. "$corpus/"; fi
  (cd "$WORK" && "$exe" "$corpus" -max_total_time="$SECONDS_EACH" -seed="$SEED" -rss_limit_mb=2048 -timeout=10 \
     -max_len=8192 -print_final_stats=1 -artifact_prefix="$OUT/$t/" >"$OUT/$t.log" 2>&1)
}

tev_phase_begin fuzz-run "$(echo $TARGETS | wc -w) targets, ${SECONDS_EACH}s each, $JOBS at a time"
for t in $TARGETS; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  (set +e; run_target "$t"; echo $? >"$WORK/$t.rc") &
done
wait
tev_phase_end

failed=()
for t in $TARGETS; do
  rc=$(cat "$WORK/$t.rc")
  log=$OUT/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ $rc -ne 0 ]; then
    echo "   fuzz_$t FAILED (exit $rc), see $log; inputs:"
    ls "$OUT/$t"
    failed+=("$t")
  else
    echo "   fuzz_$t ok: ${execs:-?} runs, ${rate:-?}/s"
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz findings in: ${failed[*]} (inputs under $OUT)"
  exit 1
fi
echo "fuzz: ${#failed[@]} findings in $(echo $TARGETS | wc -w) targets"
