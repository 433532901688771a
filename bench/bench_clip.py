#!/usr/bin/env python3
"""Torch side of bench_clip: the CLIP-L text tower (seed 1) and the ViT-H
vision tower (seed 3) with the seeded weights of bench_clip, half-precision
values held in float32 (tests/fixtures/clip/clip_reference.py), timed on one
77-token chunk and one 224x224 image. Prints "<text ms> <vision ms>".
Arguments: threads, runs."""
import os
import sys
import time

import torch

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "clip"))
from clip_reference import TEXT, VISION, Tower, pixel_values, text_forward, vision_forward  # noqa: E402


def median_ms(runs, fn):
    fn()
    ms = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        ms.append((time.perf_counter() - t0) * 1000)
    return sorted(ms)[len(ms) // 2]


def main():
    threads, runs = int(sys.argv[1]), int(sys.argv[2])
    torch.set_num_threads(threads)
    ids = [49406] + list(range(320, 328)) + [49407] * 68
    with torch.no_grad():
        C, I, _, layers = TEXT["L"]
        text = Tower(1, C, I, layers, False, torch.float32, f16_matrices=True)
        text_ms = median_ms(runs, lambda: text_forward(text, "L", ids, 1, True, False, 9, exact_gelu=True))
        del text
        C, I, _, layers, _ = VISION["H"]
        vision = Tower(3, C, I, layers, False, torch.float32, f16_matrices=True)
        pixels = pixel_values(3, 1)
        vision_ms = median_ms(runs, lambda: vision_forward(vision, "H", pixels, 1, True, exact_gelu=True))
    print(text_ms, vision_ms)


if __name__ == "__main__":
    main()
