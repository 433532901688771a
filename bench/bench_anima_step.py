#!/usr/bin/env python3
"""Torch side of bench_anima_step, run as a child of the benchmark so
that both sides are timed in turns under the same load: one Anima transformer
block (three gated sublayers, each after a weightless layer norm shifted and
scaled by a low-rank modulation of the timestep embedding plus the added
term; self-attention with per-head RMS-normalised queries and keys rotated by
the table, pairs (i, i + head_dim / 2); cross-attention to the context without
rotation; a tanh-GELU feed-forward) in float32 with the weights and inputs the
benchmark wrote (bench/torch_peer.py reads them).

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


def make_step(w, blocks):
    keys = [k[len("blocks.0."):] for k in w if k.startswith("blocks.0.")]
    per_block = [{k: w["blocks.0." + k].clone() for k in keys} for _ in range(blocks)]
    # (1, L, D), (1, K, 1024), (1, D), (1, 3D), (L, pairs, 2, 2)
    x, context, e, temb, pe = w["x"], w["context"], w["e"], w["temb"], w["pe"]
    d = x.shape[-1]
    head_dim = pe.shape[1] * 2
    heads = per_block[0]["self_attn.q_proj.weight"].shape[0] // head_dim

    def rms(v, weight):
        return v * torch.rsqrt(v.pow(2).mean(-1, keepdim=True) + EPS) * weight

    def rope(v):
        """v (N, L, heads, head_dim): the pair (i, i + head_dim / 2) rotated by its token's matrix."""
        pairs = torch.stack(v.chunk(2, dim=-1), dim=-1)  # (N, L, heads, pairs, 2)
        out = torch.einsum("lpba,nlhpa->nlhpb", pe, pairs)
        return torch.cat([out[..., 0], out[..., 1]], dim=-1)

    def attention(b, p, v, source, rotate):
        n, l, _ = v.shape
        s = source.shape[1]
        q = F.linear(v, b[p + "q_proj.weight"]).reshape(n, l, heads, head_dim)
        k = F.linear(source, b[p + "k_proj.weight"]).reshape(n, s, heads, head_dim)
        val = F.linear(source, b[p + "v_proj.weight"]).reshape(n, s, heads, head_dim)
        q, k = rms(q, b[p + "q_norm.weight"]), rms(k, b[p + "k_norm.weight"])
        if rotate:
            q, k = rope(q), rope(k)
        q, k, val = (u.transpose(1, 2) for u in (q, k, val))  # (N, heads, L, head_dim)
        a = F.scaled_dot_product_attention(q, k, val)
        return F.linear(a.transpose(1, 2).reshape(n, l, heads * head_dim), b[p + "output_proj.weight"])

    def modulated(b, p, v):
        m = F.linear(F.linear(F.silu(e), b[p + "1.weight"]), b[p + "2.weight"]) + temb
        shift, scale, gate = (u[:, None, :] for u in m.chunk(3, dim=-1))
        h = F.layer_norm(v, (d,), eps=EPS)
        return h + h * scale + shift, gate

    def block(b, v):
        h, g = modulated(b, "adaln_modulation_self_attn.", v)
        v = v + attention(b, "self_attn.", h, h, True) * g
        h, g = modulated(b, "adaln_modulation_cross_attn.", v)
        v = v + attention(b, "cross_attn.", h, context, False) * g
        h, g = modulated(b, "adaln_modulation_mlp.", v)
        m = F.linear(F.gelu(F.linear(h, b["mlp.layer1.weight"]), approximate="tanh"), b["mlp.layer2.weight"])
        return v + m * g

    def step():
        v = x
        for b in per_block:
            v = block(b, v)
        return v

    return step


if __name__ == "__main__":
    serve_steps(make_step)
