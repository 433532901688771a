#!/usr/bin/env python3
"""Torch side of bench_lingbot_moe: reads the weights and input written by
the benchmark and runs the LingBot Video sparse mixture-of-experts block in
float32, timed in turns with the benchmark (torch_peer.serve_steps: "load
<file> 1", "run", "diff <file>"). Argument: threads.
Sigmoid router scores plus the choice bias pick the 2 best of 4 groups (a
group scores its two best) and the 8 best experts in them; the weights are
the plain scores of the chosen experts, renormalised (sum at least 2^-14)
and scaled by 2.5; the loop over the experts gives each expert the tokens
that chose it; the shared expert adds its SwiGLU."""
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

GROUPS, KEPT_GROUPS, K, SCALE = 4, 2, 8, 2.5


def moe(w, x):
    router, bias = w["router.weight"], w["router.e_score_correction_bias"]
    w1, w2, w3 = w["experts.w1"], w["experts.w2"], w["experts.w3"]
    gate, up, down = (w["shared_experts." + n + ".weight"] for n in ("gate_proj", "up_proj", "down_proj"))
    experts = w1.shape[0]
    per_group = experts // GROUPS

    def forward():
        scores = torch.sigmoid(F.linear(x, router))  # [T, E]
        choice = scores + bias
        group_score = choice.view(-1, GROUPS, per_group).topk(2, dim=-1).values.sum(-1)
        kept = group_score.topk(KEPT_GROUPS, dim=-1).indices
        member = torch.zeros_like(group_score).scatter_(1, kept, 1.0).repeat_interleave(per_group, dim=1)
        sel = (choice + (member - 1.0) * 1e9).topk(K, dim=-1).indices
        weights = scores.gather(1, sel)
        weights = weights / weights.sum(-1, keepdim=True).clamp(min=2.0 ** -14) * SCALE
        out = F.linear(F.silu(F.linear(x, gate)) * F.linear(x, up), down)
        for e in range(experts):
            tok, slot = torch.nonzero(sel == e, as_tuple=True)
            if len(tok) == 0:
                continue
            xe = x[tok]
            h = F.silu(F.linear(xe, w1[e])) * F.linear(xe, w3[e])
            out.index_add_(0, tok, weights[tok, slot, None] * F.linear(h, w2[e]))
        return out

    return forward


def main():
    serve_steps(lambda w, _blocks: moe(w, w["x"]))


if __name__ == "__main__":
    main()
