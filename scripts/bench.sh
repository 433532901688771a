#!/usr/bin/env bash
# Reproduces the benchmark figures with one command: installs Debian's
# python3-torch when it is missing (the torch side of the benchmarks that
# compare with torch 1.13), builds, and runs every benchmark program in turn.
# Extra arguments go to the configure step; BUILD_DIR picks the build folder.
# The figures depend on what else runs: the load average is printed before
# every program, and ours/torch ratios are measured within one run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
export BUILD_DIR

log() { printf '[bench] %s\n' "$*" >&2; }
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

if ! /usr/bin/python3 -c 'import torch' >/dev/null 2>&1; then
  log "installing python3-torch"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends python3-torch >/dev/null
fi

"$ROOT/scripts/build.sh" "$@"

status=0
for program in "$BUILD_DIR"/bench/bench_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  printf '\n=== %s (load average: %s)\n' "$(basename "$program")" "$(cut -d' ' -f1-3 /proc/loadavg)"
  "$program" || { log "$(basename "$program") failed"; status=1; }
done
exit "$status"
