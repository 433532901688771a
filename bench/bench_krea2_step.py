#!/usr/bin/env python3
"""Torch side of bench_krea2_step, run as a child of the benchmark so
that both sides are timed in turns under the same load: the Krea2
single-stream blocks (shared modulation plus each block's offset, RMS norms
times 1 + scale, grouped-query attention with q/k norms, rotary positions on
adjacent pairs and a sigmoid gate, SwiGLU) in float32 with the weights and
inputs the benchmark wrote (bench/torch_peer.py reads them); attention is
torch's scaled_dot_product_attention.

Argument: the thread count. Reads one command per line on stdin and answers
one line on stdout:
  load <file> <blocks>  -> "ready" after one warm-up run; the file holds
                           block 0 ("blocks.0."), which every further block
                           copies into weights of its own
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

EPS = 1e-5


def make_step(w, blocks):
    keys = [k[len("blocks.0."):] for k in w if k.startswith("blocks.0.")]
    per_block = [{k: w["blocks.0." + k] for k in keys}]
    per_block += [{k: w["blocks.0." + k].clone() for k in keys} for _ in range(blocks - 1)]
    x, mod, pe = w["x"], w["mod"], w["pe"]  # (N, L, F), (N, 1, 6F), (L, pairs, 2, 2)
    head_dim = pe.shape[1] * 2
    width = x.shape[-1]
    heads = width // head_dim
    kv_heads = per_block[0]["attn.wk.weight"].shape[0] // head_dim

    def norm(v, scale):
        return v * torch.rsqrt(v.pow(2).mean(-1, keepdim=True) + EPS) * (1 + scale)

    def rope(v):
        pairs = v.reshape(*v.shape[:-1], -1, 2)
        return torch.einsum("lpba,nlhpa->nlhpb", pe, pairs).reshape(v.shape)

    def attention(b, v):
        n, l, _ = v.shape
        q = norm(F.linear(v, b["attn.wq.weight"]).reshape(n, l, heads, head_dim), b["attn.qknorm.qnorm.scale"])
        k = norm(F.linear(v, b["attn.wk.weight"]).reshape(n, l, kv_heads, head_dim), b["attn.qknorm.knorm.scale"])
        val = F.linear(v, b["attn.wv.weight"]).reshape(n, l, kv_heads, head_dim)
        q, k = rope(q), rope(k)
        k, val = (u.repeat_interleave(heads // kv_heads, dim=2) for u in (k, val))
        q, k, val = (u.transpose(1, 2) for u in (q, k, val))
        a = F.scaled_dot_product_attention(q, k, val)
        a = a.transpose(1, 2).reshape(n, l, width) * torch.sigmoid(F.linear(v, b["attn.gate.weight"]))
        return F.linear(a, b["attn.wo.weight"])

    def swiglu(b, v):
        return F.linear(F.silu(F.linear(v, b["mlp.gate.weight"])) * F.linear(v, b["mlp.up.weight"]),
                        b["mlp.down.weight"])

    def block(b, v):
        scale_a, shift_a, gate_a, scale_m, shift_m, gate_m = (mod + b["mod.lin"]).chunk(6, dim=-1)
        v = v + attention(b, norm(v, b["prenorm.scale"]) * (1 + scale_a) + shift_a) * gate_a
        return v + swiglu(b, norm(v, b["postnorm.scale"]) * (1 + scale_m) + shift_m) * gate_m

    def step():
        v = x
        for b in per_block:
            v = block(b, v)
        return v

    return step


if __name__ == "__main__":
    serve_steps(make_step)
