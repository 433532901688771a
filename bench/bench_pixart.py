#!/usr/bin/env python3
"""Torch side of bench_pixart, run as a child of the benchmark so that
both sides are timed in turns under the same load: one step of the PixArt
transformer in float32 with the weights and inputs the benchmark wrote
(bench/torch_peer.py reads them).

Argument: the thread count. Reads one command per line on stdin and answers
one line on stdout:
  load <file> <blocks>  -> "ready" after one warm-up step; the file holds
                           block 0, which every block copies into weights
                           of its own
  run                   -> milliseconds of one step
  diff <file>           -> "max |ours - torch| <v>, max |torch| <v>" of the warm-up step
                           against the array "ours" of the file
Errors answer "error <text>"."""
import math
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402

HEADS = 16
BASE, SCALE = 64, 2.0


def pos_table(grid_h, grid_w, dim):
    e = dim // 4
    omega = 1.0 / 10000 ** (torch.arange(e, dtype=torch.float64) / e)
    gh = torch.arange(grid_h, dtype=torch.float64) / (grid_h / BASE) / SCALE
    gw = torch.arange(grid_w, dtype=torch.float64) / (grid_w / BASE) / SCALE
    ph, pw = torch.meshgrid(gh, gw, indexing="ij")
    aw = pw.reshape(-1, 1) * omega[None]
    ah = ph.reshape(-1, 1) * omega[None]
    return torch.cat([aw.sin(), aw.cos(), ah.sin(), ah.cos()], dim=1).float()


def make_step(w, blocks):
    hidden = w["t_block.1.weight"].shape[1]
    head_dim = hidden // HEADS
    patch = w["x_embedder.proj.weight"].shape[-1]
    x, context, mask = w["x"], w["context"], w["mask"]
    block_keys = [k[len("blocks.0."):] for k in w if k.startswith("blocks.0.")]
    per_block = [{k: w["blocks.0." + k].clone() for k in block_keys} for _ in range(blocks)]
    n, _, h, wd = x.shape
    hp, wp = h // patch, wd // patch
    pos = pos_table(hp, wp, hidden)[None]

    def linear(src, name, v):
        return F.linear(v, src[name + ".weight"], src.get(name + ".bias"))

    def modulate(v, shift, scale):
        return v * (1 + scale[:, None]) + shift[:, None]

    def ln(v):
        return F.layer_norm(v, (hidden,), eps=1e-6)

    def attention(q, k, v, m):
        q, k, v = (u.reshape(n, -1, HEADS, head_dim).transpose(1, 2) for u in (q, k, v))
        a = F.scaled_dot_product_attention(q, k, v, attn_mask=m)
        return a.transpose(1, 2).reshape(n, -1, hidden)

    def block(b, v, t0, y):
        m = (b["scale_shift_table"][None] + t0.reshape(n, 6, hidden)).unbind(1)
        hh = modulate(ln(v), m[0], m[1])
        q, k, vv = linear(b, "attn.qkv", hh).chunk(3, dim=-1)
        v = v + m[2][:, None] * linear(b, "attn.proj", attention(q, k, vv, None))
        q = linear(b, "cross_attn.q_linear", v)
        k, vv = linear(b, "cross_attn.kv_linear", y).chunk(2, dim=-1)
        v = v + linear(b, "cross_attn.proj", attention(q, k, vv, mask))
        hh = modulate(ln(v), m[3], m[4])
        hh = linear(b, "mlp.fc2", F.gelu(linear(b, "mlp.fc1", hh), approximate="tanh"))
        return v + m[5][:, None] * hh

    def step():
        tokens = F.conv2d(x, w["x_embedder.proj.weight"], w["x_embedder.proj.bias"], stride=patch)
        tokens = tokens.flatten(2).transpose(1, 2) + pos
        half = 128
        freqs = torch.exp(-math.log(10000) * torch.arange(half, dtype=torch.float32) / half)
        args = torch.tensor([500.0])[:, None] * freqs[None]
        t_emb = linear(w, "t_embedder.mlp.2",
                       F.silu(linear(w, "t_embedder.mlp.0", torch.cat([args.cos(), args.sin()], -1))))
        t0 = linear(w, "t_block.1", F.silu(t_emb))
        y = linear(w, "y_embedder.y_proj.fc2",
                   F.gelu(linear(w, "y_embedder.y_proj.fc1", context), approximate="tanh"))
        for b in per_block:
            tokens = block(b, tokens, t0, y)
        shift, scale = (w["final_layer.scale_shift_table"][None] + t_emb[:, None]).unbind(1)
        out = linear(w, "final_layer.linear", modulate(ln(tokens), shift, scale))
        cout = out.shape[-1] // (patch * patch)
        out = out.reshape(n, hp, wp, patch, patch, cout).permute(0, 5, 1, 3, 2, 4)
        return out.reshape(n, cout, hp * patch, wp * patch)[:, :x.shape[1]]

    return step


if __name__ == "__main__":
    serve_steps(make_step)
