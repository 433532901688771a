"""The tiny Qwen Image sets: Qwen Image, Qwen Image Layered and Qwen Image 2.1.

  qwen-image  three files of a Qwen Image model:
       DIR/tiny-qwen-image.safetensors, the transformer in its stored naming
       ("img_in", "txt_in", "txt_norm", "transformer_blocks.<i>" with the
       image and text streams' "attn.", "img_mod.1" / "txt_mod.1" and
       "img_mlp.net." / "txt_mlp.net.", "norm_out.linear", "proj_out"):
       width 128 in four heads of 32 (the widths the tests give through the
       network override), 16 latent channels in patches of 2, a 32-wide
       text condition, --qwen-image-layers blocks;
       DIR/tiny-qwen25vl.safetensors, a Qwen2.5-VL text model
       ("model.layers..."): width 32 with the Qwen2.5-VL heads (28 query and
       4 key/value heads of 128, biased projections), feed-forward 64,
       --qwen3-layers layers, the 151936-token vocabulary;
       DIR/tiny-wan-vae.safetensors, a Wan autoencoder (causal 3-D
       convolutions, "encoder.", "decoder.", "conv1", "conv2") of base width
       --wan-vae-dim (multipliers 1, 2, 4, 4), 3 image and 16 latent
       channels. Tensors are F16; seeds --seed + 20 to 22.

  qwen-image-layered  the same for Qwen Image Layered:
       DIR/tiny-qwen-image-layered.safetensors (with
       "time_text_embed.addition_t_embedding"), DIR/tiny-qwen25vl.safetensors
       and DIR/tiny-wan-vae-rgba.safetensors (4 image channels).

  qwen-image-2-1  three files of a Qwen Image 2.1 model:
       DIR/tiny-qwen-image-2-1.safetensors, the transformer without biases
       ("txt_in.text_norm" / "in_layer" / "out_layer", the shared
       "modulation.1", blocks with "attn." and the gated "img_mlp.gate_up" /
       "img_mlp.out"): width 256 in two heads of 128, feed-forward 512, 64
       latent channels, a 32-wide text condition, --qwen-image-layers blocks;
       DIR/tiny-qwen3.safetensors as in z-image; DIR/tiny-wan-vae-2-1.safetensors,
       the 2.1 Wan autoencoder (stages nested as "downsamples.<i>.downsamples.<j>"
       and "upsamples.<i>.upsamples.<j>", multipliers 1, 2, 4, 8, 8) of base
       width --wan-vae-dim, 4 image and 64 latent channels. Tensors are F16.
"""
from .writer import write_sets
from .layers import linear
from .encoders import qwen25vl_encoder, qwen3_encoder, released_qwen25vl_7b, released_qwen3_8b
from .autoencoders import wan_autoencoder, wan_vae_for


def qwen_image_transformer(ts, layers, layered, width=128, head=32, channels=16, patch=2, context=32):
    """The Qwen Image (or Layered) transformer: width 128 in heads of 32 (the test override's widths)."""
    linear(ts, "img_in", channels * patch * patch, width)
    linear(ts, "txt_in", context, width)
    ts.add("txt_norm.weight", (context,))
    linear(ts, "time_text_embed.timestep_embedder.linear_1", 256, width)
    linear(ts, "time_text_embed.timestep_embedder.linear_2", width, width)
    if layered:
        ts.add("time_text_embed.addition_t_embedding.weight", (2, width))
    for i in range(layers):
        b = "transformer_blocks.%d" % i
        for name in ("to_q", "to_k", "to_v", "add_q_proj", "add_k_proj", "add_v_proj", "to_out.0", "to_add_out"):
            linear(ts, "%s.attn.%s" % (b, name), width, width)
        for name in ("norm_q", "norm_k", "norm_added_q", "norm_added_k"):
            ts.add("%s.attn.%s.weight" % (b, name), (head,))
        for stream in ("img", "txt"):
            linear(ts, "%s.%s_mod.1" % (b, stream), width, 6 * width)
            linear(ts, "%s.%s_mlp.net.0.proj" % (b, stream), width, 4 * width)
            linear(ts, "%s.%s_mlp.net.2" % (b, stream), 4 * width, width)
    linear(ts, "norm_out.linear", width, 2 * width)
    linear(ts, "proj_out", width, channels * patch * patch)


def qwen_image_2_1_transformer(ts, layers, width=256, head=128, channels=64, context=32, mlp=512):
    """The Qwen Image 2.1 transformer: width 256 in heads of 128, gated feed-forward, no biases."""
    linear(ts, "img_in", channels, width, False)
    ts.add("txt_in.text_norm.weight", (context,))
    linear(ts, "txt_in.in_layer", context, width, False)
    linear(ts, "txt_in.out_layer", width, width, False)
    linear(ts, "time_text_embed.timestep_embedder.linear_1", 256, width, False)
    linear(ts, "time_text_embed.timestep_embedder.linear_2", width, width, False)
    linear(ts, "modulation.1", width, 4 * width, False)
    for i in range(layers):
        b = "transformer_blocks.%d" % i
        for name in ("to_q", "to_k", "to_v", "to_out.0"):
            linear(ts, "%s.attn.%s" % (b, name), width, width, False)
        ts.add(b + ".attn.norm_q.weight", (head,))
        ts.add(b + ".attn.norm_k.weight", (head,))
        linear(ts, b + ".img_mlp.gate_up", width, 2 * mlp, False)
        linear(ts, b + ".img_mlp.out", mlp, width, False)
    linear(ts, "norm_out.linear", width, width, False)
    linear(ts, "proj_out", width, channels, False)


def write_qwen_image(args):
    return write_sets(args, (
        ("tiny-qwen-image", args.seed + 20, lambda ts: qwen_image_transformer(ts, args.qwen_image_layers, False)),
        ("tiny-qwen25vl", args.seed + 21, lambda ts: qwen25vl_encoder(ts, args.qwen3_layers)),
        ("tiny-wan-vae", args.seed + 22, wan_vae_for(26, args.wan_vae_dim))))


def write_qwen_image_layered(args):
    return write_sets(args, (
        ("tiny-qwen-image-layered", args.seed + 23, lambda ts: qwen_image_transformer(ts, args.qwen_image_layers, True)),
        ("tiny-qwen25vl", args.seed + 21, lambda ts: qwen25vl_encoder(ts, args.qwen3_layers)),
        ("tiny-wan-vae-rgba", args.seed + 24, wan_vae_for(27, args.wan_vae_dim))))


def write_qwen_image_2_1(args):
    return write_sets(args, (
        ("tiny-qwen-image-2-1", args.seed + 25, lambda ts: qwen_image_2_1_transformer(ts, args.qwen_image_layers)),
        ("tiny-qwen3", args.seed + 5, lambda ts: qwen3_encoder(ts, args.qwen3_layers)),
        ("tiny-wan-vae-2-1", args.seed + 26, wan_vae_for(28, args.wan_vae_dim))))


SETS = {
    "qwen-image": write_qwen_image,
    "qwen-image-2-1": write_qwen_image_2_1,
    "qwen-image-layered": write_qwen_image_layered,
}


FILES = {
    "qwen-image": ("tiny-qwen-image.safetensors", "tiny-qwen25vl.safetensors", "tiny-wan-vae.safetensors"),
    "qwen-image-2-1": ("tiny-qwen-image-2-1.safetensors", "tiny-qwen3.safetensors", "tiny-wan-vae-2-1.safetensors"),
    "qwen-image-layered": ("tiny-qwen-image-layered.safetensors", "tiny-qwen25vl.safetensors",
                           "tiny-wan-vae-rgba.safetensors"),
}


RELEASED = {
    "qwen-image": [("diffusion_model_path",
                    lambda ts: qwen_image_transformer(ts, 60, False, width=3072, head=128, context=3584)),
                   ("llm_path", released_qwen25vl_7b),
                   ("vae_path", wan_vae_for(26, 96))],
    "qwen-image-2-1": [("diffusion_model_path", lambda ts: qwen_image_2_1_transformer(ts, 32, width=4096, context=4096,
                                                                                      mlp=12288)),
                       ("llm_path", released_qwen3_8b),
                       ("vae_path", lambda ts: wan_autoencoder(ts, 96, 4, 64, [1, 2, 4, 8, 8], [False, True, True, True],
                                                               [True, True, True, False], True, dec_dim=144))],
}
