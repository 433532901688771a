#!/usr/bin/env bash
# Sets everything up, builds, and starts the server on 127.0.0.1:1234.
#
# Without a "--config" argument the server runs a small demo model: an SD 1.x
# network of reduced width with random weights (it draws noise-like pictures),
# written once into $BUILD_DIR/demo-models/ together with a configuration file
# that points at it. Give "--config /path/config.json" to serve real model
# files instead. Every other argument goes to the server and overrides the
# configuration, e.g. --listen-port 8080 or --log-level warn (the demo logs at
# info level, so that it shows the model loading and where it listens).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
export BUILD_DIR
# Serving needs the server and the libraries under it, not the test and
# benchmark programs (./scripts/test.sh builds those).
BUILD_TARGETS=brelvik-server "$ROOT/scripts/build.sh"

SERVER="$BUILD_DIR/examples/brelvik-server/brelvik-server"
for arg in "$@"; do
  if [ "$arg" = "--config" ]; then
    exec "$SERVER" "$@"
  fi
done

DEMO="$BUILD_DIR/demo-models"
MODEL="tiny-sd1.safetensors"
if [ ! -s "$DEMO/$MODEL" ]; then
  echo "[serve] writing the demo model into $DEMO" >&2
  /usr/bin/python3 "$ROOT/scripts/make_tiny_models.py" --out "$DEMO" --clip-layers 12 --vae-channels 128 sd1 >/dev/null
fi
cat >"$DEMO/config.json" <<EOF
{
  "server": {
    "listen-ip": "127.0.0.1",
    "listen-port": 1234,
    "log-level": "info",
    "models-root-path": "$DEMO"
  },
  "default-model": "tiny-sd1",
  "models": [
    {
      "name": "tiny-sd1",
      "tag": "demo",
      "model": "$MODEL",
      "steps": 8,
      "constrains": {
        "width": {"min": 64, "max": 512, "default": 256},
        "height": {"min": 64, "max": 512, "default": 256}
      }
    }
  ]
}
EOF
echo "[serve] starting the server with the demo model (configuration: $DEMO/config.json)" >&2
exec "$SERVER" --config "$DEMO/config.json" "$@"
