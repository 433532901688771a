#!/usr/bin/env python3
"""Torch side of bench_sampler_overhead: the same euler_a step with torch
tensors (model = a copy of a fixed estimate, noise from torch.randn), timed
in turns with the benchmark (torch_peer.serve: "setup", then "run <eta>"
times one run of all steps). Arguments: threads, steps."""
import math
import os
import sys

import torch

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve, timed_ms  # noqa: E402


def split(sigma, sigma_next, eta):
    up = min(eta * math.sqrt(max(sigma_next ** 2 * (sigma ** 2 - sigma_next ** 2) / sigma ** 2, 0.0)), sigma_next)
    return math.sqrt(sigma_next ** 2 - up ** 2), up


def run(x, den, sigmas, eta):
    for i in range(len(sigmas) - 1):
        sigma, sigma_next = sigmas[i], sigmas[i + 1]
        d = den.clone()
        down, up = split(sigma, sigma_next, eta) if eta != 0 else (sigma_next, 0.0)
        r = down / sigma
        x = r * x + (1 - r) * d
        if up > 0:
            x = x + torch.randn(x.shape) * up
    return x


def main():
    threads, steps = int(sys.argv[1]), int(sys.argv[2])
    torch.set_num_threads(threads)
    torch.manual_seed(42)
    sigmas = [14.6 * (0.5 / 14.6) ** (i / steps) for i in range(steps + 1)]
    x = torch.full((1, 16, 128, 128), 3.0)
    den = torch.full((1, 16, 128, 128), 0.25)

    def setup():
        run(x, den, sigmas, 1.0)
        return "ready"

    serve({"setup": setup, "run": lambda eta: timed_ms(lambda: run(x, den, sigmas, float(eta)))})


if __name__ == "__main__":
    main()
