#!/usr/bin/env python3
"""Torch side of bench_tiny_vae: reads the decoder weights and the latent
written by the benchmark and runs the same tiny image decoder (SD 1.x
latents, 64 channels) in float32, timed in turns with the benchmark
(torch_peer.serve_steps: "load <file> 1", "run", "diff <file>").
Argument: threads."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402


def main():
    def make_step(w, _blocks):
        z = w["z"]

        def conv(p, x):
            return F.conv2d(x, w[p + ".weight"], w.get(p + ".bias"), padding=w[p + ".weight"].shape[-1] // 2)

        def block(p, x):
            h = F.relu(conv(p + ".conv.0", x))
            h = F.relu(conv(p + ".conv.2", h))
            return F.relu(conv(p + ".conv.4", h) + x)

        def forward():
            h = F.relu(conv("0", torch.tanh(z / 3) * 3))
            for i in range(2, 18):
                if i in (5, 10, 15):
                    h = F.interpolate(h, scale_factor=2, mode="nearest")
                elif "%d.conv.0.weight" % i in w:
                    h = block(str(i), h)
                else:
                    h = conv(str(i), h)
            return conv("18", h)

        return forward

    serve_steps(make_step)


if __name__ == "__main__":
    main()
