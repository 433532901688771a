#!/usr/bin/env python3
"""Peer of bench_h3_attn: one ZoduRuv-U3 attention layer (8 heads of 128,
width 1024, packed query/key/value projection without bias, per-head RMS
norms, output projection) in torch, float32, with the benchmark's
weights and input (made by the name-seeded generator of
tests/fixtures/reference_arrays.py); torch's scaled_dot_product_attention.

Usage: bench_h3_attn.py THREADS TOKENS
Timed in turns with the benchmark (torch_peer.serve_runs): the set-up runs
once and answers "ready <peak RSS MiB> <mean |y|>"; every "run" times one
forward."""
import os
import resource
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
from reference_arrays import fan_in_values, fixture_values  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_runs  # noqa: E402

HEADS, HEAD_DIM = 8, 128
DIM = HEADS * HEAD_DIM
PREFIX = "bench.h3.attn."


def param(name, ne):
    return torch.from_numpy(fan_in_values(PREFIX + name, ne))


def rms(x, w):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + 1e-5) * w


def main():
    threads, tokens = int(sys.argv[1]), int(sys.argv[2])
    torch.set_num_threads(threads)
    w_qkv = param("qkv_proj.weight", (DIM, 3 * DIM))
    w_out = param("out_proj.weight", (DIM, DIM))
    w_qn, w_kn = param("q_norm.weight", (HEAD_DIM,)), param("k_norm.weight", (HEAD_DIM,))
    x = torch.from_numpy(fixture_values("bench.h3.x", (tokens, DIM), -1.0, 1.0))

    def forward():
        q, k, v = F.linear(x, w_qkv).split(DIM, -1)
        q = rms(q.reshape(tokens, HEADS, HEAD_DIM), w_qn)
        k = rms(k.reshape(tokens, HEADS, HEAD_DIM), w_kn)
        v = v.reshape(tokens, HEADS, HEAD_DIM)
        o = F.scaled_dot_product_attention(q.transpose(0, 1), k.transpose(0, 1), v.transpose(0, 1))
        return F.linear(o.transpose(0, 1).reshape(tokens, DIM), w_out)

    def setup():
        y = forward()  # warm-up
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
        return "%.1f %.6f" % (peak, y.abs().mean().item())

    serve_runs(forward, setup)


main()
