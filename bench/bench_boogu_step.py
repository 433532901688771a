#!/usr/bin/env python3
"""Torch side of bench_boogu_step, run as a child of the benchmark so
that both sides are timed in turns under the same load: one Boogu Image
layer (kind 0: the double-stream layer with its joint image/text attention
and image self-attention; kind 1: the single-stream layer over text then
image), with zero-initialised modulated RMS norms, q/k RMS norms over each
head, rotation of adjacent pairs by a 2 x 2 matrix table, grouped key/value
heads, tanh-gated residuals and SwiGLU feed-forwards, in float32 with the
weights and inputs the benchmark wrote (bench/torch_peer.py reads them). The
attention is torch's scaled_dot_product_attention over the grouped heads.

Argument: the thread count. Reads one command per line on stdin and answers
one line on stdout:
  load <file> <kind>  -> "ready" after one warm-up run
  run                 -> milliseconds of one run of the layer
  diff <file>         -> "max |ours - torch| <v>, max |torch| <v>" of the
                         warm-up run against the array "ours" of the file
Errors answer "error <text>"."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402

EPS = 1e-5


def make_step(w, kind):
    txt, img, c = w["txt"], w["img"], w["c"].reshape(1, -1)  # (Lt, D), (Li, D), (1, A)
    pe = w["pe"]  # (S, 60, 2, 2)
    dim = txt.shape[1]
    lt = txt.shape[0]
    head = w["img_self_attn.norm_q.weight" if kind == 0 else "attn.norm_q.weight"].shape[0]
    heads = dim // head

    def rms(v, weight):
        return v * torch.rsqrt(v.pow(2).mean(-1, keepdim=True) + EPS) * weight

    def rope(v, table):
        pairs = v.reshape(*v.shape[:-1], v.shape[-1] // 2, 1, 2)  # (S, H, P, 1, 2)
        return (pairs * table).sum(-1).reshape(v.shape)  # table (S, 1, P, 2, 2)

    def attend(q, k, v):
        """q (S, H, d), k and v (S, K, d) -> (S, H·d), each key/value head shared by H / K query heads."""
        q, k, v = (u.transpose(0, 1) for u in (q, k, v))
        return F.scaled_dot_product_attention(q, k, v, enable_gqa=True).transpose(0, 1).reshape(q.shape[1], -1)

    def heads_of(x, weight):
        return F.linear(x, weight).reshape(x.shape[0], -1, head)

    def attention(p, x, table):
        q, k, v = heads_of(x, w[p + "to_q.weight"]), heads_of(x, w[p + "to_k.weight"]), heads_of(x, w[p + "to_v.weight"])
        q, k = rope(rms(q, w[p + "norm_q.weight"]), table), rope(rms(k, w[p + "norm_k.weight"]), table)
        return F.linear(attend(q, k, v), w[p + "to_out.0.weight"])

    def joint_attention(p, i, t, table):
        pp = p + "processor."
        q = torch.cat([heads_of(t, w[pp + "instruct_to_q.weight"]), heads_of(i, w[pp + "img_to_q.weight"])])
        k = torch.cat([heads_of(t, w[pp + "instruct_to_k.weight"]), heads_of(i, w[pp + "img_to_k.weight"])])
        v = torch.cat([heads_of(t, w[pp + "instruct_to_v.weight"]), heads_of(i, w[pp + "img_to_v.weight"])])
        q, k = rope(rms(q, w[p + "norm_q.weight"]), table), rope(rms(k, w[p + "norm_k.weight"]), table)
        a = attend(q, k, v)
        o = torch.cat([F.linear(a[:lt], w[pp + "instruct_out.weight"]), F.linear(a[lt:], w[pp + "img_out.weight"])])
        return F.linear(o, w[p + "to_out.0.weight"])

    def feed_forward(p, x):
        return F.linear(F.silu(F.linear(x, w[p + "linear_1.weight"])) * F.linear(x, w[p + "linear_3.weight"]),
                        w[p + "linear_2.weight"])

    def norm_zero(p, x):
        m = F.linear(F.silu(c), w[p + "linear.weight"], w[p + "linear.bias"]).chunk(4, -1)
        return (rms(x, w[p + "norm.weight"]) * (1 + m[0]),) + m[1:]

    table = pe[:, None]  # (S, 1, 60, 2, 2)

    def double():
        x1, g1, s1, h1 = norm_zero("img_norm1.", img)
        x2, b2, _, _ = norm_zero("img_norm2.", img)
        x3, g3, _, _ = norm_zero("img_norm3.", img)
        m1, e1, t1, u1 = norm_zero("instruct_norm1.", txt)
        m2, f2, _, _ = norm_zero("instruct_norm2.", txt)
        j = joint_attention("img_instruct_attn.", x1, m1, table)
        sa = attention("img_self_attn.", x3, table[lt:])
        i = img + rms(j[lt:], w["img_attn_norm.weight"]) * torch.tanh(g1) + \
            rms(sa, w["img_self_attn_norm.weight"]) * torch.tanh(g3)
        f = feed_forward("img_feed_forward.", rms(x2 * (1 + s1) + b2, w["img_ffn_norm1.weight"]))
        i = i + rms(f, w["img_ffn_norm2.weight"]) * torch.tanh(h1)
        t = txt + rms(j[:lt], w["instruct_attn_norm.weight"]) * torch.tanh(e1)
        f = feed_forward("instruct_feed_forward.", rms(m2 * (1 + t1) + f2, w["instruct_ffn_norm1.weight"]))
        t = t + rms(f, w["instruct_ffn_norm2.weight"]) * torch.tanh(u1)
        return torch.cat([t, i])

    def single():
        x = torch.cat([txt, img])
        n, g_attn, s_mlp, g_mlp = norm_zero("norm1.", x)
        x = x + rms(attention("attn.", n, table), w["norm2.weight"]) * torch.tanh(g_attn)
        f = feed_forward("feed_forward.", rms(x, w["ffn_norm1.weight"]) * (1 + s_mlp))
        return x + rms(f, w["ffn_norm2.weight"]) * torch.tanh(g_mlp)

    return double if kind == 0 else single


if __name__ == "__main__":
    serve_steps(make_step)
