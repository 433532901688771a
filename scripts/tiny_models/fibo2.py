"""The tiny Fibo 2.0 set.

  fibo2  four files of a Fibo 2.0 model:
       DIR/tiny-fibo2.safetensors, the transformer (width 128 in two heads
       of 64, --fibo2-layers main blocks of which block 1 cross-attends to
       the text, one noise refiner block, two perceiver layers of 128 learned
       queries, feed-forward 192, 128 latent channels, text bundles of 96:
       three layers of the encoder below) with separate to_q / to_k / to_v /
       to_out.0 projections and norm_q / norm_k;
       DIR/tiny-fibo2-reference.safetensors, the same tensors under the
       naming of the released files (the self-attention's q_norm / k_norm and
       "attention.out", "to_out" without ".0" in the perceiver's and the
       cross-attentions' output projections);
       DIR/tiny-qwen3-vl.safetensors, a Qwen3-VL language model without
       vision tower ("model.layers..."): width 32 with the Qwen3 heads,
       feed-forward 64, the 36 layers whose states the conditioner reads and
       the full 151936-token vocabulary (the conditioner takes this size only
       where a test registers it);
       DIR/tiny-flux2-vae.safetensors, the 32-channel KL autoencoder with its
       quantisation convolutions ("encoder.", "decoder.", "quant_conv",
       "post_quant_conv", --vae-channels base channels), whose latents are
       packed 2 x 2 into 128 channels. Tensors are F16.
"""
from .writer import renamed, write_sets
from .layers import linear
from .encoders import qwen3_encoder, released_qwen3_4b
from .autoencoders import kl_autoencoder


def fibo2_attention(ts, p, width, kv_width, head):
    linear(ts, p + ".to_q", width, width, False)
    linear(ts, p + ".to_k", kv_width, width, False)
    linear(ts, p + ".to_v", kv_width, width, False)
    linear(ts, p + ".to_out.0", width, width, False)
    ts.add(p + ".norm_q.weight", (head,))
    ts.add(p + ".norm_k.weight", (head,))


def fibo2_feed_forward(ts, p, width, ffn):
    linear(ts, p + ".w1", width, ffn, False)
    linear(ts, p + ".w2", ffn, width, False)
    linear(ts, p + ".w3", width, ffn, False)


def fibo2_block(ts, p, width, ffn, head, text, gated):
    fibo2_attention(ts, p + ".attention", width, width, head)
    fibo2_feed_forward(ts, p + ".feed_forward", width, ffn)
    for name in ("attention_norm1", "attention_norm2", "ffn_norm1", "ffn_norm2"):
        ts.add("%s.%s.weight" % (p, name), (width,))
    linear(ts, p + ".adaLN_modulation.0", min(width, 256), 4 * width)
    if gated:
        fibo2_attention(ts, p + ".cross_attention", width, text, head)
        ts.add(p + ".cross_attn_norm1.weight", (width,))
        ts.add(p + ".cross_attn_norm2.weight", (width,))
        ts.add(p + ".cross_attn_gate", (1,))


def fibo2_transformer(ts, layers, gated=(1,), refiners=1, perceiver=2, queries=128, width=128, head=64, ffn=192,
                      channels=128, text=96):
    linear(ts, "x_embedder", channels, width)
    linear(ts, "t_embedder.mlp.0", 256, 1024)
    linear(ts, "t_embedder.mlp.2", 1024, min(width, 256))
    ts.add("perceiver.latent_queries", (queries, width))
    for i in range(perceiver):
        p = "perceiver.layers.%d" % i
        for name in ("cross_attn_norm", "self_attn_norm", "ffn_norm"):
            ts.add("%s.%s.weight" % (p, name), (width,))
        fibo2_attention(ts, p + ".cross_attention", width, text, head)
        fibo2_attention(ts, p + ".self_attention", width, width, head)
        fibo2_feed_forward(ts, p + ".ffn", width, ffn)
    ts.add("perceiver.norm_out.weight", (width,))
    for i in range(refiners):
        fibo2_block(ts, "noise_refiner.%d" % i, width, ffn, head, text, False)
    for i in range(layers):
        fibo2_block(ts, "layers.%d" % i, width, ffn, head, text, i in gated)
    linear(ts, "final_layer.linear", width, channels)
    linear(ts, "final_layer.adaLN_modulation.1", min(width, 256), width)


def fibo2_reference_name(name):
    """The released files' name of a transformer tensor."""
    for stored, released in ((".attention.norm_q.", ".attention.q_norm."), (".attention.norm_k.", ".attention.k_norm."),
                             (".attention.to_out.0.", ".attention.out."),
                             (".cross_attention.to_out.0.", ".cross_attention.to_out."),
                             (".self_attention.to_out.0.", ".self_attention.to_out.")):
        if stored in name and not (stored.startswith(".attention") and
                                   ("cross_attention" in name or "self_attention" in name)):
            return name.replace(stored, released)
    return name


def write_fibo2(args):
    return write_sets(args, (
            ("tiny-fibo2", args.seed + 9, lambda ts: fibo2_transformer(ts, args.fibo2_layers)),
            ("tiny-qwen3-vl", args.seed + 10, lambda ts: qwen3_encoder(ts, 36)),
            ("tiny-flux2-vae", args.seed + 11, lambda ts: kl_autoencoder(ts, args.vae_channels, z=32, quant=True))),
        (("tiny-fibo2", "tiny-fibo2-reference", renamed(fibo2_reference_name)),))


SETS = {
    "fibo2": write_fibo2,
}


FILES = {
    "fibo2": ("tiny-fibo2.safetensors", "tiny-fibo2-reference.safetensors", "tiny-qwen3-vl.safetensors",
              "tiny-flux2-vae.safetensors"),
}


RELEASED = {
    "fibo2": [("diffusion_model_path", lambda ts: fibo2_transformer(ts, 44, gated=(6, 14, 22, 30, 38), refiners=2,
                                                                    queries=512, width=3584, head=128, ffn=9536,
                                                                    text=3 * 2560)),
              ("llm_path", released_qwen3_4b),
              ("vae_path", lambda ts: kl_autoencoder(ts, 128, z=32, quant=True))],
}
