#!/usr/bin/env python3
"""Peer of bench_unet_step: the SD 1.5 UNet (model_channels 320, 1x1
convolution projections, 8 heads, context 768) in torch, float32, random
weights, one step on a 64x64 latent with 77 context tokens at batch 1 and 2.

Usage: bench_unet_step.py THREADS, then one command per line on stdin
(bench/torch_peer.py serve): "setup BATCH" makes the inputs and runs one
warm-up step ("ready"), "run" answers the milliseconds of one step,
"threads N" sets torch's thread count ("ready"), "openvino" converts the
network at the inputs of the last set-up to OpenVINO ("ready <what runs>")
and "run_openvino" answers the milliseconds of one step of that."""
import math
import os
import sys

import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import openvino_run, serve, timed_ms  # noqa: E402

MC, CONTEXT, HEADS = 320, 768, 8
MULT, RES, ATTN_LEVELS = (1, 2, 4, 4), 2, (0, 1, 2)


def gn(c):
    return nn.GroupNorm(32, c, eps=1e-6)


class ResBlock(nn.Module):
    def __init__(self, cin, cout, emb):
        super().__init__()
        self.in_norm, self.in_conv = gn(cin), nn.Conv2d(cin, cout, 3, padding=1)
        self.emb = nn.Linear(emb, cout)
        self.out_norm, self.out_conv = gn(cout), nn.Conv2d(cout, cout, 3, padding=1)
        self.skip = nn.Conv2d(cin, cout, 1) if cin != cout else nn.Identity()

    def forward(self, x, emb):
        h = self.in_conv(F.silu(self.in_norm(x)))
        h = h + self.emb(F.silu(emb))[:, :, None, None]
        h = self.out_conv(F.silu(self.out_norm(h)))
        return self.skip(x) + h


class Attention(nn.Module):
    def __init__(self, dim, kv):
        super().__init__()
        self.q, self.k, self.v = nn.Linear(dim, dim, bias=False), nn.Linear(kv, dim, bias=False), nn.Linear(kv, dim, bias=False)
        self.out = nn.Linear(dim, dim)

    def forward(self, x, ctx):
        n, l, dim = x.shape
        d = dim // HEADS
        split = lambda t: t.reshape(n, t.shape[1], HEADS, d).transpose(1, 2)
        q, k, v = split(self.q(x)), split(self.k(ctx)), split(self.v(ctx))
        return self.out(F.scaled_dot_product_attention(q, k, v).transpose(1, 2).reshape(n, l, dim))


class Transformer(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.norm, self.proj_in, self.proj_out = gn(c), nn.Conv2d(c, c, 1), nn.Conv2d(c, c, 1)
        self.n1, self.n2, self.n3 = nn.LayerNorm(c), nn.LayerNorm(c), nn.LayerNorm(c)
        self.a1, self.a2 = Attention(c, c), Attention(c, CONTEXT)
        self.ff_in, self.ff_out = nn.Linear(c, 8 * c), nn.Linear(4 * c, c)

    def forward(self, x, ctx):
        n, c, h, w = x.shape
        t = self.proj_in(self.norm(x)).reshape(n, c, h * w).transpose(1, 2)
        u = self.n1(t)
        t = self.a1(u, u) + t
        t = self.a2(self.n2(t), ctx) + t
        a, g = self.ff_in(self.n3(t)).chunk(2, dim=-1)
        t = self.ff_out(a * F.gelu(g)) + t
        return self.proj_out(t.transpose(1, 2).reshape(n, c, h, w)) + x


class UNet(nn.Module):
    def __init__(self):
        super().__init__()
        emb = 4 * MC
        self.time = nn.Sequential(nn.Linear(MC, emb), nn.SiLU(), nn.Linear(emb, emb))
        self.conv_in = nn.Conv2d(4, MC, 3, padding=1)
        self.down, chans, ch = nn.ModuleList(), [MC], MC
        for level, m in enumerate(MULT):
            for _ in range(RES):
                self.down.append(nn.ModuleList([ResBlock(ch, m * MC, emb)] +
                                               ([Transformer(m * MC)] if level in ATTN_LEVELS else [])))
                ch = m * MC
                chans.append(ch)
            if level != len(MULT) - 1:
                self.down.append(nn.Conv2d(ch, ch, 3, stride=2, padding=1))
                chans.append(ch)
        self.mid = nn.ModuleList([ResBlock(ch, ch, emb), Transformer(ch), ResBlock(ch, ch, emb)])
        self.up = nn.ModuleList()
        for level in reversed(range(len(MULT))):
            for j in range(RES + 1):
                out = MULT[level] * MC
                block = [ResBlock(ch + chans.pop(), out, emb)]
                ch = out
                if level in ATTN_LEVELS:
                    block.append(Transformer(ch))
                if level > 0 and j == RES:
                    block.append(nn.Conv2d(ch, ch, 3, padding=1))
                self.up.append(nn.ModuleList(block))
        self.out_norm, self.conv_out = gn(ch), nn.Conv2d(MC, 4, 3, padding=1)

    def forward(self, x, t, ctx):
        half = MC // 2
        freqs = torch.exp(-math.log(10000) * torch.arange(half, dtype=torch.float32) / half)
        args = t[:, None] * freqs[None]
        emb = self.time(torch.cat([torch.cos(args), torch.sin(args)], dim=-1))
        h = self.conv_in(x)
        hs = [h]
        for block in self.down:
            if isinstance(block, nn.Conv2d):
                h = block(h)
            else:
                h = block[0](h, emb)
                if len(block) > 1:
                    h = block[1](h, ctx)
            hs.append(h)
        h = self.mid[2](self.mid[1](self.mid[0](h, emb), ctx), emb)
        for block in self.up:
            h = block[0](torch.cat([h, hs.pop()], dim=1), emb)
            for layer in block[1:]:
                if isinstance(layer, Transformer):
                    h = layer(h, ctx)
                else:
                    h = layer(F.interpolate(h, scale_factor=2, mode="nearest"))
        return self.conv_out(F.silu(self.out_norm(h)))


def main():
    torch.set_num_threads(int(sys.argv[1]))
    torch.manual_seed(0)
    model = UNet().eval()
    state = {}

    def setup(batch):
        batch = int(batch)
        state["inputs"] = (torch.randn(batch, 4, 64, 64), torch.full((batch,), 500.0), torch.randn(batch, 77, CONTEXT))
        model(*state["inputs"])
        return "ready"

    serve({"setup": setup, "run": lambda: timed_ms(lambda: model(*state["inputs"]))},
          lambda: openvino_run(model, state["inputs"]))


if __name__ == "__main__":
    main()
