#!/usr/bin/env python3
"""Peer of bench_h3_vocoder: the ZoduRuv-U3 vocoder in torch, float32,
with the benchmark's weights and input (bench/torch_peer.py data file): a
convolution, seven transposed-convolution stages (factor 800) each followed
by the mean of three anti-aliased multi-periodicity residual blocks, an
anti-aliased SnakeBeta, a convolution to one channel and a clamp; each
stereo side on its own.

Usage: bench_h3_vocoder.py THREADS
Timed in turns with the benchmark (torch_peer.serve_steps: "load <file> 1",
"run", "diff <file>")."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402

A = {}
KERNELS, RATES = (9, 9, 4, 4, 4, 4, 4), (5, 5, 2, 2, 2, 2, 2)


def conv(p, x, pad, dil=1):
    w = A[p + ".weight"]
    w = w[None] if w.dim() == 2 else w  # one output channel
    return F.conv1d(x, w, A.get(p + ".bias"), padding=pad, dilation=dil)


def activation(p, x):
    """x (1, C, T): up 2x (12 taps), SnakeBeta, down 2x (12 taps), replicated edges."""
    c = x.shape[1]
    up = A[p + ".upsample.filter"].reshape(1, 1, -1).repeat(c, 1, 1)
    down = A[p + ".downsample.lowpass.filter"].reshape(1, 1, -1).repeat(c, 1, 1)
    y = F.pad(x, (5, 5), mode="replicate")
    y = F.conv_transpose1d(y, up, stride=2, groups=c) * 2
    y = y[..., 15:-15]
    a = torch.exp(A[p + ".act.alpha"])[None, :, None]
    b = torch.exp(A[p + ".act.beta"])[None, :, None]
    y = y + torch.sin(y * a) ** 2 / (b + 1e-9)
    y = F.pad(y, (5, 6), mode="replicate")
    return F.conv1d(y, down, stride=2, groups=c)


def vocoder(x):
    x = conv("conv_pre", x, 3)
    for i, (k, r) in enumerate(zip(KERNELS, RATES)):
        p = "ups.%d.0" % i
        x = F.conv_transpose1d(x, A[p + ".weight"], A[p + ".bias"], stride=r, padding=(k - r) // 2)
        total = 0
        for j, kk in enumerate((3, 7, 11)):
            q = "resblocks.%d" % (3 * i + j)
            y = x
            for m, d in enumerate((1, 3, 5)):
                t = conv("%s.convs1.%d" % (q, m), activation("%s.activations.%d" % (q, 2 * m), y), d * (kk - 1) // 2, d)
                y = y + conv("%s.convs2.%d" % (q, m), activation("%s.activations.%d" % (q, 2 * m + 1), t), kk // 2)
            total = total + y
        x = total * 0.33333334
    x = conv("conv_post", activation("activation_post", x), 3)
    return x.clamp(-1.0, 1.0)


def main():
    def make_step(w, _blocks):
        A.update(w)
        for name in [n for n in A if n.endswith(".filter")]:
            A[name] = A[name].reshape(-1)
        x = A["input"]  # (2, 2048, F)
        return lambda: torch.cat([vocoder(x[s:s + 1]) for s in range(2)], 1)  # (1, 2, 800·F), as the output

    serve_steps(make_step)


if __name__ == "__main__":
    main()
