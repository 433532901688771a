#!/usr/bin/env python3
"""Torch side of bench_pid_step: reads the weights and inputs of one PiD block
written by the benchmark and runs the same block in float32, timed in turns
with the benchmark (torch_peer.serve_steps: "load <file> 1", "run", "diff
<file>").
Block kinds: the patch block (per-stream modulation of RMS-normed inputs from
the timestep vector, q/k RMS norms per head, one attention over the text then
the image tokens with rotary positions on adjacent pairs, gated residuals,
SwiGLU feed-forward; the output is the text tokens then the image tokens) and
the pixel block (per-pixel modulation of the patch condition, patch
compression, attention across the patches, expansion, tanh-GELU MLP).
Arguments: threads, block kind."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402

EPS = 1e-6
HEADS = 24
PIXEL_HEADS = 16


def main():
    kind = sys.argv[2]

    def make_step(w, _blocks):

        lin = lambda p, a: F.linear(a, w[p + ".weight"], w.get(p + ".bias"))
        rms = lambda p, a: a * torch.rsqrt(a.pow(2).mean(-1, keepdim=True) + EPS) * w[p + ".weight"]
        modulate = lambda h, shift, scale: h + h * scale + shift

        def rope(v, pe):
            pairs = v.reshape(*v.shape[:-1], -1, 2)
            return torch.einsum("lpba,lhpa->lhpb", pe, pairs).reshape(v.shape)

        def attention(q, k, v):
            """q, k, v (L, H, d) -> (L, H·d)."""
            q, k, v = q.transpose(0, 1), k.transpose(0, 1), v.transpose(0, 1)
            a = F.scaled_dot_product_attention(q, k, v)
            return a.transpose(0, 1).reshape(q.shape[1], -1)

        if kind == "pixel":
            px, cond, pe = w["px"], w["cond"], w["pe"]  # (L, p², d), (L, hidden), (L, pairs, 2, 2)
            L, pp, d = px.shape

            def forward():
                m = lin("adaLN_modulation.0", cond).reshape(L, pp, 6 * d).split(d, -1)
                h = lin("compress_to_attn", modulate(rms("norm1", px), m[0], m[1]).reshape(L, pp * d))
                n = h.shape[-1]
                q, k, v = (u.reshape(L, PIXEL_HEADS, n // PIXEL_HEADS) for u in lin("attn.qkv", h).split(n, -1))
                a = lin("attn.proj", attention(rope(rms("attn.q_norm", q), pe), rope(rms("attn.k_norm", k), pe), v))
                x = px + lin("expand_from_attn", a).reshape(L, pp, d) * m[2]
                f = lin("mlp.fc2", F.gelu(lin("mlp.fc1", modulate(rms("norm2", x), m[3], m[4])), approximate="tanh"))
                return x + f * m[5]
        else:
            x, y, c = w["x"], w["y"], w["c"]
            pe = torch.cat([w["pe_txt"], w["pe_img"]])
            nt, hid = y.shape
            hd = hid // HEADS

            def qkv(t, s):
                q, k, v = (u.reshape(t.shape[0], HEADS, hd) for u in lin("attn.qkv_" + s, t).split(hid, -1))
                return rms("attn.q_norm_" + s, q), rms("attn.k_norm_" + s, k), v

            def ff(p, h):
                return F.linear(F.silu(F.linear(h, w[p + ".w1.weight"])) * F.linear(h, w[p + ".w3.weight"]),
                                w[p + ".w2.weight"])

            def forward():
                mi = lin("adaLN_modulation_img.0", c).split(hid)
                mt = lin("adaLN_modulation_txt.0", c).split(hid)
                xm, ym = modulate(rms("norm_x1", x), mi[0], mi[1]), modulate(rms("norm_y1", y), mt[0], mt[1])
                qi, ki, vi = qkv(xm, "x")
                qt, kt, vt = qkv(ym, "y")
                o = attention(rope(torch.cat([qt, qi]), pe), rope(torch.cat([kt, ki]), pe), torch.cat([vt, vi]))
                xs = x + lin("attn.proj_x", o[nt:]) * mi[2]
                ys = y + lin("attn.proj_y", o[:nt]) * mt[2]
                xs = xs + ff("mlp_x", modulate(rms("norm_x2", xs), mi[3], mi[4])) * mi[5]
                ys = ys + ff("mlp_y", modulate(rms("norm_y2", ys), mt[3], mt[4])) * mt[5]
                return torch.cat([ys, xs])

        return lambda: forward().reshape(-1)

    serve_steps(make_step)


if __name__ == "__main__":
    main()
