"""Reads the data files that the benchmarks write for their torch peers
(bench/bench_torch_peer.h): records of u32 name length, name, u32 rank, rank
x i64 shape (outermost first) and float32 values, into a dict of tensors."""
import struct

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
