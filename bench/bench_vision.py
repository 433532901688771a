#!/usr/bin/env python3
"""Torch side of bench_vision: reads the weights, input, patch positions
and window mask written by the benchmark and builds the same
Qwen2.5-VL vision block (RMS norms, fused biased QKV, rotary embedding whose
first half turns by the patch row and second half by the column, base 1e4,
window-masked attention over 16 heads, gated SiLU feed-forward with biases)
in float32, timed in turns with the benchmark (torch_peer.serve_steps: "load
<file> 1", "run", "diff <file>"). Argument: threads."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402

HEADS, EPS, BASE = 16, 1e-6, 10000.0


def main():
    def make_step(w, _blocks):
        x, pos, mask = w["x"], w["pos"].double(), w["mask"]  # x [N, width], pos [N, 2]
        n, width = x.shape
        d = width // HEADS
        a = d // 2
        inv = BASE ** (-torch.arange(0, a, 2, dtype=torch.float64) / a)
        theta = torch.cat([pos[:, :1] * inv, pos[:, 1:] * inv], dim=1)  # [N, d / 2]
        emb = torch.cat([theta, theta], dim=1)
        cos, sin = emb.cos().float(), emb.sin().float()

        def rms(name, v):
            return v * torch.rsqrt(v.pow(2).mean(-1, keepdim=True) + EPS) * w[name]

        def lin(name, v):
            return F.linear(v, w[name + ".weight"], w[name + ".bias"])

        def rope(v):  # [heads, N, d]
            h = d // 2
            return v * cos + torch.cat([-v[..., h:], v[..., :h]], dim=-1) * sin

        def forward():
            h = rms("norm1.weight", x)
            q, k, v = lin("attn.qkv", h).reshape(n, 3, HEADS, d).permute(1, 2, 0, 3)
            q, k = rope(q), rope(k)
            o = F.scaled_dot_product_attention(q, k, v, attn_mask=mask)
            y = lin("attn.proj", o.transpose(0, 1).reshape(n, width)) + x
            h = rms("norm2.weight", y)
            return lin("mlp.down_proj", F.silu(lin("mlp.gate_proj", h)) * lin("mlp.up_proj", h)) + y

        return forward

    serve_steps(make_step)


if __name__ == "__main__":
    main()
