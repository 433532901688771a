#!/usr/bin/env python3
"""Peer of bench_txt2img: the reference text-to-image pipeline of an SD 1.x
checkpoint in torch, float32, reading the weights of the same
single-file checkpoint (the stored names of such files, F16 values widened
to float32): CLIP-L text encoder (prompt and empty negative), the UNet with
classifier-free guidance (both conditions in one batch of 2) and Euler steps
down the given noise levels (eps prediction on the SD 1.x schedule), then the
KL autoencoder's decoder.

Attention is torch's scaled_dot_product_attention.

Usage: bench_txt2img.py THREADS CHECKPOINT SIDE CFG SIGMA...
Serves the benchmark (torch_peer.serve_runs): one generation is
conditioning, sampling and decoding, without reading the file; the set-up
generates once and answers "ready <sampling s> <steps> <peak RSS bytes>
<weight bytes>"; every "run" times one generation. "openvino" converts the
text encoder, the UNet and the decoder to OpenVINO ("ready <what runs>")
and "run_openvino" times one generation with those in the same loop."""
import json
import math
import os
import resource
import struct
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_peer import openvino_compiled, serve_runs  # noqa: E402

UNET, CLIP, VAE = "model.diffusion_model.", "cond_stage_model.transformer.text_model.", "first_stage_model."
MULT, RES, ATTN_LEVELS, HEADS = (1, 2, 4, 4), 2, (0, 1, 2), 8
SCALE_FACTOR = 0.18215


def read_checkpoint(path):
    with open(path, "rb") as f:
        size = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(size))
        base = 8 + size
        out, nbytes = {}, 0
        for name, info in header.items():
            if name == "__metadata__":
                continue
            begin, end = info["data_offsets"]
            f.seek(base + begin)
            v = np.frombuffer(f.read(end - begin), dtype="<f2").reshape(info["shape"])
            out[name] = torch.from_numpy(v.astype(np.float32))
            nbytes += end - begin
    return out, nbytes


class Weights:
    def __init__(self, tensors):
        self.w = tensors

    def linear(self, p, x, bias=True):
        return F.linear(x, self.w[p + ".weight"], self.w[p + ".bias"] if bias else None)

    def conv(self, p, x, stride=1):
        w = self.w[p + ".weight"]
        return F.conv2d(x, w, self.w[p + ".bias"], stride=stride, padding=w.shape[-1] // 2)

    def group_norm(self, p, x):
        return F.group_norm(x, 32, self.w[p + ".weight"], self.w[p + ".bias"], 1e-6)

    def layer_norm(self, p, x, eps=1e-5):
        return F.layer_norm(x, (x.shape[-1],), self.w[p + ".weight"], self.w[p + ".bias"], eps)


def attention(q, k, v, heads, causal=False):
    n, lq, inner = q.shape
    d = inner // heads
    split = lambda t: t.reshape(n, t.shape[1], heads, d).transpose(1, 2)
    o = F.scaled_dot_product_attention(split(q), split(k), split(v), is_causal=causal)
    return o.transpose(1, 2).reshape(n, lq, inner)


# ---- CLIP-L --------------------------------------------------------------------------------------

def clip_encode(W, ids):
    x = W.w[CLIP + "embeddings.token_embedding.weight"][ids] + W.w[CLIP + "embeddings.position_embedding.weight"]
    x = x[None]
    layer = 0
    while (CLIP + "encoder.layers.%d.layer_norm1.weight" % layer) in W.w:
        p = CLIP + "encoder.layers.%d." % layer
        h = W.layer_norm(p + "layer_norm1", x)
        q, k, v = (W.linear(p + "self_attn.%s_proj" % s, h) for s in "qkv")
        x = x + W.linear(p + "self_attn.out_proj", attention(q, k, v, 12, causal=True))
        h = W.linear(p + "mlp.fc1", W.layer_norm(p + "layer_norm2", x))
        x = x + W.linear(p + "mlp.fc2", h * torch.sigmoid(1.702 * h))
        layer += 1
    return W.layer_norm(CLIP + "final_layer_norm", x)


# ---- UNet ----------------------------------------------------------------------------------------

def res_block(W, p, x, emb):
    h = W.conv(p + "in_layers.2", F.silu(W.group_norm(p + "in_layers.0", x)))
    h = h + W.linear(p + "emb_layers.1", F.silu(emb))[:, :, None, None]
    h = W.conv(p + "out_layers.3", F.silu(W.group_norm(p + "out_layers.0", h)))
    return h + (W.conv(p + "skip_connection", x) if (p + "skip_connection.weight") in W.w else x)


def transformer(W, p, x, ctx):
    n, c, hh, ww = x.shape
    h = W.conv(p + "proj_in", W.group_norm(p + "norm", x)).reshape(n, c, hh * ww).transpose(1, 2)
    b = p + "transformer_blocks.0."
    u = W.layer_norm(b + "norm1", h)
    a = b + "attn1."
    h = h + W.linear(a + "to_out.0", attention(W.linear(a + "to_q", u, False), W.linear(a + "to_k", u, False),
                                              W.linear(a + "to_v", u, False), HEADS))
    u = W.layer_norm(b + "norm2", h)
    a = b + "attn2."
    h = h + W.linear(a + "to_out.0", attention(W.linear(a + "to_q", u, False), W.linear(a + "to_k", ctx, False),
                                              W.linear(a + "to_v", ctx, False), HEADS))
    g, gate = W.linear(b + "ff.net.0.proj", W.layer_norm(b + "norm3", h)).chunk(2, dim=-1)
    h = h + W.linear(b + "ff.net.2", g * F.gelu(gate))
    return W.conv(p + "proj_out", h.transpose(1, 2).reshape(n, c, hh, ww)) + x


def unet(W, x, t, ctx):
    mc = W.w[UNET + "input_blocks.0.0.weight"].shape[0]
    half = mc // 2
    freqs = torch.exp(-math.log(10000) * torch.arange(half, dtype=torch.float32) / half)
    args = t[:, None] * freqs[None]
    emb = torch.cat([torch.cos(args), torch.sin(args)], dim=-1)
    emb = W.linear(UNET + "time_embed.2", F.silu(W.linear(UNET + "time_embed.0", emb)))
    h = W.conv(UNET + "input_blocks.0.0", x)
    hs, index = [h], 0
    for level in range(len(MULT)):
        for _ in range(RES):
            index += 1
            p = UNET + "input_blocks.%d." % index
            h = res_block(W, p + "0.", h, emb)
            if level in ATTN_LEVELS:
                h = transformer(W, p + "1.", h, ctx)
            hs.append(h)
        if level != len(MULT) - 1:
            index += 1
            h = W.conv(UNET + "input_blocks.%d.0.op" % index, h, stride=2)
            hs.append(h)
    h = res_block(W, UNET + "middle_block.0.", h, emb)
    h = transformer(W, UNET + "middle_block.1.", h, ctx)
    h = res_block(W, UNET + "middle_block.2.", h, emb)
    index = 0
    for level in reversed(range(len(MULT))):
        for j in range(RES + 1):
            p = UNET + "output_blocks.%d." % index
            h = res_block(W, p + "0.", torch.cat([h, hs.pop()], dim=1), emb)
            sub = 1
            if level in ATTN_LEVELS:
                h = transformer(W, p + "1.", h, ctx)
                sub = 2
            if level > 0 and j == RES:
                h = W.conv(p + "%d.conv" % sub, F.interpolate(h, scale_factor=2, mode="nearest"))
            index += 1
    return W.conv(UNET + "out.2", F.silu(W.group_norm(UNET + "out.0", h)))


# The SD 1.x noise levels and the timestep of a sigma (log-sigma interpolation).
betas = torch.linspace(0.00085 ** 0.5, 0.012 ** 0.5, 1000, dtype=torch.float64) ** 2
alphas = torch.cumprod(1.0 - betas, dim=0)
log_sigmas = (((1 - alphas) / alphas) ** 0.5).log()


def sigma_to_t(sigma):
    ls = math.log(sigma)
    dists = ls - log_sigmas
    low = int(min(max(int((dists >= 0).sum()) - 1, 0), 998))
    w = (log_sigmas[low] - ls) / (log_sigmas[low] - log_sigmas[low + 1])
    w = float(w.clamp(0, 1))
    return (1 - w) * low + w * (low + 1)


# ---- KL decoder ----------------------------------------------------------------------------------

def kl_resnet(W, p, x):
    h = W.conv(p + "conv1", F.silu(W.group_norm(p + "norm1", x)))
    h = W.conv(p + "conv2", F.silu(W.group_norm(p + "norm2", h)))
    return h + (W.conv(p + "nin_shortcut", x) if (p + "nin_shortcut.weight") in W.w else x)


def kl_attention(W, p, x):
    n, c, hh, ww = x.shape
    h = W.group_norm(p + "norm", x)
    q, k, v = (W.conv(p + s, h).reshape(n, c, hh * ww).transpose(1, 2) for s in "qkv")
    h = attention(q, k, v, 1).transpose(1, 2).reshape(n, c, hh, ww)
    return x + W.conv(p + "proj_out", h)


def decode(W, z):
    d = VAE + "decoder."
    h = W.conv(d + "conv_in", W.conv(VAE + "post_quant_conv", z / SCALE_FACTOR))
    h = kl_resnet(W, d + "mid.block_2.", kl_attention(W, d + "mid.attn_1.", kl_resnet(W, d + "mid.block_1.", h)))
    for i in reversed(range(len(MULT))):
        for j in range(RES + 1):
            h = kl_resnet(W, d + "up.%d.block.%d." % (i, j), h)
        if i > 0:
            h = W.conv(d + "up.%d.upsample.conv" % i, F.interpolate(h, scale_factor=2, mode="nearest"))
    h = W.conv(d + "conv_out", F.silu(W.group_norm(d + "norm_out", h)))
    return ((h + 1) / 2).clamp(0, 1)


def main():
    threads, path, side, cfg = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    sigmas = [float(s) for s in sys.argv[5:]]
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    tensors, nbytes = read_checkpoint(path)
    W = Weights(tensors)
    # A short prompt's tokens padded with the end token, and the empty prompt.
    prompt = torch.tensor([49406, 320, 1125, 539, 550, 18376, 6765, 320, 4558] + [49407] * 68)
    empty = torch.tensor([49406] + [49407] * 76)

    def generation(encode, denoise, to_image):
        """One generation with these networks; it answers the sampling seconds."""
        def generate():
            ctx = torch.cat([encode(prompt), encode(empty)])
            x = torch.randn(1, 4, side // 8, side // 8) * sigmas[0]
            sampling = time.perf_counter()
            for sigma, sigma_next in zip(sigmas[:-1], sigmas[1:]):
                c_in = 1.0 / math.sqrt(sigma * sigma + 1.0)
                t = torch.full((2,), sigma_to_t(sigma))
                eps = denoise(torch.cat([x, x]) * c_in, t, ctx)
                denoised = x - sigma * (eps[1:] + cfg * (eps[:1] - eps[1:]))
                x = x + (x - denoised) / sigma * (sigma_next - sigma)
            sampling = time.perf_counter() - sampling
            image = to_image(x)
            assert torch.isfinite(image).all()
            return sampling
        return generate

    generate = generation(lambda ids: clip_encode(W, ids), lambda x, t, ctx: unet(W, x, t, ctx), lambda z: decode(W, z))

    def openvino():
        """The three networks converted at the shapes of a generation, the same loop around them."""
        encode, _ = openvino_compiled(lambda ids: clip_encode(W, ids), (prompt,))
        latent = torch.zeros(1, 4, side // 8, side // 8)
        ctx = torch.cat([clip_encode(W, prompt), clip_encode(W, empty)])
        denoise, what = openvino_compiled(lambda x, t, c: unet(W, x, t, c),
                                          (torch.cat([latent, latent]), torch.full((2,), 500.0), ctx))
        to_image, _ = openvino_compiled(lambda z: decode(W, z), (latent,))
        return generation(encode, denoise, to_image), "text encoder, UNet and decoder; the UNet: " + what

    def setup():
        sampling = generate()
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        return "%f %d %d %d" % (sampling, len(sigmas) - 1, peak, nbytes)

    serve_runs(generate, setup, openvino)


if __name__ == "__main__":
    main()
