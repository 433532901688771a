#!/usr/bin/env python3
"""Torch side of bench_controlnet: reads the weights and inputs
written by the benchmark and runs the same SD 1.5-shaped ControlNet in
float32, timed in turns with the benchmark (torch_peer.serve_steps: "load
<file> 1", "run", "diff <file>" over all outputs). Argument: threads."""
import math
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402

MC, MULT, RES, ATTN, HEADS = 320, (1, 2, 4, 4), 2, (1, 2, 4), 8


def main():
    def make_step(w, _blocks):
        x, hint, context = w["x"], w["hint"], w["context"]
        t = torch.tensor([500.0])

        lin = lambda p, a: F.linear(a, w[p + ".weight"], w.get(p + ".bias"))
        conv = lambda p, a, s=1, pad=0: F.conv2d(a, w[p + ".weight"], w[p + ".bias"], stride=s, padding=pad)
        gn = lambda p, a: F.group_norm(a, 32, w[p + ".weight"], w[p + ".bias"], 1e-6)
        ln = lambda p, a: F.layer_norm(a, (a.shape[-1],), w[p + ".weight"], w[p + ".bias"], 1e-5)

        def res_block(p, h, emb):
            r = conv(p + ".in_layers.2", F.silu(gn(p + ".in_layers.0", h)), 1, 1)
            r = r + lin(p + ".emb_layers.1", F.silu(emb))[:, :, None, None]
            r = conv(p + ".out_layers.3", F.silu(gn(p + ".out_layers.0", r)), 1, 1)
            return r + (conv(p + ".skip_connection", h) if p + ".skip_connection.weight" in w else h)

        def attention(p, a, ctx):
            q, k, v = lin(p + ".to_q", a), lin(p + ".to_k", ctx), lin(p + ".to_v", ctx)
            n, lq, inner = q.shape
            d = inner // HEADS
            split = lambda z: z.reshape(n, z.shape[1], HEADS, d).permute(0, 2, 1, 3)
            o = F.scaled_dot_product_attention(split(q), split(k), split(v))
            return lin(p + ".to_out.0", o.permute(0, 2, 1, 3).reshape(n, lq, inner))

        def spatial_transformer(p, h, ctx):
            n, c, hh, ww = h.shape
            a = conv(p + ".proj_in", gn(p + ".norm", h)).reshape(n, c, hh * ww).transpose(1, 2)
            b = p + ".transformer_blocks.0"
            a = attention(b + ".attn1", ln(b + ".norm1", a), ln(b + ".norm1", a)) + a
            a = attention(b + ".attn2", ln(b + ".norm2", a), ctx) + a
            u, g = lin(b + ".ff.net.0.proj", ln(b + ".norm3", a)).chunk(2, dim=-1)
            a = lin(b + ".ff.net.2", u * F.gelu(g)) + a
            return conv(p + ".proj_out", a.transpose(1, 2).reshape(n, c, hh, ww)) + h

        def forward():
            half = MC // 2
            freqs = torch.exp(-math.log(10000) * torch.arange(half, dtype=torch.float32) / half)
            args = t[:, None] * freqs[None]
            emb = lin("time_embed.2", F.silu(lin("time_embed.0", torch.cat([torch.cos(args), torch.sin(args)], -1))))
            g = hint
            for i in range(8):
                g = conv("input_hint_block.%d" % (2 * i), g, 2 if i in (2, 4, 6) else 1, 1)
                if i < 7:
                    g = F.silu(g)
            outs = []
            h = conv("input_blocks.0.0", x, 1, 1) + g
            outs.append(conv("zero_convs.0.0", h))
            n, ds = 0, 1
            for level, m in enumerate(MULT):
                for _ in range(RES):
                    n += 1
                    h = res_block("input_blocks.%d.0" % n, h, emb)
                    if ds in ATTN:
                        h = spatial_transformer("input_blocks.%d.1" % n, h, context)
                    outs.append(conv("zero_convs.%d.0" % n, h))
                if level + 1 < len(MULT):
                    n += 1
                    h = conv("input_blocks.%d.0.op" % n, h, 2, 1)
                    outs.append(conv("zero_convs.%d.0" % n, h))
                    ds *= 2
            h = res_block("middle_block.0", h, emb)
            h = spatial_transformer("middle_block.1", h, context)
            h = res_block("middle_block.2", h, emb)
            outs.append(conv("middle_block_out.0", h))
            return torch.cat([o.reshape(-1) for o in outs])

        return forward

    serve_steps(make_step)


if __name__ == "__main__":
    main()
