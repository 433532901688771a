#!/usr/bin/env python3
"""Torch side of bench_clip: the CLIP-L text tower (seed 1) and the ViT-H
vision tower (seed 3) with the seeded weights of bench_clip, half-precision
values held in float32 (tests/fixtures/clip/clip_reference.py), its layers
with torch's scaled_dot_product_attention, timed on one 77-token chunk and
one 224x224 image, in turns with the benchmark (torch_peer.serve: "setup"
builds both towers and runs each once, "run text" and "run vision" time one
forward each). Argument: threads."""
import os
import sys

import torch
import torch.nn.functional as F

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "clip"))
from clip_reference import TEXT, VISION, Tower, pixel_values, text_forward, vision_forward  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import serve, timed_ms  # noqa: E402


class SdpaTower(Tower):
    """The reference tower's layer as torch users write it: the attention
    through scaled_dot_product_attention (the text tower's mask is causal)."""

    def layer(self, p, x, heads, mask, act):
        C = self.width
        h = self.layer_norm(p + ".layer_norm1", x)
        q, k, v = (self.linear(p + ".self_attn." + n, h, C) for n in ("q_proj", "k_proj", "v_proj"))
        n, L, _ = q.shape
        split = lambda a: a.reshape(n, L, heads, C // heads).transpose(1, 2)
        a = F.scaled_dot_product_attention(split(q), split(k), split(v), is_causal=mask is not None)
        x = x + self.linear(p + ".self_attn.out_proj", a.transpose(1, 2).reshape(n, L, C), C)
        h = self.linear(p + ".mlp.fc1", self.layer_norm(p + ".layer_norm2", x), self.mlp)
        return x + self.linear(p + ".mlp.fc2", act(h), C)


def main():
    torch.set_num_threads(int(sys.argv[1]))
    ids = [49406] + list(range(320, 328)) + [49407] * 68
    state = {}

    def setup():
        C, I, _, layers = TEXT["L"]
        state["text"] = SdpaTower(1, C, I, layers, False, torch.float32, f16_matrices=True)
        C, I, _, layers, _ = VISION["H"]
        state["vision"] = SdpaTower(3, C, I, layers, False, torch.float32, f16_matrices=True)
        state["pixels"] = pixel_values(3, 1)
        for run in runs.values():  # the weights are made on first use
            run()
        return "ready"

    runs = {
        "text": lambda: text_forward(state["text"], "L", ids, 1, True, False, 9, exact_gelu=True),
        "vision": lambda: vision_forward(state["vision"], "H", state["pixels"], 1, True, exact_gelu=True),
    }
    serve({"setup": setup, "run": lambda name: timed_ms(runs[name])})


if __name__ == "__main__":
    main()
