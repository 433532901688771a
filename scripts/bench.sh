#!/usr/bin/env bash
# Reproduces the benchmark figures with one command: makes (once) the torch
# side's venv in the build folder with a pinned torch 2.x and a pinned
# OpenVINO from PyPI, builds, and runs every benchmark program in turn
# against it. Extra arguments go to the configure step; BUILD_DIR picks the
# build folder.
#
# The torch side runs the python that VX_PEER_PYTHON names; when it is unset,
# this script makes $BUILD_DIR/peer-venv and points the benchmarks at it. The
# PyPI wheel of torch pulls its CUDA libraries along: the venv takes about
# 6 GB of disk. The peers run torch as its users do (inference mode, its
# scaled_dot_product_attention); the UNet step, the KL decode, the Flux
# blocks and txt2img also time the same torch code converted to OpenVINO, a
# second anchor, where OpenVINO installs (otherwise their OpenVINO rows say
# it is not available). To compare with Debian's torch 1.13 instead, install
# python3-torch and set VX_PEER_PYTHON=/usr/bin/python3.
#
# Every program prints the peer's versions, the attention kernels torch ran
# and the FMA peak it measured; the figures depend on what else runs: the
# load average is printed before every program, and ours/torch ratios are
# measured within one run. The output of each program is kept in
# $BUILD_DIR/bench-logs/, and a summary of those lines ends the run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
export BUILD_DIR

# The torch side's pins (numpy: the peers read their data files with it).
TORCH_PIN="torch==2.16.0"
NUMPY_PIN="numpy==2.4.6"
OPENVINO_PIN="openvino==2026.5.1"

log() { printf '[bench] %s\n' "$*" >&2; }

if [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then
  cat <<'USAGE'
Usage: scripts/bench.sh [cmake options]

Builds everything (scripts/build.sh) and runs every benchmark program of
$BUILD_DIR/bench/ in turn, printing their figures. The torch side runs the
python that VX_PEER_PYTHON names; unset, a venv with torch from PyPI is made
once in $BUILD_DIR/peer-venv (about 6 GB of disk). Extra arguments go to the
configure step. A single benchmark runs as $BUILD_DIR/bench/bench_<name>.

Environment:
  BUILD_DIR        build folder (default: build/ in the repository)
  VX_PEER_PYTHON   python with torch and numpy for the torch side
  VX_BENCH_SCALING 0 leaves out the comparisons at 1, 4, 8 and all cores
                   (the goals are at each program's own thread count)
USAGE
  exit 0
fi
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

"$ROOT/scripts/build.sh" "$@"

if [ -z "${VX_PEER_PYTHON:-}" ]; then
  venv="$BUILD_DIR/peer-venv"
  if ! "$venv/bin/python" -c 'import torch, numpy' >/dev/null 2>&1; then
    if ! /usr/bin/python3 -c 'import ensurepip, venv' >/dev/null 2>&1; then
      log "installing python3-venv"
      as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
      as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends python3-venv >/dev/null
    fi
    log "making the torch side's venv in $venv: $TORCH_PIN and $NUMPY_PIN from PyPI"
    log "(the torch wheel pulls its CUDA libraries: about 6 GB of disk)"
    rm -rf "$venv"
    /usr/bin/python3 -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet "$TORCH_PIN" "$NUMPY_PIN"
  fi
  if ! "$venv/bin/python" -c 'import openvino' >/dev/null 2>&1; then
    log "installing $OPENVINO_PIN beside torch"
    "$venv/bin/python" -m pip install --quiet "$OPENVINO_PIN" ||
      log "OpenVINO does not install here: its rows will say it is not available"
  fi
  export VX_PEER_PYTHON="$venv/bin/python"
fi
log "torch side: $("$VX_PEER_PYTHON" "$ROOT/bench/torch_peer_config.py")"

status=0
logs="$BUILD_DIR/bench-logs"
mkdir -p "$logs"
for program in "$BUILD_DIR"/bench/bench_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  name="$(basename "$program")"
  printf '\n=== %s (load average: %s)\n' "$name" "$(cut -d' ' -f1-3 /proc/loadavg)"
  "$program" 2>&1 | tee "$logs/$name.txt" || { log "$name failed"; status=1; }
done

# The peer, its attention, the measured FMA peak and every comparison's
# median, program by program.
printf '\n=== summary (full output in %s)\n' "$logs"
for out in "$logs"/bench_*.txt; do
  lines="$(grep -E '^(peer:|torch attention:|OpenVINO:|FMA peak)|ours/(torch|OpenVINO)[^:]*: [0-9.]+ median' "$out" |
    awk '!seen[$0]++' || true)"
  if [ -n "$lines" ]; then
    printf '%s\n%s\n' "$(basename "$out" .txt)" "$(printf '%s\n' "$lines" | sed 's/^/  /')"
  fi
done
exit "$status"
