#!/usr/bin/env python3
"""Torch side of bench_moss_step, run as a child of the benchmark so
that both sides are timed in turns under the same load: MOSS-Image joint
blocks (RMS norms modulated by six shared vectors, a fused q/k/v projection,
q/k RMS norms over each head, rotate-half rotation by a rotation-matrix table,
gated residuals, a SiTU-gated feed-forward) in float32 with the weights and
inputs the benchmark wrote (bench/torch_peer.py reads them).

Argument: the thread count. Reads one command per line on stdin and answers
one line on stdout:
  load <file> <blocks>  -> "ready" after one warm-up run; the file holds the
                           values of block 0 ("layers.0."), which every block
                           uses
  run                   -> milliseconds of one run of all blocks
  diff <file>           -> "max |ours - torch| <v>, max |torch| <v>" of the
                           warm-up run against the array "ours" of the file
Errors answer "error <text>"."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402

EPS = 1e-6


def make_step(w, blocks):
    b = {k[len("layers.0."):]: v for k, v in w.items() if k.startswith("layers.0.")}
    x, pe = w["x"], w["pe"]  # (S, D), (S, frequencies, 2, 2)
    m = [w["m%d" % k] for k in range(6)]
    dim = x.shape[1]
    head_dim = b["q_norm.weight"].shape[0]
    heads = dim // head_dim
    half = head_dim // 2
    cos, sin = pe[:, None, :, 0, 0], pe[:, None, :, 1, 0]  # (S, 1, half)

    def rms(v, weight):
        return v * torch.rsqrt(v.pow(2).mean(-1, keepdim=True) + EPS) * weight

    def rotate(v):
        v1, v2 = v[..., :half], v[..., half:]
        return torch.cat([v1 * cos - v2 * sin, v1 * sin + v2 * cos], -1)

    def attention(v):
        s = v.shape[0]
        qkv = F.linear(v, b["proj.qkv.weight"])
        q = rotate(rms(qkv[:, :dim].reshape(s, heads, head_dim), b["q_norm.weight"]))
        k = rotate(rms(qkv[:, dim:2 * dim].reshape(s, heads, head_dim), b["k_norm.weight"]))
        val = qkv[:, 2 * dim:].reshape(s, heads, head_dim)
        q, k, val = (u.transpose(0, 1) for u in (q, k, val))  # (heads, S, head_dim)
        a = F.scaled_dot_product_attention(q, k, val)
        return F.linear(a.transpose(0, 1).reshape(s, dim), b["proj.o.weight"])

    def feed_forward(v):
        f = F.linear(v, b["proj.ffn_up_gate.weight"])
        a, g = f.chunk(2, -1)
        return F.linear(4.0 * torch.tanh(g / 4.0) * torch.sigmoid(g) * 25.0 * torch.tanh(a / 25.0),
                        b["proj.ffn_down.weight"])

    def block(s):
        s = s + attention(rms(s, b["norm1.weight"]) * (1 + m[1]) + m[0]) * m[2]
        return s + feed_forward(rms(s, b["norm2.weight"]) * (1 + m[4]) + m[3]) * m[5]

    def step():
        v = x
        for _ in range(blocks):
            v = block(v)
        return v

    return step


if __name__ == "__main__":
    serve_steps(make_step)
