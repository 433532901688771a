#!/usr/bin/env python3
"""Torch side of bench_mmdit, run as a child of the benchmark so that
both sides are timed in turns under the same load: one step of the SD3.x
MMDiT in float32 with the weights and inputs the benchmark wrote
(bench/torch_peer.py reads them).

Argument: the thread count. Reads one command per line on stdin and answers
one line on stdout:
  load <file> <blocks>  -> "ready" after one warm-up step; blocks 0 to
                           blocks - 2 share the weights of block 0, the last
                           one has its own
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


def make_step(w, blocks):
    hidden = w["context_embedder.weight"].shape[0]
    heads = blocks
    head_dim = hidden // heads
    patch = w["x_embedder.proj.weight"].shape[-1]
    grid = int(math.isqrt(w["pos_embed"].numel() // hidden))
    x, context, y = w["x"], w["context"], w["y"]

    def linear(name, v):
        return F.linear(v, w[name + ".weight"], w.get(name + ".bias"))

    def modulate(v, shift, scale):
        return v * (1 + scale[:, None]) + shift[:, None]

    def ln(v):
        return F.layer_norm(v, (hidden,), eps=1e-6)

    def qkv(p, v):
        n, l, _ = v.shape
        return linear(p + "qkv", v).reshape(n, l, 3, heads, head_dim).permute(2, 0, 3, 1, 4).unbind(0)  # (N, H, L, d)

    def block(i, ctx, img, c):
        p = "joint_blocks.%d." % (i if i == blocks - 1 else 0)
        pre_only = i == blocks - 1
        ck = 2 if pre_only else 6
        cm = linear(p + "context_block.adaLN_modulation.1", F.silu(c)).chunk(ck, dim=1)
        xm = linear(p + "x_block.adaLN_modulation.1", F.silu(c)).chunk(6, dim=1)
        cq = qkv(p + "context_block.attn.", modulate(ln(ctx), cm[0], cm[1]))
        xq = qkv(p + "x_block.attn.", modulate(ln(img), xm[0], xm[1]))
        q, k, v = (torch.cat([a, b], dim=2) for a, b in zip(cq, xq))
        a = F.scaled_dot_product_attention(q, k, v)
        a = a.transpose(1, 2).reshape(a.shape[0], -1, hidden)
        lc = ctx.shape[1]

        def post(s, v, attn, m):
            v = v + m[2][:, None] * linear(s + "attn.proj", attn)
            h = F.gelu(linear(s + "mlp.fc1", modulate(ln(v), m[3], m[4])), approximate="tanh")
            return v + m[5][:, None] * linear(s + "mlp.fc2", h)

        ctx = None if pre_only else post(p + "context_block.", ctx, a[:, :lc], cm)
        return ctx, post(p + "x_block.", img, a[:, lc:], xm)

    def step():
        n, _, h, wd = x.shape
        tokens = F.conv2d(x, w["x_embedder.proj.weight"], w["x_embedder.proj.bias"], stride=patch)
        tokens = tokens.flatten(2).transpose(1, 2)
        hp, wp = h // patch, wd // patch
        top, left = (grid - hp) // 2, (grid - wp) // 2
        table = w["pos_embed"].reshape(grid, grid, hidden)
        tokens = tokens + table[top:top + hp, left:left + wp].reshape(1, hp * wp, hidden)
        half = 128
        freqs = torch.exp(-math.log(10000) * torch.arange(half, dtype=torch.float32) / half)
        args = torch.tensor([500.0])[:, None] * freqs[None]
        c = linear("t_embedder.mlp.2", F.silu(linear("t_embedder.mlp.0", torch.cat([args.cos(), args.sin()], -1))))
        c = c + linear("y_embedder.mlp.2", F.silu(linear("y_embedder.mlp.0", y)))
        ctx = linear("context_embedder", context)
        for i in range(blocks):
            ctx, tokens = block(i, ctx, tokens, c)
        shift, scale = linear("final_layer.adaLN_modulation.1", F.silu(c)).chunk(2, dim=1)
        out = linear("final_layer.linear", modulate(ln(tokens), shift, scale))
        cout = out.shape[-1] // (patch * patch)
        out = out.reshape(n, hp, wp, patch, patch, cout).permute(0, 5, 1, 3, 2, 4)
        return out.reshape(n, cout, hp * patch, wp * patch)

    return step


if __name__ == "__main__":
    serve_steps(make_step)
