#!/usr/bin/env python3
"""Torch side of bench_motion_module: reads the weights and input
written by the benchmark and runs the same AnimateDiff motion module in
float32, timed in turns with the benchmark (torch_peer.serve_steps: "load
<file> 1", "run", "diff <file>"). Arguments: threads, heads, groups."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402


def main():
    heads, groups = int(sys.argv[2]), int(sys.argv[3])

    def make_step(w, _blocks):
        x = w["x"]  # (F, C, H, W)
        p = "temporal_transformer."
        b = p + "transformer_blocks.0."
        ln = lambda n, t: F.layer_norm(t, (t.shape[-1],), w[n + ".weight"], w[n + ".bias"], 1e-5)
        lin = lambda n, t: F.linear(t, w[n + ".weight"], w.get(n + ".bias"))

        def attention(n, t):
            f, c = t.shape[1], t.shape[2]
            u = t + w[n + ".pos_encoder.pe"].reshape(-1, c)[:f]
            q, k, v = lin(n + ".to_q", u), lin(n + ".to_k", u), lin(n + ".to_v", u)
            s, d = q.shape[0], c // heads
            split = lambda a: a.reshape(s, f, heads, d).transpose(1, 2)
            o = F.scaled_dot_product_attention(split(q), split(k), split(v))
            return lin(n + ".to_out.0", o.transpose(1, 2).reshape(s, f, c))

        def forward():
            f, c, h, wd = x.shape
            t = F.group_norm(x, groups, w[p + "norm.weight"], w[p + "norm.bias"], 1e-5)
            t = lin(p + "proj_in", t.permute(2, 3, 0, 1).reshape(h * wd, f, c))
            for i in range(2):
                t = attention(b + "attention_blocks.%d" % i, ln(b + "norms.%d" % i, t)) + t
            a, g = lin(b + "ff.net.0.proj", ln(b + "ff_norm", t)).chunk(2, dim=-1)
            t = lin(b + "ff.net.2", a * F.gelu(g)) + t
            t = lin(p + "proj_out", t)
            return t.reshape(h, wd, f, c).permute(2, 3, 0, 1) + x

        return forward

    serve_steps(make_step)


if __name__ == "__main__":
    main()
