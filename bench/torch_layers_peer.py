#!/usr/bin/env python3
"""Torch side of bench_linear and bench_conv, run as a child of the
benchmark so that both sides are timed in turns under the same load.

Argument: the thread count (torch.set_num_threads; OpenBLAS gets the same
count through OPENBLAS_NUM_THREADS, set by the benchmark before starting us).
Reads one command per line on stdin and answers one line on stdout
(bench/torch_peer.py serve):
  linear K N M               -> "ready": float32 x [M, K], weight [N, K], bias [N]
  conv2d C_in C_out k H W    -> "ready": float32 x [1, C_in, H, W], k x k kernel, padding k // 2, bias
  conv3d C_in C_out k D H W  -> "ready": float32 x [1, C_in, D, H, W], k x k x k kernel, padding k // 2, bias
  conv3d_kt C_in C_out kt kh kw pt ph pw D H W
                             -> "ready": the same with a kt x kh x kw kernel and padding (pt, ph, pw)
  run                        -> milliseconds of one forward of the last set-up
Each set-up runs its forward once. Errors answer "error <text>"."""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve, timed_ms  # noqa: E402


def main():
    torch.set_num_threads(int(sys.argv[1]))
    torch.manual_seed(0)
    state = {}

    def ready(forward):
        state["forward"] = forward
        forward()  # warm-up
        return "ready"

    def linear(k, n, m):
        k, n, m = int(k), int(n), int(m)
        x, w, b = torch.randn(m, k), torch.randn(n, k) * k ** -0.5, torch.randn(n)
        return ready(lambda: F.linear(x, w, b))

    def conv(kind):
        def setup(c_in, c_out, k, *spatial):
            c_in, c_out, k, spatial = int(c_in), int(c_out), int(k), [int(s) for s in spatial]
            x = torch.randn(1, c_in, *spatial)
            w = torch.randn(c_out, c_in, *([k] * len(spatial))) * (c_in * k ** len(spatial)) ** -0.5
            b = torch.randn(c_out)
            return ready(lambda: kind(x, w, b, padding=k // 2))
        return setup

    def conv3d_kt(*words):
        c_in, c_out, kt, kh, kw, pt, ph, pw, d, h, w_ = map(int, words[:11])
        x = torch.randn(1, c_in, d, h, w_)
        w = torch.randn(c_out, c_in, kt, kh, kw) * (c_in * kt * kh * kw) ** -0.5
        b = torch.randn(c_out)
        return ready(lambda: F.conv3d(x, w, b, padding=(pt, ph, pw)))

    serve({"linear": linear, "conv2d": conv(F.conv2d), "conv3d": conv(F.conv3d), "conv3d_kt": conv3d_kt,
           "run": lambda: timed_ms(state["forward"])})


if __name__ == "__main__":
    main()
