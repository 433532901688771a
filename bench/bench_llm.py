#!/usr/bin/env python3
"""Torch side of bench_llm: reads the weights and input written by the
benchmark, builds the same Qwen3 text layer (RMS norms, query and key
norms per head, NeoX rotary embedding over 128 dims with base 1e6 at
positions 0..T-1, grouped-query causal attention, SwiGLU feed-forward) in
float32, timed in turns with the benchmark (torch_peer.serve_steps: "load
<file> 1", "run", "diff <file>"). Argument: threads."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402

HEADS, KV_HEADS, HEAD_DIM, EPS, BASE = 32, 8, 128, 1e-6, 1e6


def main():
    def make_step(w, _blocks):
        x = w["x"]  # [T, width]
        t = x.shape[0]
        a, m = "self_attn.", "mlp."

        def rms(name, v):
            return v * torch.rsqrt(v.pow(2).mean(-1, keepdim=True) + EPS) * w[name]

        inv = BASE ** (-torch.arange(0, HEAD_DIM, 2, dtype=torch.float64) / HEAD_DIM)
        angles = torch.arange(t, dtype=torch.float64)[:, None] * inv[None, :]
        cos, sin = angles.cos().float()[:, None, :], angles.sin().float()[:, None, :]

        def rope(v):  # [T, heads, d], halves rotated together
            h = HEAD_DIM // 2
            v1, v2 = v[..., :h], v[..., h:]
            return torch.cat([v1 * cos - v2 * sin, v2 * cos + v1 * sin], dim=-1)

        def forward():
            h = rms("input_layernorm.weight", x)
            q = F.linear(h, w[a + "q_proj.weight"]).reshape(t, HEADS, HEAD_DIM)
            k = F.linear(h, w[a + "k_proj.weight"]).reshape(t, KV_HEADS, HEAD_DIM)
            v = F.linear(h, w[a + "v_proj.weight"]).reshape(t, KV_HEADS, HEAD_DIM)
            q, k = rope(rms(a + "q_norm.weight", q)), rope(rms(a + "k_norm.weight", k))
            rep = HEADS // KV_HEADS
            q, k, v = q.transpose(0, 1), k.repeat_interleave(rep, 1).transpose(0, 1), v.repeat_interleave(rep, 1).transpose(0, 1)
            o = F.scaled_dot_product_attention(q, k, v, is_causal=True)
            y = F.linear(o.transpose(0, 1).reshape(t, -1), w[a + "o_proj.weight"]) + x
            h = rms("post_attention_layernorm.weight", y)
            g = F.silu(F.linear(h, w[m + "gate_proj.weight"])) * F.linear(h, w[m + "up_proj.weight"])
            return F.linear(g, w[m + "down_proj.weight"]) + y

        return forward

    serve_steps(make_step)


if __name__ == "__main__":
    main()
