#!/usr/bin/env python3
"""Torch side of bench_vision: reads the weights, input, patch positions,
window mask and our output written by the benchmark, builds the same
Qwen2.5-VL vision block (RMS norms, fused biased QKV, rotary embedding whose
first half turns by the patch row and second half by the column, base 1e4,
window-masked attention over 16 heads, gated SiLU feed-forward with biases)
in float32 and prints "<median ms> <max |ours - torch|> <max |torch|>".
Arguments: data file, threads, runs."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import read_arrays, report  # noqa: E402

HEADS, EPS, BASE = 16, 1e-6, 10000.0


def main():
    data, threads, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    torch.set_num_threads(threads)
    w = read_arrays(data)
    x, pos, mask, ours = w["x"], w["pos"].double(), w["mask"], w["ours"]  # x [N, width], pos [N, 2]
    n, width = x.shape
    d = width // HEADS
    a = d // 2
    inv = BASE ** (-torch.arange(0, a, 2, dtype=torch.float64) / a)
    theta = torch.cat([pos[:, :1] * inv, pos[:, 1:] * inv], dim=1)  # [N, d / 2]
    emb = torch.cat([theta, theta], dim=1)
    cos, sin = emb.cos().float(), emb.sin().float()

    def rms(name, v):
        return v * torch.rsqrt(v.pow(2).mean(-1, keepdim=True) + EPS) * w[name]

    def lin(name, v):
        return F.linear(v, w[name + ".weight"], w[name + ".bias"])

    def rope(v):  # [heads, N, d]
        h = d // 2
        return v * cos + torch.cat([-v[..., h:], v[..., :h]], dim=-1) * sin

    def forward():
        h = rms("norm1.weight", x)
        q, k, v = lin("attn.qkv", h).reshape(n, 3, HEADS, d).permute(1, 2, 0, 3)
        q, k = rope(q), rope(k)
        s = torch.softmax(q @ k.transpose(-1, -2) / d ** 0.5 + mask, dim=-1)
        y = lin("attn.proj", (s @ v).transpose(0, 1).reshape(n, width)) + x
        h = rms("norm2.weight", y)
        return lin("mlp.down_proj", F.silu(lin("mlp.gate_proj", h)) * lin("mlp.up_proj", h)) + y

    report(forward, ours, runs)


if __name__ == "__main__":
    main()
