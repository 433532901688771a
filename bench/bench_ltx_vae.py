#!/usr/bin/env python3
"""Peer of bench_ltx_vae: the LTX video decoder in torch, float32, with
the benchmark's weights and latent (bench/torch_peer.py data file), decoded
whole: latent un-normalised by the per-channel statistics, conv_in, residual
stages modulated by the decode timestep 0.05 between depth-to-space stages,
the output modulation, conv_out and the 4 x 4 unpatchify. Time padding of
every convolution: one copy of the first frame in front, one of the last
behind.

Usage: bench_ltx_vae.py THREADS
Timed in turns with the benchmark (torch_peer.serve_named: "load <file>",
"run whole", "diff <file> whole")."""
import math
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_named  # noqa: E402

W = {}
P = 4
WIDTHS = [1024, 512, 256, 128]
LAYERS = 5


def conv(p, x, cin, cout):
    x = torch.cat([x[:, :1], x, x[:, -1:]], 1)
    w = W[p + ".conv.weight"].reshape(cout, cin, 3, 3, 3)
    return F.conv3d(x[None], w, W[p + ".conv.bias"], padding=(0, 1, 1))[0]


def pixel_norm(x, eps):
    return x / torch.sqrt((x * x).mean(0, keepdim=True) + eps)


def timestep_embedder(p, t):
    f = torch.exp(-math.log(10000.0) * torch.arange(128, dtype=torch.float32) / 128)
    e = torch.cat([torch.cos(t * f), torch.sin(t * f)])
    h = F.linear(e, W[p + ".linear_1.weight"], W[p + ".linear_1.bias"])
    return F.linear(F.silu(h), W[p + ".linear_2.weight"], W[p + ".linear_2.bias"])


def resnet(p, x, c, temb):
    shift1, scale1, shift2, scale2 = ((W[p + ".scale_shift_table"] + temb.reshape(4, c))[:, :, None, None, None])
    h = pixel_norm(x, 1e-6) * (1 + scale1) + shift1
    h = conv(p + ".conv1", F.silu(h), c, c)
    h = pixel_norm(h, 1e-6) * (1 + scale2) + shift2
    return conv(p + ".conv2", F.silu(h), c, c) + x


def depth_to_space(p, x, cin):
    y = conv(p + ".conv", x, cin, cin * 4)
    c, t, h, w = cin // 2, y.shape[1], y.shape[2], y.shape[3]
    y = y.reshape(c, 2, 2, 2, t, h, w).permute(0, 4, 1, 5, 2, 6, 3).reshape(c, t * 2, h * 2, w * 2)
    return y[:, 1:]


def decode(z):
    mean = W["per_channel_statistics.mean-of-means"][:, None, None, None]
    std = W["per_channel_statistics.std-of-means"][:, None, None, None]
    t = torch.tensor(0.05) * W["decoder.timestep_scale_multiplier"][0]
    x = conv("decoder.conv_in", z * std + mean, 128, WIDTHS[0])
    for s, c in enumerate(WIDTHS):
        p = "decoder.up_blocks.%d" % (2 * s)
        temb = timestep_embedder(p + ".time_embedder.timestep_embedder", t)
        for j in range(LAYERS):
            x = resnet(p + ".res_blocks.%d" % j, x, c, temb)
        if s < 3:
            x = depth_to_space("decoder.up_blocks.%d" % (2 * s + 1), x, c)
    c = WIDTHS[-1]
    emb = timestep_embedder("decoder.last_time_embedder.timestep_embedder", t)
    shift, scale = (W["decoder.last_scale_shift_table"] + emb.reshape(2, c))[:, :, None, None, None]
    x = pixel_norm(x, 1e-8) * (1 + scale) + shift
    x = conv("decoder.conv_out", F.silu(x), c, 3 * P * P)
    cp, t, h, w = x.shape
    x = x.reshape(3, P, P, t, h, w).permute(0, 3, 4, 2, 5, 1)
    return x.reshape(3, t, h * P, w * P)


def main():
    def make_runs(arrays):
        W.update(arrays)
        return {"whole": lambda: decode(arrays["latent"])}

    serve_named(make_runs)


if __name__ == "__main__":
    main()
