#!/usr/bin/env python3
"""Torch side of bench_iris_step: reads the weights and inputs of one Iris-3B
block written by the benchmark and runs the same block in float32, timed in
turns with the benchmark (torch_peer.serve_steps: "load <file> 1", "run",
"diff <file>").
Block kinds: two_stream and single_stream trunk blocks (modulated RMS-normed
inputs, q/k RMS norms per head, rotary positions on adjacent pairs from the
joint table, grouped key/value heads, sigmoid-gated attention output, post
norms, SwiGLU feed-forward; the output is the text tokens then the image
tokens), and the pixel block (per-pixel modulation of the patch condition,
patch compression, attention across the patches, expansion, erf-GELU MLP).
Arguments: threads, block kind."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402

EPS = 1e-6
HEAD_DIM, HEADS, KV_HEADS = 128, 20, 5
PIXEL_HEADS = 10


def main():
    kind = sys.argv[2]

    def make_step(w, _blocks):
        pe = w["pe"]  # pe (L, pairs, 2, 2)

        lin = lambda p, a: F.linear(a, w[p + ".weight"], w.get(p + ".bias"))
        rms = lambda p, a: a * torch.rsqrt(a.pow(2).mean(-1, keepdim=True) + EPS) * w[p + ".weight"]

        def rope(v):
            pairs = v.reshape(*v.shape[:-1], -1, 2)
            return torch.einsum("lpba,lhpa->lhpb", pe, pairs).reshape(v.shape)

        def attention(q, k, v):
            """q (L, H, d), k and v (L, Hkv, d) -> (L, H·d)."""
            rep = q.shape[1] // k.shape[1]
            q, k, v = q.transpose(0, 1), k.repeat_interleave(rep, 1).transpose(0, 1), v.repeat_interleave(rep, 1).transpose(0, 1)
            a = F.scaled_dot_product_attention(q, k, v)
            return a.transpose(0, 1).reshape(q.shape[1], -1)

        if kind == "pixel":
            t, c = w["t"], w["c"]  # (L, p², d), (L, hidden)
            L, pp, d = t.shape

            def forward():
                m = lin("adaln", c).reshape(L, pp, 4 * d).split(d, -1)
                h = lin("compress", rms("norm1", t).reshape(L, pp * d))
                n = h.shape[-1]
                q, k, v = (u.reshape(L, PIXEL_HEADS, n // PIXEL_HEADS) for u in lin("attn.qkv", h).split(n, -1))
                a = lin("attn.proj", attention(rope(rms("attn.q_norm", q)), rope(rms("attn.k_norm", k)), v))
                e = lin("expand", a).reshape(L, pp, d)
                x = t + e + e * m[0] + m[1]
                f = lin("mlp.fc2", F.gelu(lin("mlp.fc1", rms("norm2", x))))
                return x + f + f * m[2] + m[3]
        else:
            image, text, mi, mt = w["image"], w["text"], w["mi"], w["mt"]
            nt, hid = text.shape

            def project(x, s, attn):
                q = lin(attn + "q_proj" + s, x).reshape(x.shape[0], HEADS, HEAD_DIM)
                k = lin(attn + "k_proj" + s, x).reshape(x.shape[0], KV_HEADS, HEAD_DIM)
                v = lin(attn + "v_proj" + s, x).reshape(x.shape[0], KV_HEADS, HEAD_DIM)
                return rms(attn + "q_norm" + s, q), rms(attn + "k_norm" + s, k), v

            def finish(x, xn, o, ch, s):
                a = o * torch.sigmoid(lin("attn_gate" + s, xn))
                a = lin("attn.proj" + s if s else "attn_proj", a)
                x = x + rms("attn_post_norm" + s, a) * ch[2]
                h = rms("norm%s2" % s, x)
                h = h + h * ch[4] + ch[3]
                p = "mlp" + s + "."
                f = F.linear(F.silu(F.linear(h, w[p + "w1.weight"])) * F.linear(h, w[p + "w3.weight"]), w[p + "w2.weight"])
                return x + rms("mlp_post_norm" + s, f) * ch[5]

            def modulate(h, ch):
                return h + h * ch[1] + ch[0]

            def forward():
                if kind == "two_stream":
                    ci = (mi + w["adaln_img.bias"]).split(hid)
                    ct = (mt + w["adaln_txt.bias"]).split(hid)
                    xi, xt = modulate(rms("norm_x1", image), ci), modulate(rms("norm_y1", text), ct)
                    qi, ki, vi = project(xi, "_x", "attn.")
                    qt, kt, vt = project(xt, "_y", "attn.")
                    o = attention(rope(torch.cat([qt, qi])), rope(torch.cat([kt, ki])), torch.cat([vt, vi]))
                    return torch.cat([finish(text, xt, o[:nt], ct, "_y"), finish(image, xi, o[nt:], ci, "_x")])
                ch = (mi + w["adaln.bias"]).split(hid)
                h = torch.cat([text, image])
                xh = modulate(rms("norm1", h), ch)
                q, k, v = project(xh, "", "")
                return finish(h, xh, attention(rope(q), rope(k), v), ch, "")

        return lambda: forward().reshape(-1)

    serve_steps(make_step)


if __name__ == "__main__":
    main()
