#!/usr/bin/env python3
"""Torch side of bench_qwen_image_step, run as a child of the benchmark so
that both sides are timed in turns under the same load: the Qwen-Image
transformer blocks (image and text streams with their own modulation, layer
norms and GELU feed-forward, joint attention with per-head RMS norms on
queries and keys and rotary positions on adjacent pairs) in float32 with the
weights and inputs the benchmark wrote (bench/torch_peer.py reads them).

Argument: the thread count. Reads one command per line on stdin and answers
one line on stdout (bench/torch_peer.py, serve_steps):
  load <file> <blocks>  -> "ready" after one warm-up run; the file holds
                           block 0 ("transformer_blocks.0."), which every
                           block copies into weights of its own
  run                   -> milliseconds of one run of all blocks
  diff <file>           -> "max |ours - torch| <v>, max |torch| <v>" of the
                           warm-up run's image tokens against the array "ours"
Errors answer "error <text>"."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402

EPS = 1e-6


def make_step(w, blocks):
    prefix = "transformer_blocks.0."
    keys = [k[len(prefix):] for k in w if k.startswith(prefix)]
    per_block = [{k: w[prefix + k].clone() for k in keys} for _ in range(blocks)]
    img0, txt0, temb, pe = w["img"], w["txt"], w["temb"], w["pe"]  # (N, Li, D), (N, Lt, D), (N, D), (L, pairs, 2, 2)
    head_dim = pe.shape[1] * 2
    dim = temb.shape[-1]
    heads = dim // head_dim

    def lin(b, name, v):
        return F.linear(v, b[name + ".weight"], b[name + ".bias"])

    def rms(v, weight):
        return v * torch.rsqrt(v.pow(2).mean(-1, keepdim=True) + EPS) * weight

    def rope(v):
        """v (N, L, heads, head_dim): each adjacent pair rotated by its token's matrix."""
        pairs = v.reshape(*v.shape[:-1], -1, 2)
        return torch.einsum("lpba,nlhpa->nlhpb", pe, pairs).reshape(v.shape)

    def attention(b, img, txt):
        n, li, lt = img.shape[0], img.shape[1], txt.shape[1]

        def split(proj, norm, v):
            y = lin(b, "attn." + proj, v).reshape(n, v.shape[1], heads, head_dim)
            return rms(y, b["attn." + norm + ".weight"]) if norm else y

        q = torch.cat([split("add_q_proj", "norm_added_q", txt), split("to_q", "norm_q", img)], 1)
        k = torch.cat([split("add_k_proj", "norm_added_k", txt), split("to_k", "norm_k", img)], 1)
        v = torch.cat([split("add_v_proj", None, txt), split("to_v", None, img)], 1)
        q, k = rope(q), rope(k)
        q, k, v = (u.transpose(1, 2) for u in (q, k, v))  # (N, heads, L, head_dim)
        o = F.scaled_dot_product_attention(q, k, v)
        o = o.transpose(1, 2).reshape(n, lt + li, dim)
        return lin(b, "attn.to_out.0", o[:, lt:]), lin(b, "attn.to_add_out", o[:, :lt])

    def mlp(b, name, v):
        return lin(b, name + ".net.2", F.gelu(lin(b, name + ".net.0.proj", v), approximate="tanh"))

    def norm(v):
        return F.layer_norm(v, (dim,), eps=EPS)

    def block(b, img, txt):
        im = lin(b, "img_mod.1", F.silu(temb))[:, None, :].chunk(6, dim=-1)
        tm = lin(b, "txt_mod.1", F.silu(temb))[:, None, :].chunk(6, dim=-1)
        a_img, a_txt = attention(b, norm(img) * (1 + im[1]) + im[0], norm(txt) * (1 + tm[1]) + tm[0])
        img = img + a_img * im[2]
        txt = txt + a_txt * tm[2]
        img = img + mlp(b, "img_mlp", norm(img) * (1 + im[4]) + im[3]) * im[5]
        txt = txt + mlp(b, "txt_mlp", norm(txt) * (1 + tm[4]) + tm[3]) * tm[5]
        return img, txt

    def step():
        img, txt = img0, txt0
        for b in per_block:
            img, txt = block(b, img, txt)
        return img

    return step


if __name__ == "__main__":
    serve_steps(make_step)
