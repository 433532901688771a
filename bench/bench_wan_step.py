#!/usr/bin/env python3
"""Torch side of bench_wan_step, run as a child of the benchmark so that
both sides are timed in turns under the same load: Wan transformer blocks
(six modulation vectors from the timestep term plus the block's own; a
weightless layer norm, scaled and shifted, before self-attention with
RMS-normalised queries and keys rotated by the table on adjacent pairs; an
affine layer norm before cross-attention to the text; a tanh-GELU
feed-forward; gated residual adds) in float32 with the weights and inputs the
benchmark wrote (bench/torch_peer.py reads them). Attention runs one head at
a time, which keeps the score matrices of 7,800 tokens within memory.

Argument: the thread count. Commands as bench/torch_peer.py's serve_steps
describes; the file holds block 0 ("blocks.0."), which every block copies
into weights of its own."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402

EPS = 1e-6
HEAD_DIM = 128


def make_step(w, blocks):
    keys = [k[len("blocks.0."):] for k in w if k.startswith("blocks.0.")]
    per_block = [{k: w["blocks.0." + k].clone() for k in keys} for _ in range(blocks)]
    # (1, L, D), (1, 6, D), (K, D), (L, pairs, 2, 2)
    x, e0, context, pe = w["x"], w["e0"], w["context"][0], w["pe"]
    d = x.shape[-1]
    heads = d // HEAD_DIM

    def lin(b, p, v):
        return F.linear(v, b[p + ".weight"], b[p + ".bias"])

    def rms(v, weight):
        return v * torch.rsqrt(v.pow(2).mean(-1, keepdim=True) + EPS) * weight

    def rope(v):
        """v (L, heads, HEAD_DIM): pairs (2j, 2j + 1) rotated by the token's matrices."""
        pairs = v.reshape(v.shape[0], heads, HEAD_DIM // 2, 2)
        return torch.einsum("lpba,lhpa->lhpb", pe, pairs).reshape(v.shape)

    def attention(q, k, v):
        """(L, D), (S, D), (S, D) -> (L, D)."""
        split = lambda u: u.reshape(u.shape[0], heads, HEAD_DIM).transpose(0, 1)
        return F.scaled_dot_product_attention(split(q), split(k), split(v)).transpose(0, 1).reshape(q.shape)

    def block(b, v):
        m = (e0 + b["modulation"]).reshape(6, d)
        y = F.layer_norm(v, (d,), eps=EPS)
        y = y + y * m[1] + m[0]
        q = rope(rms(lin(b, "self_attn.q", y), b["self_attn.norm_q.weight"]).reshape(-1, heads, HEAD_DIM))
        k = rope(rms(lin(b, "self_attn.k", y), b["self_attn.norm_k.weight"]).reshape(-1, heads, HEAD_DIM))
        a = attention(q.reshape(-1, d), k.reshape(-1, d), lin(b, "self_attn.v", y))
        v = v + lin(b, "self_attn.o", a) * m[2]
        y = F.layer_norm(v, (d,), b["norm3.weight"], b["norm3.bias"], eps=EPS)
        q = rms(lin(b, "cross_attn.q", y), b["cross_attn.norm_q.weight"])
        k = rms(lin(b, "cross_attn.k", context), b["cross_attn.norm_k.weight"])
        v = v + lin(b, "cross_attn.o", attention(q, k, lin(b, "cross_attn.v", context)))
        y = F.layer_norm(v, (d,), eps=EPS)
        y = y + y * m[4] + m[3]
        y = lin(b, "ffn.2", F.gelu(lin(b, "ffn.0", y), approximate="tanh"))
        return v + y * m[5]

    def step():
        v = x[0]
        for b in per_block:
            v = block(b, v)
        return v[None]

    return step


if __name__ == "__main__":
    serve_steps(make_step)
