#!/usr/bin/env bash
# Sets everything up, builds the library, the tests and the benchmark programs,
# and runs the whole test suite.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
export BUILD_DIR

if [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then
  cat <<'USAGE'
Usage: scripts/test.sh [cmake options]

Sets everything up (scripts/setup.sh), configures and builds the library, the
server, the tests and the benchmark programs into $BUILD_DIR (default: build/),
and runs the whole test suite with ctest. Extra arguments go to the configure
step, e.g. -DVX_SANITIZE=address.

Environment:
  BUILD_DIR           build folder (default: build/ in the repository)
  BUILD_TYPE          CMake build type (default: Release)
  VX_SKIP_HUB_TESTS   1: skip the tests that fetch released files from the model hub
USAGE
  exit 0
fi
"$ROOT/scripts/build.sh" "$@"
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" --timeout 900
