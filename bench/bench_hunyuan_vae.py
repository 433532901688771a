#!/usr/bin/env python3
"""Peer of bench_hunyuan_vae: the Hunyuan video decoder in torch,
float32, with the benchmark's weights and latent (bench/torch_peer.py data
file), run over the whole sequence at once: every causal convolution pads
time in front with copies of the first frame, and the temporal upsamplers
take the first frame in space only.

Usage: bench_hunyuan_vae.py THREADS
Timed in turns with the benchmark (torch_peer.serve_named: "load <file>",
"run decode", "diff <file> decode")."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_named  # noqa: E402

W = {}
LEVELS = [1024, 1024, 512, 256, 128]
LATENT = 32


def conv3d(p, x, cin, cout, k):
    w = W[p + "weight"].reshape(cout, cin, k, k, k)
    return F.conv3d(x[None], w, W[p + "bias"].reshape(-1))[0]


def conv(p, x, cin, cout):
    """Causal 3x3x3 convolution of (C, T, H, W)."""
    x = torch.cat([x[:, :1], x[:, :1], x], 1)
    x = F.pad(x[None], (1, 1, 1, 1, 0, 0), mode="replicate")[0]
    return conv3d(p + "conv.", x, cin, cout, 3)


def rms_norm(p, x):
    g = W[p + "gamma"].reshape(-1)
    return x * torch.rsqrt((x * x).mean(0, keepdim=True) + 1e-12) * g[:, None, None, None]


def shuffle(x, ft, fs):
    c = x.shape[0] // (ft * fs * fs)
    t, h, w = x.shape[1:]
    x = x.reshape(ft, fs, fs, c, t, h, w).permute(3, 4, 0, 5, 1, 6, 2)
    return x.reshape(c, t * ft, h * fs, w * fs)


def resnet(p, x, c):
    h = conv(p + "conv1.", F.silu(rms_norm(p + "norm1.", x)), c, c)
    return conv(p + "conv2.", F.silu(rms_norm(p + "norm2.", h)), c, c) + x


def attention(p, x, c):
    n = rms_norm(p + "norm.", x)
    q, k, v = (conv3d(p + name + ".", n, c, c, 1).reshape(c, -1).t() for name in ("q", "k", "v"))
    a = F.scaled_dot_product_attention(q[None], k[None], v[None])[0]
    return conv3d(p + "proj_out.", a.t().reshape(x.shape), c, c, 1) + x


def upsample(p, x, cin, cout, temporal):
    factor = 8 if temporal else 4
    r = cout * factor // cin
    h = conv(p + "conv.", x, cin, cout * factor)
    if not temporal:
        return shuffle(h, 1, 2) + shuffle(x.repeat_interleave(r, 0), 1, 2)
    h0 = shuffle(h[:, :1], 1, 2)[:cout]
    s0 = shuffle(x[:, :1].repeat_interleave(r // 2, 0), 1, 2)
    if x.shape[1] == 1:
        return h0 + s0
    h = torch.cat([h0, shuffle(h[:, 1:], 2, 2)], 1)
    s = torch.cat([s0, shuffle(x[:, 1:].repeat_interleave(r, 0), 2, 2)], 1)
    return h + s


def decode(z):
    p = "decoder."
    c0 = LEVELS[0]
    h = conv(p + "conv_in.", z, LATENT, c0) + z.repeat_interleave(c0 // LATENT, 0)
    h = resnet(p + "mid.block_1.", h, c0)
    h = attention(p + "mid.attn_1.", h, c0)
    h = resnet(p + "mid.block_2.", h, c0)
    for level, c in enumerate(LEVELS):
        for j in range(3):
            h = resnet(p + "up.%d.block.%d." % (level, j), h, c)
        if level < 4:
            h = upsample(p + "up.%d.upsample." % level, h, c, LEVELS[level + 1], level < 2)
    return conv(p + "conv_out.", F.silu(rms_norm(p + "norm_out.", h)), LEVELS[-1], 3)


def main():
    def make_runs(arrays):
        W.update(arrays)
        z = arrays["latent"]  # (32, T, H, W)
        return {"decode": lambda: decode(z)}

    serve_named(make_runs)


if __name__ == "__main__":
    main()
