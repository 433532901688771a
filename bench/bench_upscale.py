#!/usr/bin/env python3
"""Torch side of bench_upscale, run as a child of the benchmark so that
both sides are timed in turns under the same load: the ESRGAN network
(residual-in-residual dense blocks, 64 features, growth 32, scale 4) in
float32 with the weights and tile the benchmark wrote (bench/torch_peer.py
reads them).

Argument: the thread count. Commands on stdin, answers on stdout:
  load <file> <blocks>  -> "ready" after one warm-up run; the file holds
                           block 0 ("body.0."), which every block copies
                           into weights of its own
  run                   -> milliseconds of one run
  diff <file>           -> "max |ours - torch| <v>, max |torch| <v>" of the
                           warm-up run against the array "ours" of the file
Errors answer "error <text>"."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402


def make_step(w, blocks):
    first = "body.0."
    body = [{k[len(first):]: v.clone() for k, v in w.items() if k.startswith(first)} for _ in range(blocks)]
    x = w["x"]  # (1, 3, H, W)

    def conv(p, v, src=w):
        return F.conv2d(v, src[p + ".weight"], src[p + ".bias"], padding=1)

    def lrelu(v):
        return F.leaky_relu(v, 0.2, inplace=True)

    def rdb(b, p, v):
        feats = v
        for i in range(1, 5):
            feats = torch.cat([feats, lrelu(conv("%s.conv%d" % (p, i), feats, b))], 1)
        return conv(p + ".conv5", feats, b) * 0.2 + v

    def step():
        feat = conv("conv_first", x)
        t = feat
        for b in body:
            u = t
            for r in ("rdb1", "rdb2", "rdb3"):
                u = rdb(b, r, u)
            t = u * 0.2 + t
        feat = feat + conv("conv_body", t)
        feat = lrelu(conv("conv_up1", F.interpolate(feat, scale_factor=2, mode="nearest")))
        feat = lrelu(conv("conv_up2", F.interpolate(feat, scale_factor=2, mode="nearest")))
        return conv("conv_last", lrelu(conv("conv_hr", feat)))

    return step


if __name__ == "__main__":
    serve_steps(make_step)
