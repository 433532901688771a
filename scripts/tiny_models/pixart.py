"""The tiny PixArt set.

  pixart  DIR/tiny-pixart.safetensors: a single-file PixArt checkpoint: the
       transformer under "model.diffusion_model." in its stored naming (width
       64 in 16 heads, --pixart-depth blocks, patch 2, 4 latent channels in and
       8 out, MLP 128, the caption projected to 64), a T5 encoder under
       "text_encoders.t5xxl.transformer." (width 32, one head of 64, gated
       feed-forward 64 wide, --pixart-t5-blocks blocks, none at 0, the full
       32128-token vocabulary of the T5 tokenizer) and the KL autoencoder under
       "first_stage_model." (--vae-channels base channels). Tensors are F16.
       With the encoder, DIR/tiny-t5-tokenizer.json as in flux (its ids are
       rows of the same table).
"""
import os

from .writer import TensorSet, write_json
from .layers import linear
from .encoders import flux_t5_tokenizer, released_t5xxl, t5_encoder
from .autoencoders import kl_autoencoder


def pixart_transformer(ts, depth, caption, width=64, mlp=128, patch=2, cin=4, cout=8):
    p = "model.diffusion_model"
    ts.add(p + ".x_embedder.proj.weight", (width, cin, patch, patch))
    ts.add(p + ".x_embedder.proj.bias", (width,))
    linear(ts, p + ".t_embedder.mlp.0", 256, width)
    linear(ts, p + ".t_embedder.mlp.2", width, width)
    linear(ts, p + ".t_block.1", width, 6 * width)
    linear(ts, p + ".y_embedder.y_proj.fc1", caption, width)
    linear(ts, p + ".y_embedder.y_proj.fc2", width, width)
    for i in range(depth):
        b = "%s.blocks.%d" % (p, i)
        ts.add(b + ".scale_shift_table", (6, width))
        linear(ts, b + ".attn.qkv", width, 3 * width)
        linear(ts, b + ".attn.proj", width, width)
        linear(ts, b + ".cross_attn.q_linear", width, width)
        linear(ts, b + ".cross_attn.kv_linear", width, 2 * width)
        linear(ts, b + ".cross_attn.proj", width, width)
        linear(ts, b + ".mlp.fc1", width, mlp)
        linear(ts, b + ".mlp.fc2", mlp, width)
    ts.add(p + ".final_layer.scale_shift_table", (2, width))
    linear(ts, p + ".final_layer.linear", width, patch * patch * cout)


def write_pixart(args):
    ts = TensorSet(args.seed)
    pixart_transformer(ts, args.pixart_depth, caption=32)
    if args.pixart_t5_blocks > 0:
        t5_encoder(ts, width=32, blocks=args.pixart_t5_blocks)
    kl_autoencoder(ts, args.vae_channels)
    path = os.path.join(args.out, "tiny-pixart.safetensors")
    ts.write_safetensors(path, {"format": "pt"})
    if args.pixart_t5_blocks > 0:
        path += "\n" + write_json(args, "tiny-t5-tokenizer.json", flux_t5_tokenizer(), compact=False)
    return path


SETS = {
    "pixart": write_pixart,
}


FILES = {
    "pixart": ("tiny-pixart.safetensors", "tiny-t5-tokenizer.json (with --pixart-t5-blocks above 0)"),
}


RELEASED = {
    # PixArt-Sigma XL in one checkpoint with its T5 encoder and autoencoder
    "pixart": [("model_path", lambda ts: (pixart_transformer(ts, 28, 4096, width=1152, mlp=4608),
                                          released_t5xxl(ts), kl_autoencoder(ts, 128))),
               ("json", flux_t5_tokenizer)],
}
