#!/usr/bin/env python3
"""Torch side of bench_t5: reads the weights, input, position buckets and our
output written by the benchmark, builds the same T5 encoder block (gated
GELU, RMS norms, relative position bias, unscaled attention) in float32 and
prints "<median ms> <max |ours - torch|> <max |torch|>".
Arguments: data file, threads, runs, heads."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import read_arrays, report  # noqa: E402


def main():
    data, threads, runs, heads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    torch.set_num_threads(threads)
    w = read_arrays(data)
    x, ours = w["x"].unsqueeze(0), w["ours"].unsqueeze(0)
    buckets = w["buckets"].long()
    a = "layer.0.SelfAttention."
    f = "layer.1.DenseReluDense."

    def rms(name, t):
        return t * torch.rsqrt(t.pow(2).mean(-1, keepdim=True) + 1e-6) * w[name]

    def forward():
        n, length, _ = x.shape
        h = rms("layer.0.layer_norm.weight", x)
        split = lambda t: t.reshape(n, length, heads, -1).transpose(1, 2)
        q, k, v = (split(F.linear(h, w[a + c + ".weight"])) for c in "qkv")
        bias = F.embedding(buckets, w[a + "relative_attention_bias.weight"]).permute(2, 0, 1).unsqueeze(0)
        s = torch.softmax(q @ k.transpose(-1, -2) + bias, dim=-1)
        y = F.linear((s @ v).transpose(1, 2).reshape(n, length, -1), w[a + "o.weight"]) + x
        h = rms("layer.1.layer_norm.weight", y)
        g = F.gelu(F.linear(h, w[f + "wi_0.weight"]), approximate="tanh") * F.linear(h, w[f + "wi_1.weight"])
        return F.linear(g, w[f + "wo.weight"]) + y

    report(forward, ours, runs)


if __name__ == "__main__":
    main()
