#!/usr/bin/env python3
"""Torch side of bench_snu_step, run as a child of the benchmark so that
both sides are timed in turns under the same load: one denoising step of the
SenseNova U1.5 network in float32 with the weights, prompt keys and values and
inputs the benchmark wrote (bench/torch_peer.py reads them): the patch
embedder (convolution, erf-GELU, its own rotary turn on adjacent pairs by
patch column and row, the merge convolution), the timestep and noise-scale
embeddings, the generation branch of every layer (split-head RMS norms, the
text half of each head turned by the text position and the spatial halves by
row and column on rotate-half pairs, grouped key/value heads attending to the
prompt's cached keys and values and all image tokens, the SiLU-gated MLP),
the final norm, the pixel head (pixel shuffles around two 3x3 convolutions)
and the velocity (x0 - x) / max(1 - t, 0.02).

Argument: the thread count. Commands as bench/torch_peer.py serve_steps:
  load <file> <layers>  -> "ready" after one warm-up step; the file holds
                           layer 0 ("language_model.model.layers.0."), which
                           every layer copies into weights of its own, and
                           each layer's prompt keys and values
  run                   -> milliseconds of one step
  diff <file>           -> "max |ours - torch| <v>, max |torch| <v>"
Errors answer "error <text>"."""
import math
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402

EPS = 1e-6
HEAD_DIM = 128
TEXT_THETA, SPATIAL_THETA = 5000000.0, 10000.0
VIS = "fm_modules.vision_model_mot_gen.embeddings."
HEAD = "fm_modules.fm_head."


def angles(pos, width, base):
    """(T, width/2) cos and sin of pos * base^(-2i/width)."""
    i = torch.arange(width // 2, dtype=torch.float32)
    a = pos.float()[:, None] * torch.pow(torch.tensor(base, dtype=torch.float32), -2.0 * i / width)
    return torch.cos(a), torch.sin(a)


def rope_half(x, cs):
    """Rotate-half pairing (feature i with i + width/2); x (T, heads, width)."""
    cos, sin = cs[0][:, None, :], cs[1][:, None, :]
    w = x.shape[-1] // 2
    x1, x2 = x[..., :w], x[..., w:]
    return torch.cat([x1 * cos - x2 * sin, x1 * sin + x2 * cos], -1)


def rope_adjacent(x, cs):
    """Adjacent pairing (features 2i, 2i+1); x (T, width)."""
    cos, sin = cs
    x1, x2 = x[:, 0::2], x[:, 1::2]
    return torch.stack([x1 * cos - x2 * sin, x1 * sin + x2 * cos], -1).reshape(x.shape)


def rms(v, g):
    return v * torch.rsqrt(v.pow(2).mean(-1, keepdim=True) + EPS) * g


def make_step(w, layers):
    prefix = "language_model.model.layers.0."
    keys = [k[len(prefix):] for k in w if k.startswith(prefix)]
    blocks = [{k: w[prefix + k].clone() for k in keys} for _ in range(layers)]
    cached = [(w["prefix.%d.k" % i], w["prefix.%d.v" % i]) for i in range(layers)]  # (n, K, D) each
    x, t = w["x"], float(w["t"].reshape(-1)[0])  # (1, 3, H, W)
    n = cached[0][0].shape[0]
    hidden = w["language_model.model.norm_mot_gen.weight"].shape[0]
    q_heads = blocks[0]["self_attn.q_proj_mot_gen.weight"].shape[0] // HEAD_DIM
    kv_heads = blocks[0]["self_attn.k_proj_mot_gen.weight"].shape[0] // HEAD_DIM
    vision, _, patch, _ = w[VIS + "patch_embedding.weight"].shape
    merge = w[VIS + "dense_embedding.weight"].shape[-1]
    _, _, hh, ww = x.shape
    hp, wp = hh // patch, ww // patch
    ht, wt = hp // merge, wp // merge
    tokens = ht * wt

    p_idx, t_idx = torch.arange(hp * wp), torch.arange(tokens)
    patch_cols, patch_rows = angles(p_idx % wp, vision // 2, SPATIAL_THETA), angles(p_idx // wp, vision // 2,
                                                                                   SPATIAL_THETA)
    text_turn = angles(torch.full((tokens,), n), HEAD_DIM // 2, TEXT_THETA)
    row_turn = angles(t_idx // wt, HEAD_DIM // 4, SPATIAL_THETA)
    col_turn = angles(t_idx % wt, HEAD_DIM // 4, SPATIAL_THETA)
    noise_scale = min(math.sqrt(tokens / 64.0), 16.0) / 16.0
    freq = w["fm_modules.timestep_embedder.mlp.0.weight"].shape[1] // 2
    freqs = torch.exp(-math.log(10000.0) * torch.arange(freq, dtype=torch.float32) / freq)

    def lin(b, name, v):
        return F.linear(v, b[name + ".weight"])

    def embedder(name, value):
        e = torch.cat([torch.cos(value * freqs), torch.sin(value * freqs)])[None]
        e = F.silu(F.linear(e, w[name + "mlp.0.weight"], w[name + "mlp.0.bias"]))
        return F.linear(e, w[name + "mlp.2.weight"], w[name + "mlp.2.bias"])

    def normalize_and_rotate(v, b, which):
        half, quarter = HEAD_DIM // 2, HEAD_DIM // 4
        a = rms(v[..., :half], b["self_attn.%s_norm_mot_gen.weight" % which])
        s = rms(v[..., half:], b["self_attn.%s_norm_hw_mot_gen.weight" % which])
        return torch.cat([rope_half(a, text_turn), rope_half(s[..., :quarter], row_turn),
                          rope_half(s[..., quarter:], col_turn)], -1)

    def attention(b, h, prompt_k, prompt_v):
        q = normalize_and_rotate(lin(b, "self_attn.q_proj_mot_gen", h).reshape(tokens, q_heads, HEAD_DIM), b, "q")
        k = normalize_and_rotate(lin(b, "self_attn.k_proj_mot_gen", h).reshape(tokens, kv_heads, HEAD_DIM), b, "k")
        v = lin(b, "self_attn.v_proj_mot_gen", h).reshape(tokens, kv_heads, HEAD_DIM)
        rep = q_heads // kv_heads
        k = torch.cat([prompt_k, k], 0).repeat_interleave(rep, 1).transpose(0, 1)
        v = torch.cat([prompt_v, v], 0).repeat_interleave(rep, 1).transpose(0, 1)
        o = F.scaled_dot_product_attention(q.transpose(0, 1), k, v)
        return lin(b, "self_attn.o_proj_mot_gen", o.transpose(0, 1).reshape(tokens, q_heads * HEAD_DIM))

    def step():
        p = F.gelu(F.conv2d(x, w[VIS + "patch_embedding.weight"], w[VIS + "patch_embedding.bias"], stride=patch))
        seq = p.reshape(vision, hp * wp).T
        seq = torch.cat([rope_adjacent(seq[:, :vision // 2], patch_cols),
                         rope_adjacent(seq[:, vision // 2:], patch_rows)], -1)
        p = seq.T.reshape(1, vision, hp, wp)
        h = F.conv2d(p, w[VIS + "dense_embedding.weight"], w[VIS + "dense_embedding.bias"], stride=merge)
        h = h.reshape(hidden, tokens).T
        h = h + embedder("fm_modules.timestep_embedder.", t) + embedder("fm_modules.noise_scale_embedder.", noise_scale)
        for b, (pk, pv) in zip(blocks, cached):
            h = h + attention(b, rms(h, b["input_layernorm_mot_gen.weight"]), pk, pv)
            g = rms(h, b["post_attention_layernorm_mot_gen.weight"])
            m = F.silu(lin(b, "mlp_mot_gen.gate_proj", g)) * lin(b, "mlp_mot_gen.up_proj", g)
            h = h + lin(b, "mlp_mot_gen.down_proj", m)
        h = rms(h, w["language_model.model.norm_mot_gen.weight"])
        y = F.pixel_shuffle(h.T.reshape(1, hidden, ht, wt), 2)
        y = F.gelu(F.conv2d(y, w[HEAD + "conv1.weight"], w[HEAD + "conv1.bias"], padding=1))
        y = F.pixel_shuffle(y, 2)
        y = F.conv2d(y, w[HEAD + "conv2.weight"], w[HEAD + "conv2.bias"], padding=1)
        x0 = F.pixel_shuffle(y, 8)
        return (x0 - x) / max(1.0 - t, 0.02)

    return step


if __name__ == "__main__":
    serve_steps(make_step)
