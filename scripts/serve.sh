#!/usr/bin/env bash
# Sets everything up, builds, and starts the server. Arguments go to the server.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
export BUILD_DIR
"$ROOT/scripts/build.sh"
exec "$BUILD_DIR/examples/brelvik-server/brelvik-server" "$@"
