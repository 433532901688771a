#!/usr/bin/env python3
"""Torch side of bench_h3_step, run as a child of the benchmark so that
both sides are timed in turns under the same load: one step of the ZoduRuv-U3
audio-video transformer in float32 with the weights and inputs the benchmark
wrote (bench/torch_peer.py reads them). The packed latent is split into the
video and the stereo audio, the sampler's time is re-shifted to the model's,
the audio scaled by sigma/t; the prompt goes through its projection and the
token refiner; one sequence of prompt, generated audio and generated video
tokens with three-axis rotary positions runs through the blocks, each token
modulated by the column of its time pair and modality; the final layer's
video and audio predictions are negated, the audio turned back to the
sampler's flow and both packed again, zero-filled to whole planes.

Argument: the thread count. Commands as bench/torch_peer.py serve_steps:
  load <file> <blocks>  -> "ready" after one warm-up step; the file holds
                           block 0 of the stack and of the refiner, which
                           every block copies into weights of its own
  run                   -> milliseconds of one step
  diff <file>           -> "max |ours - torch| <v>, max |torch| <v>"
Errors answer "error <text>"."""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402

EPS = 1e-5
REFINER_BLOCKS = 2


def axis(side, other):
    n = side // 2
    s = side / math.sqrt(side * other)
    return [32.0 * ((1 - s) / 2 + i * s / n) for i in range(n)]


def frame_times(start, frames):
    out, t = [], start
    for f in range(frames):
        out.append(t)
        t += [1, 4, 4, 4, 4][f % 5] * 5.0 / 3.0
    return out


def reshift(t, s0, s1):
    u = t / (s0 + (1 - s0) * t)
    return s1 * u / (1 + (s1 - 1) * u)


def make_step(w, blocks):
    def copies(group, count):
        keys = [k[len(group) + 2:] for k in w if k.startswith(group + "0.")]
        return [{k: w[group + "0." + k].clone() for k in keys} for _ in range(count)]
    stack, refiner = copies("blocks.", blocks), copies("token_refiner.blocks.", REFINER_BLOCKS)
    x, context = w["x"], w["context"]  # (C, T, H, W), (L, text_dim)
    timestep, s0, s1, frames, ca = [float(v) for v in w["step"]]
    frames, ca = int(frames), int(ca)
    _, T, H, W = x.shape
    hidden, patch_in = w["video_patch_proj.weight"].shape
    cv = patch_in // 4
    head_dim = stack[0]["attn.q_norm.weight"].shape[0]
    heads = hidden // head_dim
    pairs_f = w["rope.inv_freq"].shape[0] * 3
    time_in = w["time_embedder.proj_in.weight"].shape[1]
    n_ctx = context.shape[0]

    t = min(max(timestep / 1000.0, 1e-6), 1.0)
    sig = reshift(t, s0, s1)
    times = []
    for tau in (1 - t, 1 - sig, max(1 - t, 0.999), max(1 - sig, 1.0)):
        if tau not in times:
            times.append(tau)
    i_raw, i_model, i_clean = times.index(1 - t), times.index(1 - sig), times.index(max(1 - sig, 1.0))

    widths = axis(W, H)
    pos = [(float(i), 0.0, 0.0) for i in range(n_ctx)]
    pos += [(n_ctx + i, 0.0, widths[0]) for i in range(frames)] + [(n_ctx + i, 0.0, widths[-1]) for i in range(frames)]
    pos += [(f, h, ww) for f in frame_times(float(n_ctx), T) for h in axis(H, W) for ww in widths]
    pos = torch.tensor(pos, dtype=torch.float32)
    n_audio, n = 2 * frames, len(pos)
    # The modulation column of each token: text of the raw pair, the audio of
    # the model's pair, the video of the raw pair.
    column = torch.tensor([3 * i_raw + 1] * n_ctx + [3 * i_model + 2] * n_audio + [3 * i_raw] * (n - n_ctx - n_audio))
    angles = torch.cat([pos[:, a:a + 1] * w["rope.inv_freq"][None] for a in range(3)], -1)  # (N, 3F)
    cos, sin = torch.cos(angles)[:, None, :], torch.sin(angles)[:, None, :]
    half = time_in // 2
    freqs = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float64) / half)
    args = torch.tensor(times, dtype=torch.float64)[:, None] * freqs[None]
    features = torch.cat([torch.cos(args), torch.sin(args)], -1).float()
    del i_clean

    def lin(name, v, b=None, bias=False):
        src = w if b is None else b
        return F.linear(v, src[name + ".weight"], src[name + ".bias"] if bias else None)

    def rms(v, weight):
        return v * torch.rsqrt(v.pow(2).mean(-1, keepdim=True) + EPS) * weight

    def rope(v):
        a, b, rest = v[..., :pairs_f], v[..., pairs_f:2 * pairs_f], v[..., 2 * pairs_f:]
        return torch.cat([a * cos - b * sin, a * sin + b * cos, rest], -1)

    def attention(b, h, rotary):
        m = h.shape[0]
        q, k, v = lin("attn.qkv_proj", h, b).split(hidden, -1)
        q = rms(q.reshape(m, heads, head_dim), b["attn.q_norm.weight"])
        k = rms(k.reshape(m, heads, head_dim), b["attn.k_norm.weight"])
        if rotary:
            q, k = rope(q), rope(k)
        q, k, v = q.transpose(0, 1), k.transpose(0, 1), v.reshape(m, heads, head_dim).transpose(0, 1)
        return lin("attn.out_proj", F.scaled_dot_product_attention(q, k, v).transpose(0, 1).reshape(m, hidden), b)

    def mlp(b, h):
        u = lin("mlp.fc1", h, b)
        g, v = u.chunk(2, -1)
        return lin("mlp.fc2", F.silu(g) * v, b)

    def patchify(v):  # (C, T, H, W) -> (T·H/2·W/2, C·4)
        c = v.shape[0]
        return v.reshape(c, T, H // 2, 2, W // 2, 2).permute(1, 2, 4, 0, 3, 5).reshape(-1, c * 4)

    def step():
        flat = x.reshape(-1)
        plane = T * H * W
        video = flat[:cv * plane].reshape(cv, T, H, W)
        audio = flat[cv * plane:cv * plane + ca * 2 * frames].reshape(ca, 2, frames) * (sig / t)

        c = lin("condition_proj", context, bias=True)
        for b in refiner:
            c = c + attention(b, rms(c, b["norm1.weight"]), False)
            c = c + mlp(b, rms(c, b["norm2.weight"]))
        c = rms(c, w["token_refiner.final_norm.weight"])
        a_tok = lin("audio_patch_proj", audio.permute(1, 2, 0).reshape(-1, ca), bias=True)
        v_tok = lin("video_patch_proj", patchify(video), bias=True)
        h = torch.cat([c, a_tok, v_tok])

        e = lin("time_embedder.proj_out", F.silu(lin("time_embedder.proj_in", features, bias=True)), bias=True)
        for b in stack:
            m = lin("adaln_proj.linear", F.silu(e), b, True).reshape(-1, 6 * hidden)[column]  # (N, 6·hidden)
            shift1, scale1, gate1, shift2, scale2, gate2 = m.chunk(6, -1)
            h = h + attention(b, rms(h, b["norm1.weight"]) * (1 + scale1) + shift1, True) * gate1
            h = h + mlp(b, rms(h, b["norm2.weight"]) * (1 + scale2) + shift2) * gate2

        m = lin("final_layer.adaln_proj.linear", F.silu(e), bias=True)  # (pairs, 2·hidden)

        def out(name, span, row):
            shift, scale = m[row].chunk(2)
            y = rms(h[span], w["final_layer.norm.weight"])
            return lin(name, y + y * scale + shift, bias=True)
        v = out("final_layer.video_out", slice(n_ctx + n_audio, n), i_raw)  # (tokens, C·4)
        v = -v.reshape(T, H // 2, W // 2, cv, 2, 2).permute(3, 0, 1, 4, 2, 5).reshape(-1)
        a = out("final_layer.audio_out", slice(n_ctx, n_ctx + n_audio), i_model)  # (2L, C_a)
        a = -a.reshape(2, frames, ca).permute(2, 0, 1)
        k = s0 / s1
        a = ((1 - k) * audio + (1 + (k - 1) * sig) * a).reshape(-1)
        return torch.cat([v, a, torch.zeros((-a.numel()) % plane)]).reshape(-1, T, H, W)

    return step


if __name__ == "__main__":
    serve_steps(make_step)
