"""The tiny Flux.2 sets: klein, the released Flux.2 and SeFi-Image.

  flux2-klein  DIR/tiny-flux2-klein.safetensors: a Flux.2 klein transformer
       in its stored naming (shared modulations "double_stream_modulation_img
       / _txt", "single_stream_modulation", no biases, gated feed-forward 384
       wide): width 128 in one head, --flux-double-blocks and
       --flux-single-blocks blocks, patch 1 over 128 latent channels, a
       96-wide text input (the three stacked hidden layers of the 32-wide
       encoder);
       DIR/tiny-qwen3.safetensors as in z-image; DIR/tiny-flux2-vae.safetensors,
       the KL autoencoder with 32 latent channels and its quantisation
       convolutions (--vae-channels). Tensors are F16.

  flux2  DIR/tiny-flux2.safetensors: the transformer of flux2-klein with
       48 single-stream blocks (the released Flux.2 is told from klein by
       them); DIR/tiny-mistral.safetensors, a Mistral text encoder as the
       Qwen3 one of z-image without the query and key norms, with the full
       131072-token vocabulary of its tokenizer; DIR/tiny-flux2-vae.safetensors
       as in flux2-klein. Tensors are F16.

  sefi  DIR/tiny-sefi.safetensors: the transformer of flux2-klein over 144
       latent channels with the two timestep embedders "dual_time_embed.
       semantic_embedder / texture_embedder" (each 64 wide) in place of
       "time_in"; DIR/tiny-qwen3.safetensors and DIR/tiny-flux2-vae.safetensors
       as in flux2-klein. Tensors are F16.
"""
from .writer import write_sets
from .layers import linear
from .encoders import qwen3_encoder, released_mistral_small_24b, released_qwen3_4b, released_qwen3_8b
from .autoencoders import kl_autoencoder, released_flux2_vae


def flux2_transformer(ts, double, single, width=128, head=128, mlp=384, channels=128, context=96, dual_time=False):
    linear(ts, "img_in", channels, width, False)
    if dual_time:
        for part in ("semantic", "texture"):
            linear(ts, "dual_time_embed.%s_embedder.linear_1" % part, 256, width // 2, False)
            linear(ts, "dual_time_embed.%s_embedder.linear_2" % part, width // 2, width // 2, False)
    else:
        linear(ts, "time_in.in_layer", 256, width, False)
        linear(ts, "time_in.out_layer", width, width, False)
    linear(ts, "txt_in", context, width, False)
    linear(ts, "double_stream_modulation_img.lin", width, 6 * width, False)
    linear(ts, "double_stream_modulation_txt.lin", width, 6 * width, False)
    linear(ts, "single_stream_modulation.lin", width, 3 * width, False)
    for i in range(double):
        for stream in ("img", "txt"):
            b = "double_blocks.%d.%s_" % (i, stream)
            linear(ts, b + "attn.qkv", width, 3 * width, False)
            ts.add(b + "attn.norm.query_norm.scale", (head,))
            ts.add(b + "attn.norm.key_norm.scale", (head,))
            linear(ts, b + "attn.proj", width, width, False)
            linear(ts, b + "mlp.0", width, 2 * mlp, False)
            linear(ts, b + "mlp.2", mlp, width, False)
    for i in range(single):
        b = "single_blocks.%d." % i
        linear(ts, b + "linear1", width, 3 * width + 2 * mlp, False)
        linear(ts, b + "linear2", width + mlp, width, False)
        ts.add(b + "norm.query_norm.scale", (head,))
        ts.add(b + "norm.key_norm.scale", (head,))
    linear(ts, "final_layer.linear", width, channels, False)
    linear(ts, "final_layer.adaLN_modulation.1", width, 2 * width, False)


def write_flux2_set(args, klein):
    if klein == "sefi":
        transformer = ("tiny-sefi", args.seed + 21,
                       lambda ts: flux2_transformer(ts, args.flux_double_blocks, args.flux_single_blocks,
                                                    channels=144, dual_time=True))
        encoder = ("tiny-qwen3", args.seed + 5, lambda ts: qwen3_encoder(ts, args.qwen3_layers))
    elif klein:
        transformer = ("tiny-flux2-klein", args.seed + 17,
                       lambda ts: flux2_transformer(ts, args.flux_double_blocks, args.flux_single_blocks))
        encoder = ("tiny-qwen3", args.seed + 5, lambda ts: qwen3_encoder(ts, args.qwen3_layers))
    else:
        transformer = ("tiny-flux2", args.seed + 19, lambda ts: flux2_transformer(ts, args.flux_double_blocks, 48))
        encoder = ("tiny-mistral", args.seed + 20,
                   lambda ts: qwen3_encoder(ts, args.qwen3_layers, vocab=131072, qk_norm=False))
    return write_sets(args, (
            transformer, encoder,
            ("tiny-flux2-vae", args.seed + 18, lambda ts: kl_autoencoder(ts, args.vae_channels, z=32, quant=True))))


SETS = {
    "flux2": lambda args: write_flux2_set(args, False),
    "flux2-klein": lambda args: write_flux2_set(args, True),
    "sefi": lambda args: write_flux2_set(args, "sefi"),
}


FILES = {
    "flux2": ("tiny-flux2.safetensors", "tiny-mistral.safetensors", "tiny-flux2-vae.safetensors"),
    "flux2-klein": ("tiny-flux2-klein.safetensors", "tiny-qwen3.safetensors", "tiny-flux2-vae.safetensors"),
    "sefi": ("tiny-sefi.safetensors", "tiny-qwen3.safetensors", "tiny-flux2-vae.safetensors"),
}


RELEASED = {
    # klein 9B on Qwen3-8B
    "flux2-klein": [("diffusion_model_path", lambda ts: flux2_transformer(ts, 8, 24, width=4096, mlp=12288,
                                                                          context=3 * 4096)),
                    ("llm_path", released_qwen3_8b), ("vae_path", released_flux2_vae)],
    # the 32B dev model on Mistral Small 3.2
    "flux2": [("diffusion_model_path", lambda ts: flux2_transformer(ts, 8, 48, width=6144, mlp=18432,
                                                                    context=3 * 5120)),
              ("llm_path", released_mistral_small_24b), ("vae_path", released_flux2_vae)],
    # SeFi-Image at the Flux.2 klein 4B widths on Qwen3-4B (the release's own are not known here)
    "sefi": [
        ("diffusion_model_path", lambda ts: flux2_transformer(ts, 5, 20, width=3072, mlp=9216, channels=144,
                                                              context=3 * 2560, dual_time=True)),
        ("llm_path", released_qwen3_4b), ("vae_path", released_flux2_vae)],
}
