#!/usr/bin/env python3
"""Torch side of bench_preview: reads the latent [C, H, W], the projection
rows [R, 3], and the bias written by the benchmark and projects the
latent the same way (channels to RGB, bias, trunc(clamp(v / 2 + 1/2, 0, 1) *
255) as bytes [H, W, 3]), timed in turns with the benchmark
(torch_peer.serve_steps: "load <file> 1", "run", "diff <file>" against our
preview bytes). Argument: threads."""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402


def main():
    def make_step(w, _blocks):
        latent, rows, bias = w["latent"], w["rows"], w["bias"]

        channels, height, width = latent.shape
        flat = latent.reshape(channels, height * width)

        def forward():
            rgb = flat.t().matmul(rows) + bias
            return ((rgb * 0.5 + 0.5).clamp(0, 1) * 255).to(torch.uint8).reshape(height, width, 3)

        return lambda: forward().float()

    serve_steps(make_step)


if __name__ == "__main__":
    main()
