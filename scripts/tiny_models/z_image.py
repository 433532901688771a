"""The tiny Z-Image sets: the model and its control-net file.

  z-image  four files of a Z-Image model, as such models are shipped:
       DIR/tiny-z-image.safetensors, the transformer in its stored naming
       ("all_x_embedder.2-1", "all_final_layer.2-1", separate to_q / to_k /
       to_v projections with norm_q / norm_k and to_out.0): width 256 (the
       timestep embedding's) in two heads of 128 (the rotary table covers 128
       features a head), feed-forward 768, --z-image-layers main blocks, 2
       noise and 2 context refiner blocks,
       16 latent channels, a 32-wide caption;
       DIR/tiny-qwen3.safetensors, a Qwen3 text encoder ("model.layers..."):
       width 32 with the Qwen3 heads (32 query and 8 key/value heads of 128),
       feed-forward 64, --qwen3-layers layers and the full 151936-token
       vocabulary of the Qwen2 tokenizer;
       DIR/tiny-flux-vae.safetensors, the 16-channel KL autoencoder without
       its quantisation convolutions ("encoder.", "decoder.",
       --vae-channels base channels);
       DIR/tiny-z-image-control.safetensors, a control-net file for that
       transformer: "control_all_x_embedder.2-1" (33 channels in patches of
       2), 2 "control_noise_refiner." and --z-image-control-layers
       "control_layers." blocks, the first of each with "before_proj".
       Tensors are F16.

  z-image-control  DIR/tiny-z-image-control.safetensors alone, as in
       z-image, with --z-image-control-refiners refiner blocks (0 and 1 make
       files the transformer refuses, as --z-image-control-layers 0 does);
       with --z-image-control-no-embedder without the embedder, so that
       nothing in it is a control branch.
"""
import os

from .writer import TensorSet, write_sets
from .layers import linear
from .encoders import qwen3_encoder, released_qwen3_4b
from .autoencoders import kl_autoencoder, released_flux_vae


def z_image_attention(ts, p, width, heads, kv_heads, head):
    linear(ts, p + ".to_q", width, heads * head, False)
    linear(ts, p + ".to_k", width, kv_heads * head, False)
    linear(ts, p + ".to_v", width, kv_heads * head, False)
    linear(ts, p + ".to_out.0", heads * head, width, False)
    ts.add(p + ".norm_q.weight", (head,))
    ts.add(p + ".norm_k.weight", (head,))


def z_image_block_body(ts, p, width, ffn, modulation, heads=2, kv_heads=2, head=128):
    z_image_attention(ts, p + ".attention", width, heads, kv_heads, head)
    linear(ts, p + ".feed_forward.w1", width, ffn, False)
    linear(ts, p + ".feed_forward.w2", ffn, width, False)
    linear(ts, p + ".feed_forward.w3", width, ffn, False)
    for name in ("attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2"):
        ts.add("%s.%s.weight" % (p, name), (width,))
    if modulation:
        linear(ts, p + ".adaLN_modulation.0", min(width, 256), 4 * width)


def z_image_trunk(ts, layers, refiners, width, ffn, patch, channels, caption, heads=2):
    """The patch, timestep and caption embedders and the blocks of both Z-Image transformers."""
    linear(ts, "all_x_embedder.%d-1" % patch, channels * patch * patch, width)
    linear(ts, "t_embedder.mlp.0", 256, min(width, 1024))
    linear(ts, "t_embedder.mlp.2", min(width, 1024), 256)
    ts.add("cap_embedder.0.weight", (caption,))
    linear(ts, "cap_embedder.1", caption, width)
    for group, count, modulation in (("noise_refiner", refiners, True), ("context_refiner", refiners, False),
                                     ("layers", layers, True)):
        for i in range(count):
            z_image_block_body(ts, "%s.%d" % (group, i), width, ffn, modulation, heads, heads)


def z_image_transformer(ts, layers, refiners, width=256, ffn=768, patch=2, channels=16, caption=32, heads=2):
    z_image_trunk(ts, layers, refiners, width, ffn, patch, channels, caption, heads)
    linear(ts, "all_final_layer.2-1.linear", width, patch * patch * channels)
    linear(ts, "all_final_layer.2-1.adaLN_modulation.1", min(width, 256), width)
    ts.add("cap_pad_token", (width,))
    ts.add("x_pad_token", (width,))


def z_image_control(ts, layers, refiners, width=256, ffn=768, patch=2, embedder=True):
    if embedder:
        linear(ts, "control_all_x_embedder.2-1", 33 * patch * patch, width)
    for group, count in (("control_noise_refiner", refiners), ("control_layers", layers)):
        for i in range(count):
            p = "%s.%d" % (group, i)
            z_image_block_body(ts, p, width, ffn, True)
            if i == 0:
                linear(ts, p + ".before_proj", width, width)
            linear(ts, p + ".after_proj", width, width)


def write_z_image(args):
    return write_sets(args, (
            ("tiny-z-image", args.seed, lambda ts: z_image_transformer(ts, args.z_image_layers, 2)),
            ("tiny-qwen3", args.seed + 5, lambda ts: qwen3_encoder(ts, args.qwen3_layers)),
            ("tiny-flux-vae", args.seed + 6, lambda ts: kl_autoencoder(ts, args.vae_channels, z=16, quant=False)),
            ("tiny-z-image-control", args.seed + 7, lambda ts: z_image_control(ts, args.z_image_control_layers, 2))))


def write_z_image_control(args):
    ts = TensorSet(args.seed + 7)
    z_image_control(ts, args.z_image_control_layers, args.z_image_control_refiners,
                    embedder=not args.z_image_control_no_embedder)
    path = os.path.join(args.out, "tiny-z-image-control.safetensors")
    ts.write_safetensors(path, {"format": "pt"})
    return path


SETS = {
    "z-image": write_z_image,
    "z-image-control": write_z_image_control,
}


FILES = {
    "z-image": ("tiny-z-image.safetensors", "tiny-qwen3.safetensors", "tiny-flux-vae.safetensors",
                "tiny-z-image-control.safetensors"),
    "z-image-control": ("tiny-z-image-control.safetensors",),
}


RELEASED = {
    "z-image": [("diffusion_model_path",
                 lambda ts: z_image_transformer(ts, 30, 2, width=3840, ffn=10240, caption=2560, heads=30)),
                ("llm_path", released_qwen3_4b), ("vae_path", released_flux_vae)],
}
