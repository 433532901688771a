#!/usr/bin/env python3
"""Torch side of bench_moe_deltanet: reads the weights (Q8_0 blocks
dequantised) and input written by the benchmark and runs the same layer in
float32, timed in turns with the benchmark (torch_peer.serve_steps: "load
<file> 1", "run", "diff <file>").
Arguments: threads "moe" experts_per_token, or
threads "deltanet" head_dim key_heads value_heads.
The MoE loops over the experts, each taking the tokens that chose it; the
delta-net runs the delta rule token by token over all heads at once, in place
and on one thread (the projections use the given thread count)."""
import math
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


def moe(w, x, k):
    router_w, router_b = w["router.weight"], w["router.bias"]
    gate_up, gate_up_b = w["experts.gate_up_proj.weight"], w["experts.gate_up_proj.bias"]
    down, down_b = w["experts.down_proj.weight"], w["experts.down_proj.bias"]

    def forward():
        top = torch.topk(F.linear(x, router_w, router_b), k, dim=-1)
        weights = torch.softmax(top.values, dim=-1)
        out = torch.zeros_like(x)
        for e in range(gate_up.shape[0]):
            tok, slot = torch.nonzero(top.indices == e, as_tuple=True)
            if len(tok) == 0:
                continue
            gu = F.linear(x[tok], gate_up[e], gate_up_b[e])
            gate = gu[:, 0::2].clamp(max=7.0)
            up = gu[:, 1::2].clamp(-7.0, 7.0)
            h = gate * torch.sigmoid(1.702 * gate) * (up + 1)
            out.index_add_(0, tok, weights[tok, slot, None] * F.linear(h, down[e], down_b[e]))
        return out

    return forward


def delta_net(w, x, d, hk, hv):
    t = x.shape[0]
    conv = w["conv1d.weight"]  # [C, 1, K]
    kernel = conv.shape[-1]
    key_head = torch.arange(hv) * hk // hv

    def forward():
        y = F.linear(x, w["in_proj_qkv.weight"])  # [T, C]
        y = F.conv1d(y.T.unsqueeze(0), conv, padding=kernel - 1, groups=conv.shape[0])[0, :, :t].T
        y = F.silu(y)
        q = y[:, :d * hk].reshape(t, hk, d)
        k = y[:, d * hk:2 * d * hk].reshape(t, hk, d)
        v = y[:, 2 * d * hk:].reshape(t, hv, d)
        q = (q / torch.sqrt((q * q).sum(-1, keepdim=True) + 1e-6))[:, key_head] / math.sqrt(d)
        k = (k / torch.sqrt((k * k).sum(-1, keepdim=True) + 1e-6))[:, key_head]
        beta = torch.sigmoid(F.linear(x, w["in_proj_b.weight"]))
        g = F.softplus(F.linear(x, w["in_proj_a.weight"]) + w["dt_bias"]) * -torch.exp(w["A_log"])
        decay = torch.exp(g)
        state = torch.zeros(hv, d, d)  # [head, key, value], updated in place
        o = torch.empty(t, hv, d)
        # The per-token steps are too small to share among threads: one
        # thread runs them, as fast as torch gets them (the projections keep
        # the given thread count).
        threads = torch.get_num_threads()
        torch.set_num_threads(1)
        for i in range(t):
            state.mul_(decay[i, :, None, None])
            kt = k[i, :, None, :]  # [head, 1, key]
            delta = (v[i] - torch.bmm(kt, state)[:, 0]) * beta[i, :, None]
            state.baddbmm_(kt.transpose(1, 2), delta[:, None, :])
            o[i] = torch.bmm(q[i, :, None, :], state)[:, 0]
        torch.set_num_threads(threads)
        o = o * torch.rsqrt(o.pow(2).mean(-1, keepdim=True) + 1e-6) * w["norm.weight"]
        o = F.silu(F.linear(x, w["in_proj_z.weight"]).reshape(t, hv, d)) * o
        return F.linear(o.reshape(t, hv * d), w["out_proj.weight"])

    return forward


def main():
    kind, args = sys.argv[2], [int(a) for a in sys.argv[3:]]

    def make_step(w, _blocks):
        if kind == "moe":
            return moe(w, w["x"], *args)
        return delta_net(w, w["x"], *args)

    serve_steps(make_step)


if __name__ == "__main__":
    main()
