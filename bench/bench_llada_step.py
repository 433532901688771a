#!/usr/bin/env python3
"""Torch side of bench_llada_step, run as a child of the benchmark so
that both sides are timed in turns under the same load: the LLaDA-Image main
layers (modulated joint blocks with separate query/key/value projections, RMS
norms without learned weights, q/k RMS norm, rotary positions on adjacent
pairs, gated feed-forward) in float32 with the weights and inputs the
benchmark wrote (bench/torch_peer.py reads them).

Argument: the thread count. Reads one command per line on stdin and answers
one line on stdout:
  load <file> <blocks>  -> "ready" after one warm-up run; the file holds
                           block 0 ("layers.0."), which every block copies
                           into weights of its own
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

NORM_EPS, QK_EPS = 1e-5, 1e-6


def make_step(w, blocks):
    keys = [k[len("layers.0."):] for k in w if k.startswith("layers.0.")]
    per_block = [{k: w["layers.0." + k].clone() for k in keys} for _ in range(blocks)]
    x, adaln, pe = w["x"], w["adaln"], w["pe"]  # (N, L, D), (N, 256), (L, pairs, 2, 2)
    head_dim = pe.shape[1] * 2
    heads = per_block[0]["attention.to_q.weight"].shape[0] // head_dim
    kv_heads = per_block[0]["attention.to_k.weight"].shape[0] // head_dim

    def rms(v, eps):
        return v * torch.rsqrt(v.pow(2).mean(-1, keepdim=True) + eps)

    def rope(v):
        """v (N, L, heads, head_dim): each adjacent pair rotated by its token's matrix."""
        pairs = v.reshape(*v.shape[:-1], -1, 2)  # (N, L, heads, pairs, 2)
        out = torch.einsum("lpba,nlhpa->nlhpb", pe, pairs)
        return out.reshape(v.shape)

    def attention(b, v):
        n, l, _ = v.shape
        q = F.linear(v, b["attention.to_q.weight"]).reshape(n, l, heads, head_dim)
        k = F.linear(v, b["attention.to_k.weight"]).reshape(n, l, kv_heads, head_dim)
        val = F.linear(v, b["attention.to_v.weight"]).reshape(n, l, kv_heads, head_dim)
        q = rope(rms(q, QK_EPS))
        k = rope(rms(k, QK_EPS))
        if kv_heads != heads:
            k, val = (u.repeat_interleave(heads // kv_heads, dim=2) for u in (k, val))
        q, k, val = (u.transpose(1, 2) for u in (q, k, val))  # (N, heads, L, head_dim)
        a = F.scaled_dot_product_attention(q, k, val)
        return F.linear(a.transpose(1, 2).reshape(n, l, heads * head_dim), b["attention.to_out.0.weight"])

    def feed_forward(b, v):
        return F.linear(F.silu(F.linear(v, b["feed_forward.w1.weight"])) * F.linear(v, b["feed_forward.w3.weight"]),
                        b["feed_forward.w2.weight"])

    def block(b, v):
        m = F.linear(adaln, b["adaLN_modulation.0.weight"], b["adaLN_modulation.0.bias"])[:, None, :]
        scale_msa, gate_msa, scale_mlp, gate_mlp = m.chunk(4, dim=-1)
        h = attention(b, rms(v, NORM_EPS) * (1 + scale_msa))
        v = v + rms(h, NORM_EPS) * torch.tanh(gate_msa)
        h = feed_forward(b, rms(v, NORM_EPS) * (1 + scale_mlp))
        return v + rms(h, NORM_EPS) * torch.tanh(gate_mlp)

    def step():
        v = x
        for b in per_block:
            v = block(b, v)
        return v

    return step


if __name__ == "__main__":
    serve_steps(make_step)
