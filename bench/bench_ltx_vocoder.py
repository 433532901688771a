#!/usr/bin/env python3
"""Peer of bench_ltx_vocoder: the LTX audio vocoder in torch, float32,
with the benchmark's weights and input (bench/torch_peer.py data file). The
vocoder is the one of the test fixture (tests/fixtures/ltx_vocoder/generate.py),
imported and run in float32 on these weights; the bandwidth extension adds a
log-mel analysis of its waveform (hop 80, 512-point basis), the generator
on it, and the waveform interpolated 3x with replicated edges, clamped.

Usage: bench_ltx_vocoder.py THREADS
Timed in turns with the benchmark (torch_peer.serve_named: "load <file>",
"run vocoder", "run extended", "diff <file> vocoder|extended")."""
import importlib.util
import os
import sys

import torch
import torch.nn.functional as F

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from torch_peer import serve_named  # noqa: E402

A = {}
HOP, N_FFT, R = 80, 512, 3


def load_fixture_vocoder():
    path = os.path.join(HERE, "..", "tests", "fixtures", "ltx_vocoder", "generate.py")
    spec = importlib.util.spec_from_file_location("ltx_vocoder_reference", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    # The benchmark's weights, in float32 throughout.
    module.param = lambda name, ne: A[name]
    module.half = lambda x: x.float()
    return module


def main():
    serve_named(make_runs)


def make_runs(arrays):
    A.update(arrays)
    voc = load_fixture_vocoder()
    spec = A["input"][None]  # (1, 2, T, M)
    basis, mel = A["vocoder.mel_stft.stft_fn.forward_basis"], A["vocoder.mel_stft.mel_basis"]
    taps = A["filter"].reshape(1, 1, -1).repeat(2, 1, 1)

    def vocoder():
        return voc.vocoder(spec, p="vocoder.vocoder.", c0=1536, rates=(5, 2, 2, 2, 2, 2), kernels=(11, 4, 4, 4, 4, 4),
                           res_kernels=(3, 7, 11), dilations=((1, 3, 5),) * 3).clamp(-1.0, 1.0)

    def extended():
        wave = vocoder()  # (1, 2, L)
        length = wave.shape[2]
        padded = F.pad(wave, (0, (HOP - length % HOP) % HOP))
        x = F.pad(padded[0], (N_FFT - HOP, 0))[:, None]  # (2, 1, ...)
        frames = F.conv1d(x, basis, stride=HOP)  # (2, 2·freqs, count)
        n = frames.shape[1] // 2
        magnitude = torch.sqrt(frames[:, :n] ** 2 + frames[:, n:] ** 2)
        log_mel = torch.log(torch.clamp(mel @ magnitude, min=1e-5))  # (2, mels, count)
        residual = voc.vocoder(log_mel.transpose(1, 2)[None], p="vocoder.bwe_generator.", c0=512,
                               rates=(6, 5, 2, 2, 2), kernels=(12, 11, 4, 4, 4), res_kernels=(3, 7, 11),
                               dilations=((1, 3, 5),) * 3)
        up = F.conv_transpose1d(voc.replicate(padded, 7, 7), taps, stride=R, groups=2) * R
        up = up[..., 14 * R:up.shape[2] - (13 * R + 1)]
        return torch.clamp(residual + up, -1.0, 1.0)[..., :R * length]

    return {"vocoder": vocoder, "extended": extended}


if __name__ == "__main__":
    main()
