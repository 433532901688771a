#!/usr/bin/env python3
"""Torch side of bench_minit2i_step, run as a child of the benchmark so
that both sides are timed in turns under the same load: MiniT2I joint blocks
(per-stream RMS norms and fused q/k/v projections, one q/k RMS norm pair over
each head of both streams, text-first joint attention with a split-half
rotation by the given table, SwiGLU feed-forward) in float32 with the weights
and inputs the benchmark wrote (bench/torch_peer.py reads them).

Argument: the thread count. Reads one command per line on stdin and answers
one line on stdout:
  load <file> <blocks>  -> "ready" after one warm-up run; the file holds the
                           values of block 0 ("double_blocks.0."), which every
                           block uses
  run                   -> milliseconds of one run of all blocks
  diff <file>           -> "max |ours - torch| <v>, max |torch| <v>" of the
                           warm-up run (text tokens, then image tokens)
                           against the array "ours" of the file
Errors answer "error <text>"."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402

EPS = 1e-6


def make_step(w, blocks):
    b = {k[len("double_blocks.0."):]: v for k, v in w.items() if k.startswith("double_blocks.0.")}
    x, t, pe = w["x"], w["t"], w["pe"]  # (M, D), (L, D), (L + M, h/2, 2, 2)
    cos, sin = pe[:, None, :, 0, 0], pe[:, None, :, 1, 0]  # (L + M, 1, h/2)
    head_dim = b["q_norm.weight"].shape[0]
    heads = b["img_qkv.weight"].shape[0] // (3 * head_dim)
    inner = heads * head_dim
    L = t.shape[0]

    def rms(v, weight):
        return v * torch.rsqrt(v.pow(2).mean(-1, keepdim=True) + EPS) * weight

    def rotate(v):  # (S, heads, h)
        a, c = v[..., :head_dim // 2], v[..., head_dim // 2:]
        return torch.cat([a * cos - c * sin, a * sin + c * cos], -1)

    def qkv(v, s):
        n = v.shape[0]
        q, k, val = F.linear(rms(v, b[s + "_norm1.weight"]), b[s + "_qkv.weight"], b[s + "_qkv.bias"]).split(inner, -1)
        return [u.reshape(n, heads, head_dim) for u in (q, k, val)]

    def mlp(v, s):
        p = s + "_mlp."
        return F.linear(F.silu(F.linear(v, b[p + "w1.weight"])) * F.linear(v, b[p + "w3.weight"]), b[p + "w2.weight"])

    def block(xi, tt):
        qi, ki, vi = qkv(xi, "img")
        qt, kt, vt = qkv(tt, "txt")
        q = rotate(rms(torch.cat([qt, qi]), b["q_norm.weight"]))
        k = rotate(rms(torch.cat([kt, ki]), b["k_norm.weight"]))
        q, k, v = (u.transpose(0, 1) for u in (q, k, torch.cat([vt, vi])))  # (heads, S, h)
        o = F.scaled_dot_product_attention(q, k, v)
        o = o.transpose(0, 1).reshape(-1, inner)
        xi = xi + F.linear(o[L:], b["img_attn_proj.weight"], b["img_attn_proj.bias"])
        tt = tt + F.linear(o[:L], b["txt_attn_proj.weight"], b["txt_attn_proj.bias"])
        xi = xi + mlp(rms(xi, b["img_norm2.weight"]), "img")
        tt = tt + mlp(rms(tt, b["txt_norm2.weight"]), "txt")
        return xi, tt

    def step():
        xi, tt = x, t
        for _ in range(blocks):
            xi, tt = block(xi, tt)
        return torch.cat([tt, xi])

    return step


if __name__ == "__main__":
    serve_steps(make_step)
