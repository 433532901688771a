#!/usr/bin/env bash
# Set-up (idempotent), configure and build. Extra arguments go to the configure
# step, e.g. -DVX_SANITIZE=thread. BUILD_DIR picks the build folder;
# BUILD_TARGETS (space-separated target names) builds only those targets and
# what they need, e.g. BUILD_TARGETS=brelvik-server; unset, everything is built.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
  -DVX_THIRD_PARTY_DIR="${VX_THIRD_PARTY_DIR:-$ROOT/third_party}" "$@" >/dev/null
targets=()
for target in ${BUILD_TARGETS:-}; do
  targets+=(--target "$target")
done
cmake --build "$BUILD_DIR" --parallel "$(nproc)" "${targets[@]}"
