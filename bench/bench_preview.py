#!/usr/bin/env python3
"""Torch side of bench_preview: reads the latent [C, H, W], the projection
rows [R, 3], the bias and our preview bytes [H, W, 3] written by the
benchmark, projects the latent the same way (channels to RGB, bias,
trunc(clamp(v / 2 + 1/2, 0, 1) * 255) as bytes) and prints
"<median ms> <max |ours - torch|> <max |torch|>".
Arguments: data file, threads, runs."""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import read_arrays, report  # noqa: E402


def main():
    data, threads, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    torch.set_num_threads(threads)
    w = read_arrays(data)
    latent, rows, bias, ours = w["latent"], w["rows"], w["bias"], w["ours"]

    channels, height, width = latent.shape
    flat = latent.reshape(channels, height * width)

    def forward():
        rgb = flat.t().matmul(rows) + bias
        return ((rgb * 0.5 + 0.5).clamp(0, 1) * 255).to(torch.uint8).reshape(height, width, 3)

    report(lambda: forward().float(), ours, runs)


if __name__ == "__main__":
    main()
