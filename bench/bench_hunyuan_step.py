#!/usr/bin/env python3
"""Torch side of bench_hunyuan_step, run as a child of the benchmark: the
Hunyuan Video network's double- and single-stream blocks are the Flux blocks
with a qkv bias, so the step is bench_flux_step.py's, at the width, head count
and token counts of the data the benchmark writes.

Argument: the thread count; the protocol is bench/torch_peer.py serve_steps
(see bench_flux_step.py)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_flux_step import make_step  # noqa: E402
from torch_peer import serve_steps  # noqa: E402

if __name__ == "__main__":
    serve_steps(make_step)
