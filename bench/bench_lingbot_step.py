#!/usr/bin/env python3
"""Torch side of bench_lingbot_step: reads the weights and inputs written by
the benchmark and runs the two LingBot Video blocks in float32, timed in
turns with the benchmark (torch_peer.serve_steps: "load <file> 1", "run",
"diff <file>"). Argument: threads.
A block: the timestep modulation plus the block's table gives shift, scale
and gate of the attention and of the feed-forward; RMS norms before and
after each sub-layer, tanh gates on the residual branches; the attention
normalises each head's queries and keys, rotates adjacent pairs by the
table and runs over all tokens (torch's scaled_dot_product_attention); the
feed-forward is a SwiGLU (block 0) or the sparse mixture of
experts (block 1: sigmoid scores, the 2 best of 4 groups by their two best
scores, the 8 best experts there, weights renormalised and scaled by 2.5, a
loop over the experts, plus the shared expert). The file holds expert 0 of
each stack, which stands for every expert."""
import os
import sys

if __name__ == "__main__" and len(sys.argv) > 1:
    # BLAS threads as many as torch's own, not one per core.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", sys.argv[1])
    os.environ.setdefault("OMP_NUM_THREADS", sys.argv[1])

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve_steps  # noqa: E402

EPS, HEAD, EXPERTS, GROUPS, KEPT_GROUPS, K, SCALE = 1e-6, 128, 128, 4, 2, 8, 2.5


def rms(x, w):
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + EPS) * w


def rope(x, pe):
    """x (tokens, heads, HEAD), pe (tokens, HEAD/2, 2, 2)."""
    pairs = x.reshape(*x.shape[:-1], HEAD // 2, 2)
    return torch.einsum("lpba,lhpa->lhpb", pe, pairs).reshape(x.shape)


def attention(w, p, x, pe):
    n = x.shape[0]
    heads = x.shape[1] // HEAD
    q = rope(rms(F.linear(x, w[p + "to_q.weight"]).view(n, heads, HEAD), w[p + "norm_q.weight"]), pe)
    k = rope(rms(F.linear(x, w[p + "to_k.weight"]).view(n, heads, HEAD), w[p + "norm_k.weight"]), pe)
    v = F.linear(x, w[p + "to_v.weight"]).view(n, heads, HEAD)
    q, k, v = (u.transpose(0, 1) for u in (q, k, v))
    o = F.scaled_dot_product_attention(q, k, v)
    return F.linear(o.transpose(0, 1).reshape(n, -1), w[p + "to_out.weight"], w[p + "to_out.bias"])


def swiglu(w, p, x):
    return F.linear(F.silu(F.linear(x, w[p + "gate_proj.weight"])) * F.linear(x, w[p + "up_proj.weight"]),
                    w[p + "down_proj.weight"])


def moe(w, p, x):
    w1, w2, w3 = (w[p + "experts." + n][0] for n in ("w1", "w2", "w3"))  # expert 0 stands for all
    scores = torch.sigmoid(F.linear(x, w[p + "router.weight"]))
    per_group = EXPERTS // GROUPS
    group_score = scores.view(-1, GROUPS, per_group).topk(2, dim=-1).values.sum(-1)
    kept = group_score.topk(KEPT_GROUPS, dim=-1).indices
    member = torch.zeros_like(group_score).scatter_(1, kept, 1.0).repeat_interleave(per_group, dim=1)
    sel = (scores + (member - 1.0) * 1e9).topk(K, dim=-1).indices
    weights = scores.gather(1, sel)
    weights = weights / weights.sum(-1, keepdim=True).clamp(min=2.0 ** -14) * SCALE
    out = swiglu(w, p + "shared_experts.", x)
    for e in range(EXPERTS):
        tok, slot = torch.nonzero(sel == e, as_tuple=True)
        if len(tok) == 0:
            continue
        xe = x[tok]
        h = F.silu(xe @ w1.T) * (xe @ w3.T)
        out.index_add_(0, tok, weights[tok, slot, None] * (h @ w2.T))
    return out


def block(w, i, x, t_mod, pe):
    p = "blocks.%d." % i
    m = (t_mod + w[p + "scale_shift_table"].view(1, -1)).chunk(6, -1)
    a = rms(x, w[p + "norm1.weight"])
    a = attention(w, p + "attn.", a + a * m[1] + m[0], pe)
    x = x + torch.tanh(m[2]) * rms(a, w[p + "norm_post_attn.weight"])
    f = rms(x, w[p + "norm2.weight"])
    f = f + f * m[4] + m[3]
    f = moe(w, p + "ffn.", f) if i == 1 else swiglu(w, p + "ffn.", f)
    return x + torch.tanh(m[5]) * rms(f, w[p + "norm_post_ffn.weight"])


def main():
    def make_step(w, _blocks):
        x, t_mod, pe = w["x"], w["t_mod"], w["pe"]
        return lambda: block(w, 1, block(w, 0, x, t_mod, pe), t_mod, pe)

    serve_steps(make_step)


if __name__ == "__main__":
    main()
