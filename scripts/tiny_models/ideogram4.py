"""The tiny Ideogram 4 set.

  ideogram4  four files of an Ideogram 4 model:
       DIR/tiny-ideogram4.safetensors, the transformer in its stored naming
       ("input_proj", "llm_cond_norm", "llm_cond_proj", "t_embedding.mlp_in" /
       "mlp_out", "adaln_proj", "embed_image_indicator", "layers.<i>" with
       "attention.qkv", "norm_q", "norm_k", "o", "feed_forward.w1" / "w2" /
       "w3", four norms and "adaln_modulation", "final_layer"): width 256 in
       two heads of 128, SwiGLU width 512, modulation width 64, 128 latent
       channels, text tokens of 13 stacked hidden states of the text encoder
       (416 values), --ideogram4-layers layers. The widths are fixed in the
       library: a test builds it through the test-only network override
       (emb_dim 256, num_heads 2, intermediate_size 512, adaln_dim 64,
       llm_cond_dim 416);
       DIR/tiny-ideogram4-uncond.safetensors, a second transformer of the
       same tree (other values), the unconditional model;
       DIR/tiny-qwen3-vl.safetensors, the text encoder of z-image with 36
       layers (the hidden states of layers 1, 4, ..., 34 and 36 are read);
       DIR/tiny-flux2-vae.safetensors, the 32-channel KL autoencoder with its
       quantisation convolutions (--vae-channels base channels).
       Tensors are F16.
"""
from .writer import write_sets
from .layers import linear
from .encoders import qwen3_encoder, released_qwen3_8b
from .autoencoders import kl_autoencoder, released_flux2_vae


def ideogram4_transformer(ts, layers, width=256, ffn=512, adaln=64, channels=128, cond=13 * 32, head=128):
    linear(ts, "input_proj", channels, width)
    ts.add("llm_cond_norm.weight", (cond,))
    linear(ts, "llm_cond_proj", cond, width)
    linear(ts, "t_embedding.mlp_in", width, width)
    linear(ts, "t_embedding.mlp_out", width, width)
    linear(ts, "adaln_proj", width, adaln)
    ts.add("embed_image_indicator.weight", (2, width))
    for i in range(layers):
        p = "layers.%d" % i
        linear(ts, p + ".attention.qkv", width, 3 * width, False)
        ts.add(p + ".attention.norm_q.weight", (head,))
        ts.add(p + ".attention.norm_k.weight", (head,))
        linear(ts, p + ".attention.o", width, width, False)
        linear(ts, p + ".feed_forward.w1", width, ffn, False)
        linear(ts, p + ".feed_forward.w2", ffn, width, False)
        linear(ts, p + ".feed_forward.w3", width, ffn, False)
        for name in ("attention_norm1", "attention_norm2", "ffn_norm1", "ffn_norm2"):
            ts.add("%s.%s.weight" % (p, name), (width,))
        linear(ts, p + ".adaln_modulation", adaln, 4 * width)
    linear(ts, "final_layer.linear", width, channels)
    linear(ts, "final_layer.adaln_modulation", adaln, width)


def write_ideogram4(args):
    return write_sets(args, (
            ("tiny-ideogram4", args.seed + 9, lambda ts: ideogram4_transformer(ts, args.ideogram4_layers)),
            ("tiny-ideogram4-uncond", args.seed + 10, lambda ts: ideogram4_transformer(ts, args.ideogram4_layers)),
            ("tiny-qwen3-vl", args.seed + 11, lambda ts: qwen3_encoder(ts, 36)),
            ("tiny-flux2-vae", args.seed + 12, lambda ts: kl_autoencoder(ts, args.vae_channels, z=32))))


SETS = {
    "ideogram4": write_ideogram4,
}


FILES = {
    "ideogram4": ("tiny-ideogram4.safetensors", "tiny-ideogram4-uncond.safetensors", "tiny-qwen3-vl.safetensors",
                  "tiny-flux2-vae.safetensors"),
}


RELEASED = {
    "ideogram4": [("diffusion_model_path", lambda ts: ideogram4_transformer(ts, 34, width=4608, ffn=12288, adaln=512,
                                                                            cond=13 * 4096, head=256)),
                  ("llm_path", released_qwen3_8b), ("vae_path", released_flux2_vae)],
}
