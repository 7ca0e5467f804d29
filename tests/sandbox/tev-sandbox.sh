#!/usr/bin/env bash
# Runs a command in a private mount namespace in which the node's system locations are backed by
# ROOT, so the real binaries can be run as on a server without touching the machine:
#   /etc        overlay: reads fall through to the real /etc, writes land in ROOT/etc
#   /usr/local  overlay, writes in ROOT/usr/local (plugins go to /usr/local/tev/servicenode/services)
#   /var/log    overlay, writes in ROOT/var/log   (logs in /var/log/tev/servicenode)
#   /run        overlay, writes in ROOT/run       (/var/run/tev)
# The command replaces the shell (same process id), so signals sent to this script's pid reach it.
# Usage: tev-sandbox.sh ROOT CMD [ARGS...]
set -euo pipefail
root=$(realpath -m "$1")
shift
for d in etc usr/local var/log run; do
  mkdir -p "$root/$d" "$root/.work/$d"
done
# libmongoc keeps performance counters in /dev/shm/mongoc-<pid>, made when the library loads; a
# segment left by an earlier killed process with the same pid makes it warn on stderr, which the
# tests read. The counters are never used, so they stay off here.
export MONGOC_DISABLE_SHM=1
exec unshare -m --propagation private bash -c '
  set -e
  root=$1; shift
  for d in etc usr/local var/log run; do
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$root/$d,workdir=$root/.work/$d" "/$d"
  done
  exec "$@"
' tev-sandbox "$root" "$@"
