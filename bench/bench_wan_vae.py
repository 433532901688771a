#!/usr/bin/env python3
"""Peer of bench_wan_vae: the 16-channel Wan decoder in torch, float32,
with the benchmark's weights and latents (bench/torch_peer.py data file).
Latent frames are decoded one at a time; every causal convolution keeps the
last two frames of its input for the next one, and the temporal upsamplers
leave the first frame alone.

Usage: bench_wan_vae.py THREADS
Timed in turns with the benchmark (torch_peer.serve_named: "load <file>",
"run image", "run clip", "diff <file> image")."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_named  # noqa: E402

W = {}


class Cache:
    def __init__(self):
        self.slots = {}
        self.index = 0


class CausalConv3d:
    def __init__(self, p, cin, cout, k, pad=(0, 0, 0)):
        kt, kh, kw = k
        self.w = W[p + "weight"].reshape(cout, cin, kt, kh, kw)
        self.b = W[p + "bias"]
        self.pad = pad

    def __call__(self, x, cache_x=None):
        pt, ph, pw = self.pad
        front = 2 * pt
        if cache_x is not None and pt > 0:
            x = torch.cat([cache_x, x], 1)
            front = 2 * pt - cache_x.shape[1]
        x = F.pad(x, (pw, pw, ph, ph, front, 0))
        return F.conv3d(x[None], self.w, self.b)[0]


def conv2d(p, x, cin, cout, k, stride=1, pad=0):
    """x (C, T, H, W): the convolution on every frame."""
    w = W[p + "weight"].reshape(cout, cin, k, k)
    return F.conv2d(x.transpose(0, 1), w, W[p + "bias"], stride=stride, padding=pad).transpose(0, 1)


def rms_norm(p, x):
    g = W[p + "gamma"].reshape(-1)
    return x * torch.rsqrt((x * x).mean(0, keepdim=True) + 1e-12) * g[:, None, None, None]


def cached(conv, x, cache):
    i = cache.index
    slot = cache.slots.get(i)
    cache_x = x[:, -2:]
    if cache_x.shape[1] < 2 and slot is not None:
        cache_x = torch.cat([slot[:, -1:], cache_x], 1)
    out = conv(x, slot)
    cache.slots[i] = cache_x
    cache.index += 1
    return out


class ResidualBlock:
    def __init__(self, p, cin, cout):
        self.p = p
        self.c2 = CausalConv3d(p + "residual.2.", cin, cout, (3, 3, 3), (1, 1, 1))
        self.c6 = CausalConv3d(p + "residual.6.", cout, cout, (3, 3, 3), (1, 1, 1))
        self.sc = CausalConv3d(p + "shortcut.", cin, cout, (1, 1, 1)) if cin != cout else None

    def __call__(self, x, cache, chunk):
        h = self.sc(x) if self.sc else x
        x = cached(self.c2, F.silu(rms_norm(self.p + "residual.0.", x)), cache)
        x = cached(self.c6, F.silu(rms_norm(self.p + "residual.3.", x)), cache)
        return x + h


class AttentionBlock:
    def __init__(self, p, c):
        self.p, self.c = p, c

    def __call__(self, x, cache, chunk):
        c, t, h, w = x.shape
        y = conv2d(self.p + "to_qkv.", rms_norm(self.p + "norm.", x), c, 3 * c, 1)
        q, k, v = (u.permute(1, 2, 3, 0).reshape(t, h * w, c) for u in y.chunk(3, 0))
        a = F.scaled_dot_product_attention(q, k, v).reshape(t, h, w, c).permute(3, 0, 1, 2)
        return conv2d(self.p + "proj.", a, c, c, 1) + x


class Resample:
    def __init__(self, p, c, mode):
        self.p, self.c, self.mode = p, c, mode
        if mode == "upsample3d":
            self.tc = CausalConv3d(p + "time_conv.", c, 2 * c, (3, 1, 1), (1, 0, 0))

    def __call__(self, x, cache, chunk):
        if self.mode == "upsample3d":
            i = cache.index
            cache.index += 1
            if chunk != 0:
                slot = cache.slots.get(i)
                cache_x = x[:, -2:]
                if cache_x.shape[1] < 2 and slot is not None:
                    cache_x = torch.cat([slot[:, -1:], cache_x], 1)
                if chunk == 1:
                    if cache_x.shape[1] < 2:
                        cache_x = torch.cat([torch.zeros_like(cache_x), cache_x], 1)
                    x = self.tc(x)
                else:
                    x = self.tc(x, slot)
                cache.slots[i] = cache_x
                c, t = self.c, x.shape[1]
                x = x.reshape(2, c, t, *x.shape[2:]).permute(1, 2, 0, 3, 4).reshape(c, 2 * t, *x.shape[2:])
        x = F.interpolate(x, scale_factor=2.0, mode="nearest")
        return conv2d(self.p + "resample.1.", x, self.c, self.c // 2, 3, pad=1)


class Decoder3d:
    def __init__(self, p, base=96, zc=16, cout=3, mult=(1, 2, 4, 4), nres=2, temporal=(True, True, False)):
        dims = [base * mult[-1]] + [base * m for m in reversed(mult)]
        self.p = p
        self.conv1 = CausalConv3d(p + "conv1.", zc, dims[0], (3, 3, 3), (1, 1, 1))
        self.middle = [ResidualBlock(p + "middle.0.", dims[0], dims[0]), AttentionBlock(p + "middle.1.", dims[0]),
                       ResidualBlock(p + "middle.2.", dims[0], dims[0])]
        self.stages = []
        n = 0
        for i in range(len(mult)):
            cin = dims[i] // 2 if i in (1, 2, 3) else dims[i]
            for j in range(nres + 1):
                self.stages.append(ResidualBlock(p + "upsamples.%d." % n, cin if j == 0 else dims[i + 1], dims[i + 1]))
                n += 1
            if i != len(mult) - 1:
                mode = "upsample3d" if temporal[i] else "upsample2d"
                self.stages.append(Resample(p + "upsamples.%d." % n, dims[i + 1], mode))
                n += 1
        self.head = CausalConv3d(p + "head.2.", dims[-1], cout, (3, 3, 3), (1, 1, 1))

    def __call__(self, x, cache, chunk):
        x = cached(self.conv1, x, cache)
        for b in self.middle + self.stages:
            x = b(x, cache, chunk)
        return cached(self.head, F.silu(rms_norm(self.p + "head.0.", x)), cache)


def decode(decoder, conv2, z):
    """z (C, L, H, W) -> (3, 1 + 4(L - 1), 8H, 8W)."""
    x = conv2(z)
    cache, outs = Cache(), []
    for i in range(x.shape[1]):
        cache.index = 0
        outs.append(decoder(x[:, i:i + 1], cache, i))
    return torch.cat(outs, 1)


def main():
    def make_runs(arrays):
        W.update(arrays)
        decoder = Decoder3d("decoder.")
        conv2 = CausalConv3d("conv2.", 16, 16, (1, 1, 1))
        image = arrays["latent_image"][0][:, None]  # (16, 1, H, W)
        clip = arrays["latent_clip"]  # (16, L, H, W)
        return {"image": lambda: decode(decoder, conv2, image), "clip": lambda: decode(decoder, conv2, clip)}

    serve_named(make_runs)


if __name__ == "__main__":
    main()
