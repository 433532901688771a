#!/usr/bin/env python3
"""Peer of bench_h3vae_decode: the ZoduRuv-U3 transformer decoder in torch
float32, with the benchmark's weights, latent and rotary tables
(bench/torch_peer.py data file). The windowed decoder attends window by
window (5 frames x 16 x 16 tokens plus the registers of the chunks the window
touches; the registers of a chunk over the whole chunk), on the aligned grid
in even blocks and the shifted one in odd blocks; the full decoder attends
over the whole sequence. Attention is torch's scaled_dot_product_attention.

Usage: bench_h3vae_decode.py THREADS
Timed in turns with the benchmark (torch_peer.serve_named: "load <file>",
"run sol", "run full", "diff <file> sol|full")."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_named  # noqa: E402

HIDDEN, LAYERS, PATCH = 512, 4, 4
A = {}


def linear(p, x):
    return F.linear(x, A[p + ".weight"], A[p + ".bias"])


def rms(x, w=None, eps=1e-5):
    y = x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps)
    return y if w is None else y * w


def rotate(x, table):
    """x (M, heads, 64); table (M, F, 2, 2): channel j pairs with j + F."""
    f = table.shape[1]
    c, s = table[:, None, :, 0, 0], table[:, None, :, 1, 0]
    a, b = x[..., :f], x[..., f:2 * f]
    return torch.cat([a * c - b * s, a * s + b * c, x[..., 2 * f:]], -1)


def problems(W, H, T, shifted):
    """(query rows, key rows) of every attention problem of a grid."""
    t, n, out = W * H, W * H * T, []
    for c in range((T + 4) // 5):
        regs = n + 5 * c + torch.arange(5)
        out.append((regs, torch.cat([torch.arange(5 * c * t, min(5 * c + 5, T) * t), regs])))
    st, ss = (-2, -8) if shifted else (0, 0)
    for w in range(st, T, 5):
        f0, f1 = max(w, 0), min(w + 5, T)
        regs = torch.cat([n + 5 * c + torch.arange(5) for c in sorted({f // 5 for f in range(f0, f1)})])
        for y0 in range(ss, H, 16):
            for x0 in range(ss, W, 16):
                f, y, x = torch.meshgrid(torch.arange(f0, f1), torch.arange(max(y0, 0), min(y0 + 16, H)),
                                         torch.arange(max(x0, 0), min(x0 + 16, W)), indexing="ij")
                q = ((f * H + y) * W + x).reshape(-1)
                out.append((q, torch.cat([q, regs])))
    return out


def attend(q, k, v):
    """q (Lq, heads, 64), k and v (Lk, heads, 64) -> (Lq, heads, 64)."""
    return F.scaled_dot_product_attention(q.transpose(0, 1), k.transpose(0, 1), v.transpose(0, 1)).transpose(0, 1)


def attention(p, x, table, probs):
    m, heads = x.shape[0], HIDDEN // 64
    qkv = linear(p + ".to_qkv", x).reshape(m, heads, 3, 64)
    q, k, v = rotate(rms(qkv[:, :, 0]), table), rotate(rms(qkv[:, :, 1]), table), qkv[:, :, 2]
    if probs is None:
        o = torch.cat([attend(q[:, h:h + 1], k[:, h:h + 1], v[:, h:h + 1]) for h in range(heads)], 1)
    else:
        o = torch.empty_like(q)
        for qi, ki in probs:
            o[qi] = attend(q[qi], k[ki], v[ki])
    return linear(p + ".to_out", o.reshape(m, HIDDEN))


def decode(kind, z, tables, probs):
    """z (24, T, H, W) -> frames (3, F, 16H, 16W)."""
    p = kind + ".decoder"
    _, T, H, W = z.shape
    n = T * H * W
    sol = kind == "sol"
    x = linear(p + ".x_embedder", z.permute(1, 2, 3, 0).reshape(n, 24))
    regs = torch.cat([A[p + ".register_tokens"], torch.zeros(1, HIDDEN)])
    x = torch.cat([x, regs.repeat((T + 4) // 5 if sol else 1, 1)])
    for i in range(LAYERS):
        b = "%s.%s.%d" % (p, "blocks" if sol else "transformer_blocks", i)
        odd = sol and i % 2 == 1
        h = x + attention(b + ".attn", rms(x, A[b + ".norm1.weight"]), tables[odd], probs[odd] if sol else None) \
            * A[b + ".scale1"]
        u = linear(b + ".ff.w1", rms(h, A[b + ".norm2.weight"]))
        u = F.silu(u[:, :4 * HIDDEN]) * u[:, 4 * HIDDEN:]
        x = h + linear(b + ".ff.w2", u) * A[b + ".scale2"]
    y = F.layer_norm(x[:n], (HIDDEN,), A[p + ".norm_out.weight"], A[p + ".norm_out.bias"], eps=1e-5)
    y = linear(p + ".proj_out", y)
    y = y.reshape(T, H, W, 3, PATCH, 16, 16).permute(3, 0, 4, 1, 5, 2, 6).reshape(3, T * PATCH, 16 * H, 16 * W)
    if sol:  # the first PATCH - 1 frames of every chunk of 5 latent frames go
        y = y[:, [f for f in range(T * PATCH) if f // PATCH % 5 != 0 or f % PATCH == PATCH - 1]]
    mean = torch.tensor([0.485, 0.456, 0.406])[:, None, None, None]
    std = torch.tensor([0.229, 0.224, 0.225])[:, None, None, None]
    return torch.clamp(y * std + mean, 0.0, 1.0)


def main():
    def make_runs(arrays):
        A.update(arrays)
        z = A["latent"]
        _, T, H, W = z.shape
        probs = [problems(W, H, T, False), problems(W, H, T, True)]
        runs = {}
        for kind in ("sol", "full"):
            tables = [A[kind + ".rope"], A[kind + ".rope_shifted"]]
            runs[kind] = lambda kind=kind, tables=tables: decode(kind, z, tables, probs)
        return runs

    serve_named(make_runs)


if __name__ == "__main__":
    main()
