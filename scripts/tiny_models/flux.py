"""The tiny Flux sets: the transformer, its variants (Fill, Control, Flex.2, Chroma, Chroma
Radiance, Ovis Image), its diffusers naming, PuLID, and the T5 encoders for the built-in tokenizer.

  flux  four files of a Flux model, as such models are shipped:
       DIR/tiny-flux.safetensors, the transformer in its stored naming
       ("img_in", "time_in", "guidance_in", "vector_in", "txt_in",
       "double_blocks.<i>.img_attn.qkv", "single_blocks.<i>.linear1",
       "final_layer"): width 128 in one head of 128 (the rotary table covers
       128 features a head), MLP 512, --flux-double-blocks double-stream and
       --flux-single-blocks single-stream blocks, patch 2 over 16 latent
       channels, a 32-wide text input and a 768-wide pooled input;
       DIR/tiny-t5.safetensors, a T5 encoder ("shared.", "encoder.block...")
       as in pixart but with the vocabulary of the tokenizer below;
       DIR/tiny-t5-tokenizer.json, a unigram tokenizer description of a few
       words ("a", "lighthouse", "at", "dusk", "bowl", "of", "ripe",
       "cherries"; any other text is <unk>), which tests hand to the
       conditioner in place of the built-in T5 tokenizer;
       DIR/tiny-flux-vae.safetensors as in z-image. Tensors are F16.

  t5-released  T5 encoders for the models that run with the build's own
       T5 tokenizer description (its ids reach 32099):
       DIR/tiny-t5-released.safetensors, the T5 encoder of flux over the full
       32128-row table, and DIR/tiny-t5-released-4096.safetensors, one at the
       4096 width SD3's conditioner takes (inner 128 in two heads, gated
       feed-forward 24, one block) over the same table. Tensors are F16.

  chroma, chroma-radiance  DIR/tiny-chroma.safetensors,
       DIR/tiny-chroma-radiance.safetensors: the transformer of flux as the
       pruned models store it: no time, guidance or pooled-text embedders and
       no per-block modulations, but the modulation approximator
       "distilled_guidance_layer." (64 inputs, 32 wide inside: tests set that
       width, which the released models fix at 5120); the pixel-space one
       with a 16 x 16 patch convolution "img_in_patch" over 3 channels and
       the pixel head ("nerf_image_embedder", four "nerf_blocks" of width 64,
       "nerf_final_layer_conv") in place of "img_in" and "final_layer". They
       use the T5 files of flux. Tensors are F16.

  ovis  DIR/tiny-ovis.safetensors: the transformer of flux as Ovis Image
       stores it: an RMS norm "txt_norm" on the 32-wide text input, gated
       feed-forward layers ("img_mlp.gate_proj / up_proj / down_proj", a
       fused gate in the single blocks' "linear1"), no guidance or pooled-text
       embedder; and DIR/tiny-qwen3.safetensors as in z-image. Tensors are F16.

  flux-diffusers  DIR/tiny-flux-diffusers.safetensors: the transformer of
       flux (same values) under the diffusers names ("x_embedder",
       "transformer_blocks.<i>.attn.to_q / to_k / to_v / add_q_proj ...",
       "single_transformer_blocks.<i>.attn.to_q ... proj_mlp", "norm_out",
       "proj_out"), the fused projections split into their parts.

  pulid  two files of PuLID for the transformer of flux:
       DIR/tiny-pulid.safetensors, the identity cross-attention blocks
       "pulid_ca.<k>" ("norm1" over the 2048-wide id tokens, "norm2" over the
       128-wide image tokens, "to_q", "to_kv", "to_out" without biases, 16
       heads of 128), one after every second double-stream block and every
       fourth single-stream block of --flux-double-blocks and
       --flux-single-blocks; DIR/tiny-pulid-id.gguf, an identity embedding:
       the F16 tensor "pulid_id" of 4 id tokens 2048 wide, values uniform in
       +-1 (seed --seed + 40 for both).

  flux-fill, flux-control, flex2  DIR/tiny-flux-fill.safetensors,
       DIR/tiny-flux-control.safetensors, DIR/tiny-flex2.safetensors: the
       transformer of flux for the variants that join conditions to the
       latent's channels before the patch embedding: 80 more (the masked
       latent and the 8 x 8-packed mask), 16 more (the control latent), 33
       more (the masked latent, the mask and the control latent). They use
       the other files of flux. Tensors are F16.
"""
import os

import numpy as np

from .writer import TensorSet, write_gguf, write_json, write_sets
from .layers import conv, linear, norm
from .encoders import flux_t5_tokenizer, qwen3_encoder, released_clip_l, released_qwen3_17b, released_t5xxl, t5_encoder
from .autoencoders import kl_autoencoder, released_flux_vae


def write_t5_released(args):
    return write_sets(args, (
        ("tiny-t5-released", args.seed + 96, lambda ts: t5_encoder(ts, width=32)),
        ("tiny-t5-released-4096", args.seed + 97, lambda ts: t5_encoder(ts, width=4096, inner=128, ff=24))))


def flux_transformer(ts, double, single, width=128, head=128, mlp=512, patch=2, channels=16, context=32,
                     pooled=768, guidance=True, concat=0, chroma=False, gated=False, approximator=32):
    if chroma == "radiance":
        ts.add("img_in_patch.weight", (width, 3, 16, 16))
        ts.add("img_in_patch.bias", (width,))
    else:
        linear(ts, "img_in", (channels + concat) * patch * patch, width)
    if chroma:
        a = "distilled_guidance_layer."
        h = approximator
        linear(ts, a + "in_proj", 64, h)
        for i in range(5):
            linear(ts, a + "layers.%d.in_layer" % i, h, h)
            linear(ts, a + "layers.%d.out_layer" % i, h, h)
            ts.add(a + "norms.%d.scale" % i, (h,))
        linear(ts, a + "out_proj", h, width)
        guidance, pooled = False, 0
    else:
        linear(ts, "time_in.in_layer", 256, width)
        linear(ts, "time_in.out_layer", width, width)
    if guidance:
        linear(ts, "guidance_in.in_layer", 256, width)
        linear(ts, "guidance_in.out_layer", width, width)
    if pooled:
        linear(ts, "vector_in.in_layer", pooled, width)
        linear(ts, "vector_in.out_layer", width, width)
    if gated:
        ts.add("txt_norm.scale", (context,))
    linear(ts, "txt_in", context, width)
    for i in range(double):
        for stream in ("img", "txt"):
            b = "double_blocks.%d.%s_" % (i, stream)
            if not chroma:
                linear(ts, b + "mod.lin", width, 6 * width)
            linear(ts, b + "attn.qkv", width, 3 * width)
            ts.add(b + "attn.norm.query_norm.scale", (head,))
            ts.add(b + "attn.norm.key_norm.scale", (head,))
            linear(ts, b + "attn.proj", width, width)
            if gated:
                linear(ts, b + "mlp.gate_proj", width, mlp)
                linear(ts, b + "mlp.up_proj", width, mlp)
                linear(ts, b + "mlp.down_proj", mlp, width)
            else:
                linear(ts, b + "mlp.0", width, mlp)
                linear(ts, b + "mlp.2", mlp, width)
    for i in range(single):
        b = "single_blocks.%d." % i
        linear(ts, b + "linear1", width, 3 * width + (2 * mlp if gated else mlp))
        linear(ts, b + "linear2", width + mlp, width)
        if not chroma:
            linear(ts, b + "modulation.lin", width, 3 * width)
        ts.add(b + "norm.query_norm.scale", (head,))
        ts.add(b + "norm.key_norm.scale", (head,))
    if chroma == "radiance":
        nerf, freqs = 64, 8
        linear(ts, "nerf_image_embedder.embedder.0", 3 + freqs * freqs, nerf)
        for i in range(4):
            ts.add("nerf_blocks.%d.norm.scale" % i, (nerf,))
            linear(ts, "nerf_blocks.%d.param_generator" % i, width, 3 * 4 * nerf * nerf)
        ts.add("nerf_final_layer_conv.norm.scale", (nerf,))
        conv(ts, "nerf_final_layer_conv.conv", nerf, 3, 3)
        return
    linear(ts, "final_layer.linear", width, patch * patch * channels)
    if not chroma:
        linear(ts, "final_layer.adaLN_modulation.1", width, 2 * width)


def write_flux(args):
    tokenizer = flux_t5_tokenizer()
    files = write_sets(args, (
            ("tiny-flux", args.seed + 9,
             lambda ts: flux_transformer(ts, args.flux_double_blocks, args.flux_single_blocks)),
            ("tiny-t5", args.seed + 10, lambda ts: t5_encoder(ts, width=32, vocab=len(tokenizer["model"]["vocab"]))),
            ("tiny-flux-vae", args.seed + 6, lambda ts: kl_autoencoder(ts, args.vae_channels, z=16, quant=False))))
    return files + "\n" + write_json(args, "tiny-t5-tokenizer.json", tokenizer, compact=False)


FLUX_DIFFUSERS_NAMES = (
    ("img_in.", "x_embedder."), ("txt_in.", "context_embedder."),
    ("time_in.in_layer.", "time_text_embed.timestep_embedder.linear_1."),
    ("time_in.out_layer.", "time_text_embed.timestep_embedder.linear_2."),
    ("guidance_in.in_layer.", "time_text_embed.guidance_embedder.linear_1."),
    ("guidance_in.out_layer.", "time_text_embed.guidance_embedder.linear_2."),
    ("vector_in.in_layer.", "time_text_embed.text_embedder.linear_1."),
    ("vector_in.out_layer.", "time_text_embed.text_embedder.linear_2."),
    ("final_layer.linear.", "proj_out."), ("final_layer.adaLN_modulation.1.", "norm_out.linear."),
)


FLUX_DIFFUSERS_DOUBLE = (
    ("img_mod.lin.", "norm1.linear."), ("txt_mod.lin.", "norm1_context.linear."),
    ("img_attn.norm.query_norm.scale", "attn.norm_q.weight"), ("img_attn.norm.key_norm.scale", "attn.norm_k.weight"),
    ("txt_attn.norm.query_norm.scale", "attn.norm_added_q.weight"),
    ("txt_attn.norm.key_norm.scale", "attn.norm_added_k.weight"),
    ("img_attn.proj.", "attn.to_out.0."), ("txt_attn.proj.", "attn.to_add_out."),
    ("img_mlp.0.", "ff.net.0.proj."), ("img_mlp.2.", "ff.net.2."),
    ("txt_mlp.0.", "ff_context.net.0.proj."), ("txt_mlp.2.", "ff_context.net.2."),
)


FLUX_DIFFUSERS_SINGLE = (
    ("modulation.lin.", "norm.linear."), ("norm.query_norm.scale", "attn.norm_q.weight"),
    ("norm.key_norm.scale", "attn.norm_k.weight"), ("linear2.", "proj_out."),
)


def flux_diffusers_tensors(tensors, width=128):
    """The stored Flux tensors renamed as diffusers stores them; fused projections split by rows."""
    out = []
    for name, v in tensors:
        kind = name.rsplit(".", 1)[1]
        parts = name.split(".")
        if parts[0] == "double_blocks":
            block, rest = "transformer_blocks.%s." % parts[1], ".".join(parts[2:])
            if rest.startswith(("img_attn.qkv.", "txt_attn.qkv.")):
                names = ("to_q", "to_k", "to_v") if rest.startswith("img") else \
                    ("add_q_proj", "add_k_proj", "add_v_proj")
                for i, n in enumerate(names):
                    out.append(("%sattn.%s.%s" % (block, n, kind), v[i * width:(i + 1) * width]))
                continue
            table = FLUX_DIFFUSERS_DOUBLE
        elif parts[0] == "single_blocks":
            block, rest = "single_transformer_blocks.%s." % parts[1], ".".join(parts[2:])
            if rest.startswith("linear1."):
                for i, n in enumerate(("attn.to_q", "attn.to_k", "attn.to_v")):
                    out.append(("%s%s.%s" % (block, n, kind), v[i * width:(i + 1) * width]))
                out.append(("%sproj_mlp.%s" % (block, kind), v[3 * width:]))
                continue
            table = FLUX_DIFFUSERS_SINGLE
        else:
            block, rest, table = "", name, FLUX_DIFFUSERS_NAMES
        for old, new in table:
            if rest.startswith(old):
                rest = new + rest[len(old):]
                break
        else:
            raise ValueError("no diffusers name for " + name)
        out.append((block + rest, v))
    return out


def write_flux_diffusers(args):
    ts = TensorSet(args.seed + 9)
    flux_transformer(ts, args.flux_double_blocks, args.flux_single_blocks)
    ts.tensors = flux_diffusers_tensors(ts.tensors)
    path = os.path.join(args.out, "tiny-flux-diffusers.safetensors")
    ts.write_safetensors(path, {"format": "pt"})
    return path


def write_ovis(args):
    return write_sets(args, (
            ("tiny-ovis", args.seed + 16,
             lambda ts: flux_transformer(ts, args.flux_double_blocks, args.flux_single_blocks, pooled=0,
                                         guidance=False, gated=True)),
            ("tiny-qwen3", args.seed + 5, lambda ts: qwen3_encoder(ts, args.qwen3_layers))))


def flux_variant_writer(name, seed_offset, concat, chroma=False):
    def write(args):
        ts = TensorSet(args.seed + seed_offset)
        flux_transformer(ts, args.flux_double_blocks, args.flux_single_blocks, concat=concat, chroma=chroma)
        path = os.path.join(args.out, name + ".safetensors")
        ts.write_safetensors(path, {"format": "pt"})
        return path
    return write


def pulid_blocks(ts, count, width=128, ids=2048, heads=16, head=128):
    for k in range(count):
        p = "pulid_ca.%d." % k
        norm(ts, p + "norm1", ids)
        norm(ts, p + "norm2", width)
        linear(ts, p + "to_q", width, heads * head, False)
        linear(ts, p + "to_kv", ids, 2 * heads * head, False)
        linear(ts, p + "to_out", heads * head, width, False)


def write_pulid(args, tokens=4, ids=2048):
    count = -(-args.flux_double_blocks // 2) + -(-args.flux_single_blocks // 4)
    files = write_sets(args, (("tiny-pulid", args.seed + 40, lambda ts: pulid_blocks(ts, count)),))
    embedding = np.random.default_rng(args.seed + 40).uniform(-1.0, 1.0, size=(tokens, ids)).astype(np.float16)
    return files + "\n" + write_gguf(os.path.join(args.out, "tiny-pulid-id.gguf"), [("pulid_id", embedding)])


SETS = {
    "chroma": flux_variant_writer("tiny-chroma", 14, 0, True),
    "chroma-radiance": flux_variant_writer("tiny-chroma-radiance", 15, 0, "radiance"),
    "flex2": flux_variant_writer("tiny-flex2", 13, 33),
    "flux": write_flux,
    "flux-control": flux_variant_writer("tiny-flux-control", 12, 16),
    "flux-diffusers": write_flux_diffusers,
    "flux-fill": flux_variant_writer("tiny-flux-fill", 11, 80),
    "ovis": write_ovis,
    "pulid": write_pulid,
    "t5-released": write_t5_released,
}


FILES = {
    "chroma": ("tiny-chroma.safetensors",),
    "chroma-radiance": ("tiny-chroma-radiance.safetensors",),
    "flex2": ("tiny-flex2.safetensors",),
    "flux": ("tiny-flux.safetensors", "tiny-t5.safetensors", "tiny-flux-vae.safetensors", "tiny-t5-tokenizer.json"),
    "flux-control": ("tiny-flux-control.safetensors",),
    "flux-diffusers": ("tiny-flux-diffusers.safetensors",),
    "flux-fill": ("tiny-flux-fill.safetensors",),
    "ovis": ("tiny-ovis.safetensors", "tiny-qwen3.safetensors"),
    "pulid": ("tiny-pulid.safetensors", "tiny-pulid-id.gguf"),
    "t5-released": ("tiny-t5-released.safetensors", "tiny-t5-released-4096.safetensors"),
}


RELEASED = {
    "flux": [("diffusion_model_path", lambda ts: flux_transformer(ts, 19, 38, width=3072, mlp=12288, context=4096)),
             ("clip_l_path", released_clip_l), ("t5xxl_path", released_t5xxl), ("vae_path", released_flux_vae),
             ("json", flux_t5_tokenizer)],
    "chroma": [("diffusion_model_path",
                lambda ts: flux_transformer(ts, 19, 38, width=3072, mlp=12288, context=4096, chroma=True,
                                            approximator=5120)),
               ("t5xxl_path", released_t5xxl), ("vae_path", released_flux_vae), ("json", flux_t5_tokenizer)],
    "chroma-radiance": [("diffusion_model_path",
                         lambda ts: flux_transformer(ts, 19, 38, width=3072, mlp=12288, context=4096,
                                                     chroma="radiance", approximator=5120)),
                        ("t5xxl_path", released_t5xxl), ("json", flux_t5_tokenizer)],
    "ovis": [("diffusion_model_path", lambda ts: flux_transformer(ts, 6, 27, width=3072, mlp=12288, context=2048,
                                                                  pooled=0, guidance=False, gated=True)),
             ("llm_path", released_qwen3_17b), ("vae_path", released_flux_vae)],
}
