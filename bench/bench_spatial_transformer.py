#!/usr/bin/env python3
"""Torch side of bench_spatial_transformer: reads the weights, input and context
written by the benchmark and builds the same SD 1.x-like spatial transformer
in float32, timed in turns with the benchmark (torch_peer.serve_steps: "load
<file> 1", "run", "diff <file>"). Arguments: threads, heads."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402


def main():
    heads = int(sys.argv[2])

    def make_step(w, _blocks):
        x, context = w["x"], w["context"]
        if x.dim() == 3:
            x = x.unsqueeze(0)
        if context.dim() == 2:
            context = context.unsqueeze(0)
        ln = lambda p, t: F.layer_norm(t, (t.shape[-1],), w[p + ".weight"], w[p + ".bias"], 1e-5)
        lin = lambda p, t: F.linear(t, w[p + ".weight"], w.get(p + ".bias"))

        def attention(p, t, ctx):
            q, k, v = lin(p + ".to_q", t), lin(p + ".to_k", ctx), lin(p + ".to_v", ctx)
            n, lq, inner = q.shape
            d = inner // heads
            split = lambda a: a.reshape(n, a.shape[1], heads, d).permute(0, 2, 1, 3)
            o = F.scaled_dot_product_attention(split(q), split(k), split(v))
            return lin(p + ".to_out.0", o.permute(0, 2, 1, 3).reshape(n, lq, inner))

        def forward():
            n, c, h, wd = x.shape
            t = F.group_norm(x, 32, w["norm.weight"], w["norm.bias"], 1e-6)
            t = F.conv2d(t, w["proj_in.weight"], w["proj_in.bias"])
            inner = t.shape[1]
            t = t.reshape(n, inner, h * wd).transpose(1, 2)
            b = "transformer_blocks.0"
            t = attention(b + ".attn1", ln(b + ".norm1", t), ln(b + ".norm1", t)) + t
            t = attention(b + ".attn2", ln(b + ".norm2", t), context) + t
            a, g = lin(b + ".ff.net.0.proj", ln(b + ".norm3", t)).chunk(2, dim=-1)
            t = lin(b + ".ff.net.2", a * F.gelu(g)) + t
            t = t.transpose(1, 2).reshape(n, inner, h, wd)
            return F.conv2d(t, w["proj_out.weight"], w["proj_out.bias"]) + x

        return forward

    serve_steps(make_step)


if __name__ == "__main__":
    main()
