"""Reads the data files that the benchmarks write for their torch peers
(bench/bench_torch_peer.h): records of u32 name length, name, u32 rank, rank
x i64 shape (outermost first) and float32 values, into a dict of tensors."""
import struct
import time

import numpy as np
import torch


def read_arrays(path):
    out = {}
    with open(path, "rb") as f:
        while True:
            head = f.read(4)
            if len(head) < 4:
                return out
            name = f.read(struct.unpack("<I", head)[0]).decode()
            rank = struct.unpack("<I", f.read(4))[0]
            shape = struct.unpack("<%dq" % rank, f.read(8 * rank))
            count = int(np.prod(shape))
            out[name] = torch.from_numpy(np.frombuffer(f.read(4 * count), dtype="<f4").copy().reshape(shape))


def report(forward, ours, runs):
    """Runs forward once for its output, then `runs` times, and prints the
    peer's line "<median ms> <max |ours - torch|> <max |torch|>"."""
    with torch.no_grad():
        y = forward()
        ms = []
        for _ in range(runs):
            t0 = time.perf_counter()
            forward()
            ms.append((time.perf_counter() - t0) * 1000)
    print(sorted(ms)[len(ms) // 2], float((ours - y).abs().max()), float(y.abs().max()))
