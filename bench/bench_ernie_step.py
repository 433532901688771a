#!/usr/bin/env python3
"""Torch side of bench_ernie_step, run as a child of the benchmark so
that both sides are timed in turns under the same load: Ernie Image blocks
(RMS norms modulated by six shared vectors, q/k RMS norms over each head,
rotate-half rotation by a cosine/sine table, gated residuals, GELU-gated
feed-forward) in float32 with the weights and inputs the benchmark wrote
(bench/torch_peer.py reads them).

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
    x, pe = w["x"], w["pe"]  # (S, D), (2, S, 1, r)
    m = [w["m%d" % k] for k in range(6)]
    dim = x.shape[1]
    head_dim = b["self_attention.norm_q.weight"].shape[0]
    heads = dim // head_dim
    r = pe.shape[-1]
    cos, sin = pe[0], pe[1]  # (S, 1, r)

    def rms(v, weight):
        return v * torch.rsqrt(v.pow(2).mean(-1, keepdim=True) + EPS) * weight

    def rotate(v):
        rot, rest = v[..., :r], v[..., r:]
        half = torch.cat([-rot[..., r // 2:], rot[..., :r // 2]], -1)
        return torch.cat([rot * cos + half * sin, rest], -1)

    def attention(v):
        p = "self_attention."
        s = v.shape[0]
        q = F.linear(v, b[p + "to_q.weight"]).reshape(s, heads, head_dim)
        k = F.linear(v, b[p + "to_k.weight"]).reshape(s, heads, head_dim)
        val = F.linear(v, b[p + "to_v.weight"]).reshape(s, heads, head_dim)
        q, k = rotate(rms(q, b[p + "norm_q.weight"])), rotate(rms(k, b[p + "norm_k.weight"]))
        q, k, val = (u.transpose(0, 1) for u in (q, k, val))  # (heads, S, head_dim)
        a = F.scaled_dot_product_attention(q, k, val)
        return F.linear(a.transpose(0, 1).reshape(s, dim), b[p + "to_out.0.weight"])

    def feed_forward(v):
        p = "mlp."
        return F.linear(F.gelu(F.linear(v, b[p + "gate_proj.weight"]), approximate="tanh") *
                        F.linear(v, b[p + "up_proj.weight"]), b[p + "linear_fc2.weight"])

    def block(s):
        s = s + attention(rms(s, b["adaLN_sa_ln.weight"]) * (1 + m[1]) + m[0]) * m[2]
        return s + feed_forward(rms(s, b["adaLN_mlp_ln.weight"]) * (1 + m[4]) + m[3]) * m[5]

    def step():
        v = x
        for _ in range(blocks):
            v = block(v)
        return v

    return step


if __name__ == "__main__":
    serve_steps(make_step)
