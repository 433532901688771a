#!/usr/bin/env python3
"""Torch side of bench_linear and bench_conv, run as a child of the
benchmark so that both sides are timed in turns under the same load.

Argument: the thread count (torch.set_num_threads; OpenBLAS gets the same
count through OPENBLAS_NUM_THREADS, set by the benchmark before starting us).
Reads one command per line on stdin and answers one line on stdout:
  linear K N M               -> "ready": float32 x [M, K], weight [N, K], bias [N]
  conv2d C_in C_out k H W    -> "ready": float32 x [1, C_in, H, W], k x k kernel, padding k // 2, bias
  conv3d C_in C_out k D H W  -> "ready": float32 x [1, C_in, D, H, W], k x k x k kernel, padding k // 2, bias
  conv3d_kt C_in C_out kt kh kw pt ph pw D H W
                             -> "ready": the same with a kt x kh x kw kernel and padding (pt, ph, pw)
  run                        -> milliseconds of one forward of the last set-up
Errors answer "error <text>"."""
import sys
import time

import torch
import torch.nn.functional as F


def main():
    torch.set_num_threads(int(sys.argv[1]))
    torch.manual_seed(0)
    forward = None
    for line in sys.stdin:
        words = line.split()
        try:
            if words[0] == "linear":
                k, n, m = map(int, words[1:4])
                x, w, b = torch.randn(m, k), torch.randn(n, k) * k ** -0.5, torch.randn(n)
                forward = lambda: F.linear(x, w, b)
            elif words[0] in ("conv2d", "conv3d"):
                c_in, c_out, k = map(int, words[1:4])
                spatial = list(map(int, words[4:]))
                conv = F.conv2d if words[0] == "conv2d" else F.conv3d
                x = torch.randn(1, c_in, *spatial)
                w = torch.randn(c_out, c_in, *([k] * len(spatial))) * (c_in * k ** len(spatial)) ** -0.5
                b = torch.randn(c_out)
                forward = lambda: conv(x, w, b, padding=k // 2)
            elif words[0] == "conv3d_kt":
                c_in, c_out, kt, kh, kw, pt, ph, pw, d, h, w_ = map(int, words[1:12])
                x = torch.randn(1, c_in, d, h, w_)
                w = torch.randn(c_out, c_in, kt, kh, kw) * (c_in * kt * kh * kw) ** -0.5
                b = torch.randn(c_out)
                forward = lambda: F.conv3d(x, w, b, padding=(pt, ph, pw))
            elif words[0] == "run":
                t0 = time.perf_counter()
                forward()
                print((time.perf_counter() - t0) * 1000.0, flush=True)
                continue
            else:
                raise ValueError("unknown command " + words[0])
            forward()  # warm-up
            print("ready", flush=True)
        except Exception as e:  # the benchmark prints the answer
            print("error", str(e).replace("\n", " "), flush=True)


if __name__ == "__main__":
    with torch.no_grad():
        main()
