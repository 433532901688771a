#!/usr/bin/env python3
"""Torch side of bench_ltxav_step, run as a child of the benchmark so
that both sides are timed in turns under the same load: LTX audio-video
layers (without text-context modulation, ungated) in float32 with the weights
and inputs the benchmark wrote (bench/torch_peer.py reads them). Each layer:
video and audio self-attention shifted, scaled and gated by their timestep
rows plus the layer's table, with per-head RMS-normalised queries and keys
rotated by the tables (pairs (i, i + head_dim / 2)); text cross-attention
after a weightless RMS norm; the audio-to-video and video-to-audio
exchanges in the audio geometry, both reading the streams as they were
before either; tanh-GELU feed-forwards. Attention is torch's
scaled_dot_product_attention.

Argument: the thread count. Commands as bench/torch_peer.py's serve_steps
describes; the file holds layer 0 ("transformer_blocks.0."), which every
layer copies into weights of its own."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402

def make_step(w, blocks):
    head = "transformer_blocks.0."
    keys = [k[len(head):] for k in w if k.startswith(head)]
    per_block = [{k: w[head + k].clone() for k in keys} for _ in range(blocks)]
    xv0, xa0 = w["video"][0], w["audio"][0]  # (N, VD), (A, AD)
    cv, ca = w["video_context"][0], w["audio_context"][0]
    ev, ea, sv, sa = w["video_timestep"][0], w["audio_timestep"][0], w["video_cross_ss"][0], w["audio_cross_ss"][0]
    gv, ga = w["a2v_gate"][0], w["v2a_gate"][0]
    n, a_tokens = xv0.shape[0], xa0.shape[0]
    vd, ad = xv0.shape[1], xa0.shape[1]

    def table(name, tokens):
        t = w[name]  # (tokens·heads, pairs, 2, 2)
        return t.reshape(tokens, t.shape[0] // tokens, t.shape[1], 2, 2)

    video_pe, audio_pe = table("video_pe", n), table("audio_pe", a_tokens)
    video_cross, audio_cross = table("video_cross_pe", n), table("audio_cross_pe", a_tokens)
    vh, vdh = video_pe.shape[1], 2 * video_pe.shape[2]
    ah, adh = audio_pe.shape[1], 2 * audio_pe.shape[2]

    def rms(v, eps=1e-6):
        return v * torch.rsqrt(v.pow(2).mean(-1, keepdim=True) + eps)

    def rotate(v, pe):
        """v (L, heads, dh) -> rotated; pe (L, heads, pairs, 2, 2)."""
        u, s = v.chunk(2, dim=-1)
        return torch.cat([pe[..., 0, 0] * u + pe[..., 0, 1] * s, pe[..., 1, 0] * u + pe[..., 1, 1] * s], -1)

    def linear(b, p, v):
        return F.linear(v, b[p + ".weight"], b[p + ".bias"])

    def attention(b, p, x, ctx, heads, dh, tq=None, tk=None):
        kv = x if ctx is None else ctx
        q = (rms(linear(b, p + ".to_q", x), 1e-5) * b[p + ".q_norm.weight"]).reshape(x.shape[0], heads, dh)
        k = (rms(linear(b, p + ".to_k", kv), 1e-5) * b[p + ".k_norm.weight"]).reshape(kv.shape[0], heads, dh)
        v = linear(b, p + ".to_v", kv).reshape(kv.shape[0], heads, dh)
        if tq is not None:
            q, k = rotate(q, tq), rotate(k, tk if tk is not None else tq)
        q, k, v = (t.transpose(0, 1) for t in (q, k, v))  # (heads, L, dh)
        o = F.scaled_dot_product_attention(q, k, v).transpose(0, 1).reshape(x.shape[0], heads * dh)
        return linear(b, p + ".to_out.0", o)

    def ada(tab, emb, dim, count):
        s = emb.reshape(count, dim) + tab
        return [s[i] for i in range(count)]

    def ff(b, p, x):
        return linear(b, p + ".net.2", F.gelu(linear(b, p + ".net.0.proj", x), approximate="tanh"))

    def layer(b, xv, xa):
        V = ada(b["scale_shift_table"], ev, vd, 6)
        A = ada(b["audio_scale_shift_table"], ea, ad, 6)
        xv = xv + attention(b, "attn1", rms(xv) * (1 + V[1]) + V[0], None, vh, vdh, video_pe) * V[2]
        xv = xv + attention(b, "attn2", rms(xv), cv, vh, vdh)
        xa = xa + attention(b, "audio_attn1", rms(xa) * (1 + A[1]) + A[0], None, ah, adh, audio_pe) * A[2]
        xa = xa + attention(b, "audio_attn2", rms(xa), ca, ah, adh)
        nv, na = rms(xv), rms(xa)
        tv, ta = b["scale_shift_table_a2v_ca_video"], b["scale_shift_table_a2v_ca_audio"]
        CV, CA = ada(tv[:4], sv, vd, 4), ada(ta[:4], sa, ad, 4)
        o = attention(b, "audio_to_video_attn", nv * (1 + CV[0]) + CV[1], na * (1 + CA[0]) + CA[1], ah, adh,
                      video_cross, audio_cross)
        xv = xv + o * (gv + tv[4])
        o = attention(b, "video_to_audio_attn", na * (1 + CA[2]) + CA[3], nv * (1 + CV[2]) + CV[3], ah, adh,
                      audio_cross, video_cross)
        xa = xa + o * (ga + ta[4])
        xa = xa + ff(b, "audio_ff", rms(xa) * (1 + A[4]) + A[3]) * A[5]
        xv = xv + ff(b, "ff", rms(xv) * (1 + V[4]) + V[3]) * V[5]
        return xv, xa

    def step():
        xv, xa = xv0, xa0
        for b in per_block:
            xv, xa = layer(b, xv, xa)
        return xv[None]

    return step


if __name__ == "__main__":
    serve_steps(make_step)
