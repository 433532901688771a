"""The tiny Ernie Image set.

  ernie-image  three files of an Ernie Image model:
       DIR/tiny-ernie-image.safetensors, the transformer ("x_embedder.proj",
       "text_proj", "time_embedding", "adaLN_modulation.1", "layers.<i>" with
       "adaLN_sa_ln", "self_attention" (to_q / to_k / to_v / to_out.0,
       norm_q / norm_k), "adaLN_mlp_ln" and the gated "mlp", "final_norm",
       "final_linear"): width 128 in one head of 128, feed-forward 256,
       --ernie-image-layers blocks, 128 latent channels in patches of 1, a
       32-wide context;
       DIR/tiny-ministral.safetensors, a Ministral-shaped language model
       ("model.layers..."): width 32 with the Ministral heads (32 query and 8
       key/value heads of 128, no query/key norms), feed-forward 64, the 26
       layers the conditioner reads (the state after layer 25) and the
       131072-token vocabulary of the built-in Mistral tokenizer;
       DIR/tiny-flux2-vae.safetensors, the 32-channel KL autoencoder with its
       quantisation convolutions (--vae-channels base channels).
       Tensors are F16.
"""
from .writer import write_sets
from .layers import conv, linear
from .encoders import qwen2_layer
from .autoencoders import kl_autoencoder, released_flux2_vae


def ernie_image_transformer(ts, layers, width=128, heads=1, ffn=256, channels=128, text=32):
    conv(ts, "x_embedder.proj", channels, width, 1)
    linear(ts, "text_proj", text, width, False)
    linear(ts, "time_embedding.linear_1", width, width)
    linear(ts, "time_embedding.linear_2", width, width)
    linear(ts, "adaLN_modulation.1", width, 6 * width)
    head = width // heads
    for i in range(layers):
        b = "layers.%d." % i
        ts.add(b + "adaLN_sa_ln.weight", (width,))
        for n in ("to_q", "to_k", "to_v"):
            linear(ts, b + "self_attention." + n, width, width, False)
        ts.add(b + "self_attention.norm_q.weight", (head,))
        ts.add(b + "self_attention.norm_k.weight", (head,))
        linear(ts, b + "self_attention.to_out.0", width, width, False)
        ts.add(b + "adaLN_mlp_ln.weight", (width,))
        linear(ts, b + "mlp.gate_proj", width, ffn, False)
        linear(ts, b + "mlp.up_proj", width, ffn, False)
        linear(ts, b + "mlp.linear_fc2", ffn, width, False)
    linear(ts, "final_norm.linear", width, 2 * width)
    linear(ts, "final_linear", width, channels)


def ministral_encoder(ts, layers=26, width=32, inner=64, vocab=131072, heads=32, kv_heads=8, head=128):
    ts.add("model.embed_tokens.weight", (vocab, width))
    for i in range(layers):
        qwen2_layer(ts, "model.layers.%d" % i, width, inner, heads, kv_heads, head, qkv_bias=False)
    ts.add("model.norm.weight", (width,))


def write_ernie_image(args):
    return write_sets(args, (
            ("tiny-ernie-image", args.seed + 9, lambda ts: ernie_image_transformer(ts, args.ernie_image_layers)),
            ("tiny-ministral", args.seed + 10, lambda ts: ministral_encoder(ts)),
            ("tiny-flux2-vae", args.seed + 11, lambda ts: kl_autoencoder(ts, args.vae_channels, z=32))))


SETS = {
    "ernie-image": write_ernie_image,
}


FILES = {
    "ernie-image": ("tiny-ernie-image.safetensors", "tiny-ministral.safetensors", "tiny-flux2-vae.safetensors"),
}


RELEASED = {
    "ernie-image": [("diffusion_model_path", lambda ts: ernie_image_transformer(ts, 36, width=4096, heads=32, ffn=12288,
                                                                                text=3072)),
                    ("llm_path", lambda ts: ministral_encoder(ts, 26, width=3072, inner=9216)),
                    ("vae_path", released_flux2_vae)],
}
