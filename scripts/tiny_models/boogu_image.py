"""The tiny Boogu Image set.

  boogu-image  three files of a Boogu Image model:
       DIR/tiny-boogu-image.safetensors, the transformer in its stored naming
       ("x_embedder", "ref_image_patch_embedder", "image_index_embedding",
       "time_caption_embed", one "noise_refiner", "ref_image_refiner" and
       "context_refiner" block, one "double_stream_layers" block,
       --boogu-image-layers "single_stream_layers" blocks, "norm_out"): width
       96 in two heads of 48 (three rotary axes of 16) over one key/value head,
       feed-forward 512, 16 latent channels in patches of 2, a 32-wide
       caption;
       DIR/tiny-qwen3.safetensors, the Qwen3 language model of z-image
       (--qwen3-layers layers, no vision tower);
       DIR/tiny-flux-vae.safetensors, the 16-channel KL autoencoder of
       z-image. Tensors are F16.
"""
from .writer import write_sets
from .layers import linear
from .encoders import qwen3_encoder, released_qwen3_8b
from .autoencoders import kl_autoencoder, released_flux_vae


def boogu_image_transformer(ts, layers, width=96, heads=2, kv_heads=1, channels=16, patch=2, caption=32, double=1,
                            refiners=1):
    head, adaln = width // heads, min(width, 1024)
    ffn = (4 * width + 255) // 256 * 256

    def attention(p, q_names, kv_names, out_names):
        for n in q_names:
            linear(ts, p + n, width, heads * head, False)
        for n in kv_names:
            linear(ts, p + n, width, kv_heads * head, False)
        for n in out_names:
            linear(ts, p + n, heads * head, width, False)
        ts.add(p + "norm_q.weight", (head,))
        ts.add(p + "norm_k.weight", (head,))

    def feed_forward(p):
        linear(ts, p + "linear_1", width, ffn, False)
        linear(ts, p + "linear_2", ffn, width, False)
        linear(ts, p + "linear_3", width, ffn, False)

    def norm_zero(p):
        linear(ts, p + "linear", adaln, 4 * width)
        ts.add(p + "norm.weight", (width,))

    def block(p, modulation):
        attention(p + "attn.", ("to_q",), ("to_k", "to_v"), ("to_out.0",))
        feed_forward(p + "feed_forward.")
        if modulation:
            norm_zero(p + "norm1.")
        else:
            ts.add(p + "norm1.weight", (width,))
        for n in ("ffn_norm1", "norm2", "ffn_norm2"):
            ts.add(p + n + ".weight", (width,))

    linear(ts, "x_embedder", patch * patch * channels, width)
    linear(ts, "ref_image_patch_embedder", patch * patch * channels, width)
    ts.add("image_index_embedding", (5, width))
    linear(ts, "time_caption_embed.timestep_embedder.linear_1", 256, adaln)
    linear(ts, "time_caption_embed.timestep_embedder.linear_2", adaln, adaln)
    ts.add("time_caption_embed.caption_embedder.0.weight", (caption,))
    linear(ts, "time_caption_embed.caption_embedder.1", caption, width)
    for r in range(refiners):
        block("noise_refiner.%d." % r, True)
    for r in range(refiners):
        block("ref_image_refiner.%d." % r, True)
    for r in range(refiners):
        block("context_refiner.%d." % r, False)
    for k in range(double):
        d = "double_stream_layers.%d." % k
        attention(d + "img_instruct_attn.", ("processor.img_to_q", "processor.instruct_to_q"),
                  ("processor.img_to_k", "processor.img_to_v", "processor.instruct_to_k", "processor.instruct_to_v"),
                  ("processor.img_out", "processor.instruct_out", "to_out.0"))
        attention(d + "img_self_attn.", ("to_q",), ("to_k", "to_v"), ("to_out.0",))
        feed_forward(d + "img_feed_forward.")
        feed_forward(d + "instruct_feed_forward.")
        for n in ("img_norm1", "img_norm2", "img_norm3", "instruct_norm1", "instruct_norm2"):
            norm_zero(d + n + ".")
        for n in ("img_attn_norm", "img_self_attn_norm", "img_ffn_norm1", "img_ffn_norm2", "instruct_attn_norm",
                  "instruct_ffn_norm1", "instruct_ffn_norm2"):
            ts.add(d + n + ".weight", (width,))
    for i in range(layers):
        block("single_stream_layers.%d." % i, True)
    linear(ts, "norm_out.linear_1", adaln, width)
    linear(ts, "norm_out.linear_2", width, patch * patch * channels)


def write_boogu_image(args):
    return write_sets(args, (
            ("tiny-boogu-image", args.seed + 42, lambda ts: boogu_image_transformer(ts, args.boogu_image_layers)),
            ("tiny-qwen3", args.seed + 5, lambda ts: qwen3_encoder(ts, args.qwen3_layers)),
            ("tiny-flux-vae", args.seed + 6, lambda ts: kl_autoencoder(ts, args.vae_channels, z=16, quant=False))))


SETS = {
    "boogu-image": write_boogu_image,
}


FILES = {
    "boogu-image": ("tiny-boogu-image.safetensors", "tiny-qwen3.safetensors", "tiny-flux-vae.safetensors"),
}


RELEASED = {
    "boogu-image": [("diffusion_model_path", lambda ts: boogu_image_transformer(ts, 32, width=3360, heads=28, kv_heads=7,
                                                                                caption=4096, double=8, refiners=2)),
                    ("llm_path", released_qwen3_8b), ("vae_path", released_flux_vae)],
}
