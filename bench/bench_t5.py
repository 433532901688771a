#!/usr/bin/env python3
"""Torch side of bench_t5: reads the weights, input and position buckets
written by the benchmark and builds the same T5 encoder block (gated GELU,
RMS norms, relative position bias, unscaled attention) in float32, timed in
turns with the benchmark (torch_peer.serve_steps: "load <file> 1", "run",
"diff <file>"). Arguments: threads, heads."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402


def main():
    heads = int(sys.argv[2])

    def make_step(w, _blocks):
        x = w["x"].unsqueeze(0)
        buckets = w["buckets"].long()
        a = "layer.0.SelfAttention."
        f = "layer.1.DenseReluDense."

        def rms(name, t):
            return t * torch.rsqrt(t.pow(2).mean(-1, keepdim=True) + 1e-6) * w[name]

        def forward():
            n, length, _ = x.shape
            h = rms("layer.0.layer_norm.weight", x)
            split = lambda t: t.reshape(n, length, heads, -1).transpose(1, 2)
            q, k, v = (split(F.linear(h, w[a + c + ".weight"])) for c in "qkv")
            bias = F.embedding(buckets, w[a + "relative_attention_bias.weight"]).permute(2, 0, 1).unsqueeze(0)
            o = F.scaled_dot_product_attention(q, k, v, attn_mask=bias, scale=1.0)  # T5 scales no scores
            y = F.linear(o.transpose(1, 2).reshape(n, length, -1), w[a + "o.weight"]) + x
            h = rms("layer.1.layer_norm.weight", y)
            g = F.gelu(F.linear(h, w[f + "wi_0.weight"]), approximate="tanh") * F.linear(h, w[f + "wi_1.weight"])
            return F.linear(g, w[f + "wo.weight"]) + y

        return forward

    serve_steps(make_step)


if __name__ == "__main__":
    main()
