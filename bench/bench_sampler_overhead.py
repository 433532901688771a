#!/usr/bin/env python3
"""Torch side of bench_sampler_overhead: the same euler_a step with torch
tensors (model = a copy of a fixed estimate, noise from torch.randn). Prints
the median us per step with eta 1, then with eta 0. Arguments: threads,
steps, runs."""
import math
import sys
import time

import torch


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


def median_us(x, den, sigmas, eta, runs):
    run(x, den, sigmas, eta)
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        run(x, den, sigmas, eta)
        times.append((time.perf_counter() - t0) * 1e6 / (len(sigmas) - 1))
    return sorted(times)[len(times) // 2]


def main():
    threads, steps, runs = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    torch.set_num_threads(threads)
    torch.manual_seed(42)
    sigmas = [14.6 * (0.5 / 14.6) ** (i / steps) for i in range(steps + 1)]
    x = torch.full((1, 16, 128, 128), 3.0)
    den = torch.full((1, 16, 128, 128), 0.25)
    print(median_us(x, den, sigmas, 1.0, runs), median_us(x, den, sigmas, 0.0, runs))


if __name__ == "__main__":
    main()
