#!/usr/bin/env python3
"""Peer of bench_mage_decode: the Mage autoencoder's diffusion decoder at its
released widths (hidden 384, 21 modulated blocks, noise embedding 128, window
32, the per-pixel head of width 32) in torch, float32, with the
benchmark's weights and latent (made by the name-seeded generator of
tests/fixtures/reference_arrays.py) and the same patch basis.

Usage: bench_mage_decode.py THREADS SIDE OUT_PATH
Serves the benchmark (torch_peer.serve_runs): the set-up decodes once, writes
the raw decoder output (float32, NCHW) to OUT_PATH and answers
"ready <peak RSS MiB>"; every "run" times one decode."""
import math
import os
import resource
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
from reference_arrays import fan_in_values, fixture_values  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_runs  # noqa: E402

PREFIX = "first_stage_model.pipeline."
LAT, HID, DEPTH, NOISE, WINDOW = 128, 384, 21, 128, 32
PATCH, PIX, PIX_BLOCKS, BASIS = 16, 32, 3, 64


def param(name, ne):
    """Weights with ggml extents `ne` (numpy shape reversed)."""
    return torch.from_numpy(fan_in_values(PREFIX + name, ne)).float()


def patch_basis():
    """(256, 64): row 16 r + c holds the 64 basis values of pixel (r, c)."""
    k = np.array([np.float32(8 * m) / np.float32(7) for m in range(8)], dtype=np.float32)
    i = (np.arange(16, dtype=np.float32) / np.float32(15)).astype(np.float32)
    pi = np.float32(math.pi)
    cr = np.cos((k[None, :] * i[:, None]) * pi).astype(np.float32)  # [r, v]
    cc = np.cos((k[None, :] * i[:, None]) * pi).astype(np.float32)  # [c, u]
    w = (np.float32(1) / (np.float32(1) + k[:, None] * k[None, :])).astype(np.float32)  # [u, v]
    b = (cr[:, None, None, :] * cc[None, :, :, None]) * w[None, None, :, :]  # [r, c, u, v]
    return torch.from_numpy(b.reshape(256, 64).astype(np.float32))


class Conv(torch.nn.Module):
    def __init__(self, p, cin, cout, k, stride=1, pad=0, groups=1, bias=True):
        super().__init__()
        self.w = param(p + ".weight", (k, k, cin // groups, cout))
        self.b = param(p + ".bias", (cout,)) if bias else None
        self.stride, self.pad, self.groups = stride, pad, groups

    def forward(self, x):
        return F.conv2d(x, self.w, self.b, stride=self.stride, padding=self.pad, groups=self.groups)


class Linear(torch.nn.Module):
    def __init__(self, p, fin, fout):
        super().__init__()
        self.w, self.b = param(p + ".weight", (fin, fout)), param(p + ".bias", (fout,))

    def forward(self, x):
        return F.linear(x, self.w, self.b)


def layer_norm2d(x):
    return F.layer_norm(x.permute(0, 2, 3, 1), (x.shape[1],), eps=1e-6).permute(0, 3, 1, 2)


class TEmbedder(torch.nn.Module):
    def __init__(self, p):
        super().__init__()
        self.l0, self.l2 = Linear(p + "mlp.0", 256, HID), Linear(p + "mlp.2", HID, HID)

    def forward(self, t):
        f = torch.exp(-math.log(10000.0) * torch.arange(128, dtype=torch.float32) / 128)
        e = torch.cat([torch.cos(t[:, None] * f), torch.sin(t[:, None] * f)], -1)
        return self.l2(F.silu(self.l0(e)))


class DiCo(torch.nn.Module):
    def __init__(self, p, c):
        super().__init__()
        self.mod = Linear(p + "adaLN_modulation.1", c, 6 * c)
        self.conv1, self.conv3 = Conv(p + "conv1", c, c, 1), Conv(p + "conv3", c, c, 1)
        self.conv2 = Conv(p + "conv2", c, c, 3, pad=1, groups=c)
        self.ca = Conv(p + "ca.1", c, c, 1)
        self.conv4, self.conv5 = Conv(p + "conv4", c, 4 * c, 1), Conv(p + "conv5", 4 * c, c, 1)

    def forward(self, x, c):
        shift1, scale1, gate1, shift2, scale2, gate2 = self.mod(F.silu(c))[:, :, None, None].chunk(6, dim=1)
        h = self.conv2(self.conv1(layer_norm2d(x) * (scale1 + 1) + shift1))
        h = F.gelu(h)
        x = x + self.conv3(h * torch.sigmoid(self.ca(h.mean((2, 3), keepdim=True)))) * gate1
        h = self.conv5(F.gelu(self.conv4(layer_norm2d(x) * (scale2 + 1) + shift2)))
        return x + h * gate2


class GroupNorm(torch.nn.Module):
    def __init__(self, p, c):
        super().__init__()
        self.w, self.b = param(p + ".weight", (c,)), param(p + ".bias", (c,))

    def forward(self, x):
        return F.group_norm(x, 32, self.w, self.b, 1e-6)


class Resnet(torch.nn.Module):
    def __init__(self, p, c):
        super().__init__()
        self.n1, self.c1 = GroupNorm(p + "norm1", c), Conv(p + "conv1", c, c, 3, pad=1)
        self.n2, self.c2 = GroupNorm(p + "norm2", c), Conv(p + "conv2", c, c, 3, pad=1)

    def forward(self, x):
        return x + self.c2(F.silu(self.n2(self.c1(F.silu(self.n1(x))))))


class WindowAttn(torch.nn.Module):
    def __init__(self, p, c):
        super().__init__()
        self.norm = GroupNorm(p + "norm", c)
        self.q, self.k, self.v = (Conv(p + s, c, c, 1) for s in "qkv")
        self.proj = Conv(p + "proj_out", c, c, 1)

    def forward(self, x):
        n_, C, h_, w_ = x.shape
        s = WINDOW
        y = self.norm(x)
        pad_w, pad_h = (s - w_ % s) % s, (s - h_ % s) % s
        q, k, v = (F.pad(m(y), (0, pad_w, 0, pad_h), mode="replicate") for m in (self.q, self.k, self.v))
        nh, nw = (h_ + pad_h) // s, (w_ + pad_w) // s

        def tokens(t):
            return t.reshape(n_, C, nh, s, nw, s).permute(0, 2, 4, 3, 5, 1).reshape(n_ * nh * nw, s * s, C)

        o = F.scaled_dot_product_attention(tokens(q), tokens(k), tokens(v))
        o = o.reshape(n_, nh, nw, s, s, C).permute(0, 5, 1, 3, 2, 4).reshape(n_, C, nh * s, nw * s)[:, :, :h_, :w_]
        return x + self.proj(o)


class LatentDecoder(torch.nn.Module):
    def __init__(self, p):
        super().__init__()
        self.conv_in = Conv(p + "conv_in", LAT, HID, 3, pad=1)
        self.blocks = torch.nn.ModuleList([Resnet(p + "block.%d." % i, HID) if i % 2 == 0 else
                                           WindowAttn(p + "block.%d." % i, HID) for i in range(5)])
        self.norm_out = GroupNorm(p + "norm_out", HID)
        self.conv_out = Conv(p + "conv_out", HID, HID, 3, pad=1)

    def forward(self, z):
        y = self.conv_in(z)
        for b in self.blocks:
            y = b(y)
        return self.conv_out(F.silu(self.norm_out(y)))


class MLPRes(torch.nn.Module):
    def __init__(self, p):
        super().__init__()
        self.mod = Linear(p + "adaLN_modulation.1", PIX, 3 * PIX)
        self.ln_w, self.ln_b = param(p + "in_ln.weight", (PIX,)), param(p + "in_ln.bias", (PIX,))
        self.m0, self.m2 = Linear(p + "mlp.0", PIX, PIX), Linear(p + "mlp.2", PIX, PIX)

    def forward(self, x, y):
        shift, scale, gate = self.mod(F.silu(y)).chunk(3, -1)
        h = F.layer_norm(x, (PIX,), self.ln_w, self.ln_b, eps=1e-6) * (scale + 1) + shift
        return x + gate * self.m2(F.silu(self.m0(h)))


class Denoiser(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.latent = LatentDecoder("y_embedder.decoder.")
        self.t_embedder = TEmbedder("t_embedder.")
        self.proj1 = Conv("s_embedder.proj1", 3, NOISE, PATCH, stride=PATCH, bias=False)
        self.proj2 = Conv("s_embedder.proj2", NOISE + HID, HID, 1)
        self.blocks = torch.nn.ModuleList([DiCo("blocks.%d." % i, HID) for i in range(DEPTH)])
        self.cond_embed = Linear("dec_net.cond_embed", HID, 256 * PIX)
        self.y_x = Conv("y_embedder_x", HID, 256 * PIX, 1)
        self.x_embed = Linear("x_embedder.embedder.0", 3 + PIX + BASIS, PIX)
        self.input_proj = Linear("dec_net.input_proj", PIX, PIX)
        self.res = torch.nn.ModuleList([MLPRes("dec_net.res_blocks.%d." % r) for r in range(PIX_BLOCKS)])
        self.final_norm = param("final_layer.norm.weight", (PIX,))
        self.final = Linear("final_layer.linear", PIX, 3)
        self.basis = patch_basis()

    def forward(self, z):
        n, _, h, w = z.shape
        T = n * h * w
        e = self.latent(z)
        x0 = torch.zeros(n, 3, PATCH * h, PATCH * w)
        temb = self.t_embedder(torch.zeros(n))
        s = self.proj2(torch.cat([self.proj1(x0), e], 1))
        for b in self.blocks:
            s = b(s, temb)
        cond = self.cond_embed(s.permute(0, 2, 3, 1).reshape(T, HID)).reshape(T, 256, PIX)
        g = self.y_x(e).reshape(n, PIX, 256, h, w).permute(0, 3, 4, 2, 1).reshape(T, 256, PIX)
        a = torch.cat([torch.zeros(T, 256, 3), g, self.basis[None].expand(T, 256, BASIS)], -1)
        x = self.input_proj(self.x_embed(a))
        for r in self.res:
            x = r(x, cond)
        x = x / torch.sqrt((x * x).mean(-1, keepdim=True) + 1e-6) * self.final_norm
        x = self.final(x)  # (T, 256, 3): token (item, row, col), pixel 16 r + c
        return x.reshape(n, h, w, PATCH, PATCH, 3).permute(0, 5, 1, 3, 2, 4).reshape(n, 3, PATCH * h, PATCH * w)


def main():
    threads, side, out_path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    torch.set_num_threads(threads)
    decoder = Denoiser()
    z = torch.from_numpy(fixture_values("bench.mage.latent", (1, LAT, side, side), -2, 2)).float()

    def setup():
        decoder(z).numpy().astype("<f4").tofile(out_path)
        return "%.1f" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)

    serve_runs(lambda: decoder(z), setup)


if __name__ == "__main__":
    main()
