# Phase times of a test run, sourced by scripts/test.sh, scripts/sanitize.sh and scripts/fuzz.sh.
#   tev_phase_begin NAME [WHAT]   starts timing NAME (one word), printing NAME and WHAT
#   tev_phase_end          prints "== NAME: N s" and, when TEV_PHASE_LOG names a file, adds
#                          "NAME N" to it for the summary scripts/test.sh prints at the end
tev_phase_begin() {
  _tev_phase_name=$1
  _tev_phase_started=$SECONDS
  echo "== $1${2:+: $2}"
}

tev_phase_end() {
  local took=$((SECONDS - _tev_phase_started))
  echo "== $_tev_phase_name: $took s"
  if [ -n "${TEV_PHASE_LOG:-}" ]; then echo "$_tev_phase_name $took" >>"$TEV_PHASE_LOG"; fi
}
