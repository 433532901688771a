"""The tiny SD3 checkpoint.

  sd3  DIR/tiny-sd3.safetensors: a single-file SD3 checkpoint: the joint
       transformer under "model.diffusion_model." (--mmdit-depth blocks and
       heads, 24 as in the SD3 shapes; --mmdit-width wide, 96: 4 features a
       head; patch 2, 16 latent channels, a 16 x 16 positional grid,
       4096-wide text and 2048-wide pooled inputs), CLIP-L alone under
       "text_encoders.clip_l.transformer.text_model." (as sd1) and the
       16-channel KL autoencoder without its quantisation convolutions under
       "first_stage_model." (--vae-channels). Tensors are F16.
"""
import os

from .writer import TensorSet
from .layers import conv, linear
from .encoders import clip_l, flux_t5_tokenizer, released_clip_g, released_clip_l, released_t5xxl
from .autoencoders import kl_autoencoder, released_flux_vae


def sd3_mmdit(ts, hidden, depth, patch=2, channels=16, grid=16, context=4096, pooled=2048, freq=256, qk_norm=False):
    """The SD3 transformer: `depth` joint blocks (as many heads) of width
    `hidden`, the last one's text half reduced to its attention inputs, a
    positional table for a grid x grid patch layout."""
    p = "model.diffusion_model"
    ts.add(p + ".pos_embed", (1, grid * grid, hidden))
    conv(ts, p + ".x_embedder.proj", channels, hidden, patch)
    linear(ts, p + ".t_embedder.mlp.0", freq, hidden)
    linear(ts, p + ".t_embedder.mlp.2", hidden, hidden)
    linear(ts, p + ".y_embedder.mlp.0", pooled, hidden)
    linear(ts, p + ".y_embedder.mlp.2", hidden, hidden)
    linear(ts, p + ".context_embedder", context, hidden)
    for i in range(depth):
        for half in ("context_block", "x_block"):
            b = "%s.joint_blocks.%d.%s" % (p, i, half)
            pre_only = half == "context_block" and i == depth - 1
            linear(ts, b + ".attn.qkv", hidden, 3 * hidden)
            if qk_norm:
                ts.add(b + ".attn.ln_q.weight", (hidden // depth,))
                ts.add(b + ".attn.ln_k.weight", (hidden // depth,))
            if not pre_only:
                linear(ts, b + ".attn.proj", hidden, hidden)
                linear(ts, b + ".mlp.fc1", hidden, 4 * hidden)
                linear(ts, b + ".mlp.fc2", 4 * hidden, hidden)
            linear(ts, b + ".adaLN_modulation.1", hidden, (2 if pre_only else 6) * hidden)
    linear(ts, p + ".final_layer.linear", hidden, patch * patch * channels)
    linear(ts, p + ".final_layer.adaLN_modulation.1", hidden, 2 * hidden)


def write_sd3(args):
    ts = TensorSet(args.seed)
    sd3_mmdit(ts, args.mmdit_width, args.mmdit_depth)
    clip_l(ts, args.clip_layers, p="text_encoders.clip_l.transformer.text_model")
    kl_autoencoder(ts, args.vae_channels, z=16, quant=False)
    path = os.path.join(args.out, "tiny-sd3.safetensors")
    ts.write_safetensors(path, {"format": "pt"})
    return path


SETS = {
    "sd3": write_sd3,
}


FILES = {
    "sd3": ("tiny-sd3.safetensors",),
}


RELEASED = {
    "sd3": [("diffusion_model_path", lambda ts: sd3_mmdit(ts, 2432, 38, grid=192, qk_norm=True)),
            ("clip_l_path", released_clip_l), ("clip_g_path", released_clip_g), ("t5xxl_path", released_t5xxl),
            ("vae_path", released_flux_vae), ("json", flux_t5_tokenizer)],
}
