#!/usr/bin/env python3
"""Torch side of bench_flux_step, run as a child of the benchmark so that
both sides are timed in turns under the same load: the Flux double-stream
blocks (separate image and text weights, one joint attention, text first) or
single-stream blocks (one fused projection for attention and MLP), each
modulating itself, with q/k RMS norms, rotary positions on adjacent pairs and
tanh GELU, in float32 with the weights and inputs the benchmark wrote
(bench/torch_peer.py reads them).

Argument: the thread count. Reads one command per line on stdin and answers
one line on stdout (bench/torch_peer.py serve_steps):
  load <file> <blocks>  -> "ready" after one warm-up run; the file holds block 0
                           ("double_blocks.0." or "single_blocks.0."), which
                           every block runs
  run                   -> milliseconds of one run of all blocks
  diff <file>           -> "max |ours - torch| <v>, max |torch| <v>" of the
                           warm-up run against the array "ours" of the file
  openvino              -> "ready <what runs>" after converting the blocks
                           (the image, text, vector and rotary tables their
                           inputs) to OpenVINO
  run_openvino          -> milliseconds of one run of the conversion
Errors answer "error <text>"."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402

EPS = 1e-6


def make_step(w, blocks):
    doubles = any(k.startswith("double_blocks.0.") for k in w)
    prefix = "double_blocks.0." if doubles else "single_blocks.0."
    b = {k[len(prefix):]: v for k, v in w.items() if k.startswith(prefix)}
    inputs = w["img"], w["txt"], w["vec"], w["pe"]  # (N, L, D), (N, D), (L, pairs, 2, 2)
    head_dim = inputs[3].shape[1] * 2
    dim = inputs[0].shape[-1]
    heads = dim // head_dim
    lt = inputs[1].shape[1]

    def rms(v, scale):
        return v * torch.rsqrt(v.pow(2).mean(-1, keepdim=True) + EPS) * scale

    def rope(v, pe):
        """v (N, L, heads, head_dim): each adjacent pair rotated by its token's matrix."""
        pairs = v.reshape(*v.shape[:-1], -1, 2)
        return torch.einsum("lpba,nlhpa->nlhpb", pe, pairs).reshape(v.shape)

    def attention(q, k, v, pe):
        """(N, L, heads, head_dim) each -> (N, L, dim), scaled by 1/sqrt(head_dim)."""
        n, l = q.shape[:2]
        q, k, v = (u.transpose(1, 2) for u in (rope(q, pe), rope(k, pe), v))
        return F.scaled_dot_product_attention(q, k, v).transpose(1, 2).reshape(n, l, dim)

    def split_heads(h):
        n, l = h.shape[:2]
        return [u.reshape(n, l, heads, head_dim) for u in h.split(dim, dim=-1)]

    def mod(name, count, vec):
        m = F.linear(F.silu(vec), b[name + ".weight"], b[name + ".bias"])[:, None, :]
        return m.chunk(count, dim=-1)

    def norm(v):
        return F.layer_norm(v, (dim,), eps=EPS)

    def double_block(img, txt, vec, pe):
        mi, mt = mod("img_mod.lin", 6, vec), mod("txt_mod.lin", 6, vec)
        qkv = []
        for s, x, m in (("txt", txt, mt), ("img", img, mi)):
            h = F.linear(norm(x) * (1 + m[1]) + m[0], b[s + "_attn.qkv.weight"], b[s + "_attn.qkv.bias"])
            q, k, v = split_heads(h)
            qkv.append((rms(q, b[s + "_attn.norm.query_norm.scale"]), rms(k, b[s + "_attn.norm.key_norm.scale"]), v))
        a = attention(*(torch.cat([t, i], 1) for t, i in zip(*qkv)), pe)
        out = []
        for s, x, m, part in (("img", img, mi, a[:, lt:]), ("txt", txt, mt, a[:, :lt])):
            x = x + m[2] * F.linear(part, b[s + "_attn.proj.weight"], b[s + "_attn.proj.bias"])
            h = F.linear(norm(x) * (1 + m[4]) + m[3], b[s + "_mlp.0.weight"], b[s + "_mlp.0.bias"])
            h = F.linear(F.gelu(h, approximate="tanh"), b[s + "_mlp.2.weight"], b[s + "_mlp.2.bias"])
            out.append(x + m[5] * h)
        return out

    def single_block(x, vec, pe):
        m = mod("modulation.lin", 3, vec)
        h = F.linear(norm(x) * (1 + m[1]) + m[0], b["linear1.weight"], b["linear1.bias"])
        q, k, v = split_heads(h[..., :3 * dim])
        a = attention(rms(q, b["norm.query_norm.scale"]), rms(k, b["norm.key_norm.scale"]), v, pe)
        u = F.gelu(h[..., 3 * dim:], approximate="tanh")
        return x + m[2] * F.linear(torch.cat([a, u], -1), b["linear2.weight"], b["linear2.bias"])

    def step(img, txt, vec, pe):
        if doubles:
            i, t = img, txt
            for _ in range(blocks):
                i, t = double_block(i, t, vec, pe)
            return torch.cat([i, t], 1)
        x = torch.cat([txt, img], 1)
        for _ in range(blocks):
            x = single_block(x, vec, pe)
        return x

    return step, inputs


if __name__ == "__main__":
    serve_steps(make_step)
