#!/usr/bin/env python3
"""Torch side of bench_qwen21_step, run as a child of the benchmark so
that both sides are timed in turns under the same load: one uncached
evaluation of the Qwen-Image 2.1 transformer in float32 with the weights and
inputs the benchmark wrote (bench/torch_peer.py reads them): the text
projection (zero-centred RMS norm, GELU), one joined sequence of the text
tokens and the latent's tokens, the timestep and timestep-0 scale-only
modulation (text tokens take timestep 0's), causal attention inside the text
and full attention for the latent, rotary positions on adjacent pairs,
per-head RMS norms on queries and keys, the split SiLU feed-forward.

Argument: the thread count. Commands as bench/torch_peer.py serve_steps:
  load <file> <blocks>  -> "ready" after one warm-up step; the file holds
                           block 0 ("transformer_blocks.0."), which every
                           block copies into weights of its own
  run                   -> milliseconds of one step
  diff <file>           -> "max |ours - torch| <v>, max |torch| <v>"
Errors answer "error <text>"."""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402

EPS = 1e-6
AXES = (16, 56, 56)


def rotary(positions):
    """(L, head_dim / 2) cos and sin, angles formed in float32."""
    cols_c, cols_s = [], []
    for axis, dim in enumerate(AXES):
        half = dim // 2
        step = np.float32((np.float32(dim) - np.float32(2.0)) / np.float32(dim) / np.float32(half - 1))
        freqs = np.array([np.float32(1.0) / np.power(np.float32(10000.0), np.float32(k) * step) for k in range(half)],
                         dtype=np.float32)
        ang = positions[:, axis:axis + 1] * freqs[None, :]
        cols_c.append(np.cos(ang))
        cols_s.append(np.sin(ang))
    return torch.from_numpy(np.concatenate(cols_c, 1)), torch.from_numpy(np.concatenate(cols_s, 1))


def make_step(w, blocks):
    prefix = "transformer_blocks.0."
    keys = [k[len(prefix):] for k in w if k.startswith(prefix)]
    per_block = [{k: w[prefix + k].clone() for k in keys} for _ in range(blocks)]
    x, context, t = w["x"], w["context"], w["t"]  # (1, C, H, W), (1, L, ctx), (1,)
    _, cin, hh, ww = x.shape
    text = context.shape[1]
    dim = w["img_in.weight"].shape[0]
    head_dim = per_block[0]["attn.norm_q.weight"].shape[0]
    heads = dim // head_dim

    pos = [(i, i, i) for i in range(text)]
    pos += [(text, r - (hh - hh // 2), q - (ww - ww // 2)) for r in range(hh) for q in range(ww)]
    cos, sin = rotary(np.asarray(pos, dtype=np.float32))

    def lin(name, v, b=None):
        return F.linear(v, (b if b is not None else w)[name + ".weight"])

    def rms(v):
        return v * torch.rsqrt(v.pow(2).mean(-1, keepdim=True) + EPS)

    def rope(v):
        a, b = v[..., 0::2], v[..., 1::2]
        c, s = cos[:, None, :], sin[:, None, :]
        return torch.stack([c * a - s * b, s * a + c * b], -1).reshape(v.shape)

    def attention(b, h):
        n = h.shape[0]
        q = rope(rms(lin("attn.to_q", h, b).reshape(n, heads, head_dim)) * b["attn.norm_q.weight"]).transpose(0, 1)
        k = rope(rms(lin("attn.to_k", h, b).reshape(n, heads, head_dim)) * b["attn.norm_k.weight"]).transpose(0, 1)
        v = lin("attn.to_v", h, b).reshape(n, heads, head_dim).transpose(0, 1)
        o_txt = F.scaled_dot_product_attention(q[:, :text], k[:, :text], v[:, :text], is_causal=True)
        o_img = F.scaled_dot_product_attention(q[:, text:], k, v)
        o = torch.cat([o_txt, o_img], 1).transpose(0, 1).reshape(n, dim)
        return lin("attn.to_out.0", o, b)

    def modulate(v, m, gate):
        f = torch.tanh if gate else (lambda c: 1 + c)
        return torch.cat([v[:text] * f(m[1]), v[text:] * f(m[0])], 0)

    def step():
        half = 128
        freqs = torch.exp(-math.log(10000) * torch.arange(half, dtype=torch.float32) / half)
        t2 = torch.cat([t, torch.zeros(1)])
        args = t2[:, None] * freqs[None]
        temb = torch.cat([torch.cos(args), torch.sin(args)], -1)
        vec = F.silu(lin("time_text_embed.timestep_embedder.linear_2",
                         F.silu(lin("time_text_embed.timestep_embedder.linear_1", temb))))
        mods = lin("modulation.1", vec).chunk(4, -1)  # each (2, dim)
        txt = rms(context[0]) * (1 + w["txt_in.text_norm.weight"])
        txt = lin("txt_in.out_layer", F.gelu(lin("txt_in.in_layer", txt), approximate="tanh"))
        img = lin("img_in", x[0].reshape(cin, -1).T)
        h = torch.cat([txt, img], 0)
        for b in per_block:
            a = attention(b, modulate(F.layer_norm(h, (dim,), eps=EPS), mods[0], False))
            h = h + modulate(a, mods[1], True)
            g = modulate(F.layer_norm(h, (dim,), eps=EPS), mods[2], False)
            m = F.silu(lin("img_mlp.gate_layer", g, b)) * lin("img_mlp.proj", g, b)
            h = h + modulate(lin("img_mlp.out", m, b), mods[3], True)
        h = h[text:]
        s = lin("norm_out.linear", vec[0])
        h = F.layer_norm(h, (dim,), eps=EPS) * (1 + s)
        out = lin("proj_out", h)  # (H·W, C)
        return out.T.reshape(1, -1, hh, ww)

    return step


if __name__ == "__main__":
    serve_steps(make_step)
