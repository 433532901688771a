#!/usr/bin/env python3
"""Torch side of bench_rng: prints the median ms of torch.randn(count) on one
thread. Arguments: count, runs."""
import sys
import time

import torch


def main():
    count, runs = int(sys.argv[1]), int(sys.argv[2])
    torch.set_num_threads(1)
    torch.manual_seed(0)
    torch.randn(count)
    ms = []
    for _ in range(runs):
        t0 = time.perf_counter()
        torch.randn(count)
        ms.append((time.perf_counter() - t0) * 1000)
    print(sorted(ms)[len(ms) // 2])


if __name__ == "__main__":
    main()
