#!/usr/bin/env python3
"""Peer of bench_vae_decode: the KL autoencoder's decoder (width 128, SD
shape) in torch, float32, with the benchmark's weights and latent (made
by the name-seeded generator of tests/fixtures/reference_arrays.py).

Usage: bench_vae_decode.py THREADS SIDE OUT_PATH
Serves the benchmark (torch_peer.serve_runs): its set-up decodes once,
writes the raw decoder output (float32, NCHW) to OUT_PATH and answers
"ready <peak RSS in MiB>"; every "run" times one decode; "openvino"
converts the decoder to OpenVINO and "run_openvino" times one decode of
that."""
import math
import os
import resource
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
from reference_arrays import fixture_values  # noqa: E402
from torch_peer import openvino_run, serve_runs  # noqa: E402

PREFIX = "first_stage_model."
MULT = (1, 2, 4, 4)
CH = 128


def param(name, shape):
    name = PREFIX + name
    if len(shape) >= 2:
        a = 1.0 / math.sqrt(int(np.prod(shape[1:])))
        return torch.from_numpy(fixture_values(name, shape, -a, a, 1.0 / 1024))
    return torch.from_numpy(fixture_values(name, shape, -1.0, 1.0))


class Conv(torch.nn.Module):
    def __init__(self, p, cin, cout, k):
        super().__init__()
        self.w = param(p + ".weight", (cout, cin, k, k))
        self.b = param(p + ".bias", (cout,))
        self.pad = k // 2

    def forward(self, x):
        return F.conv2d(x, self.w, self.b, padding=self.pad)


class Norm(torch.nn.Module):
    def __init__(self, p, c):
        super().__init__()
        self.w, self.b = param(p + ".weight", (c,)), param(p + ".bias", (c,))

    def forward(self, x):
        return F.group_norm(x, 32, self.w, self.b, 1e-6)


class Resnet(torch.nn.Module):
    def __init__(self, p, cin, cout):
        super().__init__()
        self.norm1, self.conv1 = Norm(p + ".norm1", cin), Conv(p + ".conv1", cin, cout, 3)
        self.norm2, self.conv2 = Norm(p + ".norm2", cout), Conv(p + ".conv2", cout, cout, 3)
        self.short = Conv(p + ".nin_shortcut", cin, cout, 1) if cin != cout else None

    def forward(self, x):
        h = self.conv1(F.silu(self.norm1(x)))
        h = self.conv2(F.silu(self.norm2(h)))
        return h + (self.short(x) if self.short is not None else x)


class Attn(torch.nn.Module):
    def __init__(self, p, c):
        super().__init__()
        self.norm = Norm(p + ".norm", c)
        self.q, self.k, self.v = (Conv(p + "." + s, c, c, 1) for s in ("q", "k", "v"))
        self.proj = Conv(p + ".proj_out", c, c, 1)

    def forward(self, x):
        n, c, h, w = x.shape
        y = self.norm(x)
        tok = lambda t: t.reshape(n, c, h * w).transpose(1, 2)
        a = F.scaled_dot_product_attention(tok(self.q(y)), tok(self.k(y)), tok(self.v(y)))
        return x + self.proj(a.transpose(1, 2).reshape(n, c, h, w))


class Decoder(torch.nn.Module):
    def __init__(self):
        super().__init__()
        c = CH * MULT[-1]
        self.post_quant = Conv("post_quant_conv", 4, 4, 1)
        self.conv_in = Conv("decoder.conv_in", 4, c, 3)
        self.mid = torch.nn.ModuleList([Resnet("decoder.mid.block_1", c, c), Attn("decoder.mid.attn_1", c),
                                        Resnet("decoder.mid.block_2", c, c)])
        self.levels = []
        block_in = c
        for i in reversed(range(len(MULT))):
            blocks = []
            for j in range(3):
                blocks.append(Resnet("decoder.up.%d.block.%d" % (i, j), block_in, CH * MULT[i]))
                block_in = CH * MULT[i]
            up = Conv("decoder.up.%d.upsample.conv" % i, block_in, block_in, 3) if i > 0 else None
            self.levels.append((blocks, up))
        self.norm_out = Norm("decoder.norm_out", block_in)
        self.conv_out = Conv("decoder.conv_out", block_in, 3, 3)

    def forward(self, z):
        h = self.conv_in(self.post_quant(z))
        for m in self.mid:
            h = m(h)
        for blocks, up in self.levels:
            for b in blocks:
                h = b(h)
            if up is not None:
                h = up(F.interpolate(h, scale_factor=2.0, mode="nearest"))
        return self.conv_out(F.silu(self.norm_out(h)))


def main():
    threads, side, out_path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    torch.set_num_threads(threads)
    decoder = Decoder()
    z = torch.from_numpy(fixture_values("bench.latent", (1, 4, side, side), -2, 2))

    def setup():
        decoder(z).numpy().astype("<f4").tofile(out_path)
        return "%.1f" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)

    serve_runs(lambda: decoder(z), setup, lambda: openvino_run(decoder, (z,)))


if __name__ == "__main__":
    main()
