#!/usr/bin/env python3
"""Torch side of bench_fibo2_step, run as a child of the benchmark so
that both sides are timed in turns under the same load: Fibo 2.0 main
transformer blocks (modulation by two timestep embeddings, latent tokens
first, q/k RMS norms over each head, rotary positions on adjacent pairs,
tanh-gated residuals, SwiGLU feed-forward; the gated block cross-attends to
a text bundle through a learned tanh gate) in float32 with the weights and
inputs the benchmark wrote (bench/torch_peer.py reads them).

Argument: the thread count. Reads one command per line on stdin and answers
one line on stdout:
  load <file> <blocks>  -> "ready" after one warm-up run; the file holds the
                           values of block 0 ("layers.0.") and those of block
                           1 ("layers.1.") that differ; every block copies
                           them into weights of its own (see the benchmark)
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
LATENTS, IMAGE = 512, 4096
SHARED = {"cross_attention.to_q.weight": "layers.0.attention.to_q.weight",
          "cross_attention.to_out.0.weight": "layers.0.attention.to_out.0.weight",
          "cross_attention.norm_q.weight": "layers.0.attention.norm_q.weight",
          "cross_attention.norm_k.weight": "layers.0.attention.norm_k.weight",
          "cross_attention.to_v.weight": "layers.1.cross_attention.to_k.weight"}


def source(name):
    """The stored array holding the values of block 1's parameter `name`."""
    if name in SHARED:
        return SHARED[name]
    return ("layers.1." if name.startswith("cross_") else "layers.0.") + name


def make_step(w, blocks):
    zero = [k[len("layers.0."):] for k in w if k.startswith("layers.0.")]
    cross = [k for k in SHARED] + [k[len("layers.1."):] for k in w if k.startswith("layers.1.")]
    per_block = []
    for i in range(blocks):
        b = {k: w["layers.0." + k].clone() for k in zero}
        if i % 2 == 1:
            b.update({k: w[source(k)].clone() for k in cross})
        per_block.append(b)
    x, t_image, t_other, text, pe = w["x"], w["t_image"], w["t_other"], w["text"], w["pe"]
    # (L, D), (256,), (256,), (T, text), (L, pairs, 2, 2)
    head_dim = pe.shape[1] * 2
    dim = x.shape[1]
    heads = dim // head_dim

    def rms(v, weight):
        return v * torch.rsqrt(v.pow(2).mean(-1, keepdim=True) + EPS) * weight

    def rope(v):
        """v (L, heads, head_dim): each adjacent pair rotated by its token's matrix."""
        pairs = v.reshape(*v.shape[:-1], -1, 2)
        return torch.einsum("lpba,lhpa->lhpb", pe, pairs).reshape(v.shape)

    def attention(b, p, v, kv, rotate):
        q = F.linear(v, b[p + "to_q.weight"]).reshape(v.shape[0], heads, head_dim)
        k = F.linear(kv, b[p + "to_k.weight"]).reshape(kv.shape[0], heads, head_dim)
        val = F.linear(kv, b[p + "to_v.weight"]).reshape(kv.shape[0], heads, head_dim)
        q, k = rms(q, b[p + "norm_q.weight"]), rms(k, b[p + "norm_k.weight"])
        if rotate:
            q, k = rope(q), rope(k)
        q, k, val = (u.transpose(0, 1) for u in (q, k, val))  # (heads, L, head_dim)
        a = F.scaled_dot_product_attention(q, k, val)
        return F.linear(a.transpose(0, 1).reshape(v.shape[0], dim), b[p + "to_out.0.weight"])

    def feed_forward(b, v):
        p = "feed_forward."
        return F.linear(F.silu(F.linear(v, b[p + "w1.weight"])) * F.linear(v, b[p + "w3.weight"]),
                        b[p + "w2.weight"])

    def block(b, s):
        mi = F.linear(t_image, b["adaLN_modulation.0.weight"], b["adaLN_modulation.0.bias"]).chunk(4)
        mo = F.linear(t_other, b["adaLN_modulation.0.weight"], b["adaLN_modulation.0.bias"]).chunk(4)

        def rows(c, gate=False):
            a, o = (torch.tanh(mi[c]), torch.tanh(mo[c])) if gate else (mi[c], mo[c])
            return torch.cat([o.expand(LATENTS, dim), a.expand(s.shape[0] - LATENTS, dim)])

        n = rms(s, b["attention_norm1.weight"]) * (1 + rows(0))
        s = s + rms(attention(b, "attention.", n, n, True), b["attention_norm2.weight"]) * rows(1, True)
        if "cross_attn_gate" in b:
            c = attention(b, "cross_attention.", rms(s, b["cross_attn_norm1.weight"]), text, False)
            s = s + rms(c, b["cross_attn_norm2.weight"]) * torch.tanh(b["cross_attn_gate"])
        f = feed_forward(b, rms(s, b["ffn_norm1.weight"]) * (1 + rows(2)))
        return s + rms(f, b["ffn_norm2.weight"]) * rows(3, True)

    def step():
        v = x
        for b in per_block:
            v = block(b, v)
        return v

    return step


if __name__ == "__main__":
    serve_steps(make_step)
