#!/usr/bin/env python3
"""Torch side of bench_rng: torch.randn(count) on one thread, timed in turns
with the benchmark (torch_peer.serve_runs: "setup" draws once, every "run"
times one request). Arguments: threads (unused: one thread), count."""
import os
import sys

import torch

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_runs  # noqa: E402


def main():
    count = int(sys.argv[2])
    torch.set_num_threads(1)
    torch.manual_seed(0)

    def setup():
        torch.randn(count)
        return ""

    serve_runs(lambda: torch.randn(count), setup)


if __name__ == "__main__":
    main()
