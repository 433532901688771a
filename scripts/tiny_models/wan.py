"""The tiny Wan 2.1 and 2.2 sets.

  wan  the files of the Wan 2.1 and 2.2 video models:
       DIR/tiny-wan.safetensors, the text-to-video transformer (width 128 in
       one head of 128, feed-forward 256, --wan-layers blocks, 16 latent
       channels in patches of 1 x 2 x 2, 32-wide text states);
       DIR/tiny-wan-i2v.safetensors, the 2.1 image-to-video transformer of
       the same widths with 36 input channels (noise, mask and image latent)
       and the 1280-wide image-token projection "img_emb";
       DIR/tiny-wan-2-2-i2v.safetensors, the 2.2 image-to-video transformer:
       36 input channels, no "img_emb"; DIR/tiny-wan-ti2v.safetensors, the
       2.2 text-and-image-to-video transformer on 48 latent channels: widths
       that load only where a test registers them, and versions (2.2 image,
       2.2 text-and-image) that only a test's registration gives these files;
       DIR/tiny-wan-vace.safetensors, the text-to-video transformer with as
       many control blocks ("vace_blocks.<i>", "vace_patch_embedding" over
       a 96-channel control latent); DIR/tiny-wan-s2v.safetensors, the
       speech-driven transformer ("trainable_cond_mask",
       "casual_audio_encoder" over 64-wide speech features, 12 injectors
       "audio_injector"); DIR/tiny-wav2vec2.safetensors, a speech encoder of
       the large layout 64 wide (4 heads, 24 layers, 32 feature channels):
       widths that load only where a test registers them;
       DIR/tiny-umt5.safetensors, a one-block T5 encoder 32 wide over the
       words of DIR/tiny-umt5-tokenizer.json (a unigram description);
       DIR/tiny-wan-vae.safetensors as in qwen-image;
       DIR/tiny-wan-2-2-vae.safetensors, the 2.2 autoencoder (stages nested
       as in qwen-image-2-1, multipliers 1, 2, 4, 4) of base width
       --wan-vae-dim on 2 x 2 pixel patches (12 channels) and 48 latent
       channels. Tensors are F16.

  wan-high-noise  DIR/tiny-wan-high-noise.safetensors, the high-noise expert
       of a two-expert text-to-video model: tiny-wan's layout with weights of
       its own (seed --seed + 59). Tensors are F16.
"""
import numpy as np

from .writer import write_json, write_sets
from .layers import linear, norm
from .encoders import released_umt5_xxl, t5_encoder
from .autoencoders import wan_autoencoder, wan_vae_for


WAN_WORDS = ("a", "red", "cube", "turning", "slowly", "on", "the", "sea")


def wan_tokenizer():
    """A unigram description: <pad> 0, </s> 1, <unk> 2, the word marker 3, then the words."""
    vocab = [["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0], ["\u2581", -2.0]]
    vocab += [["\u2581" + w, -1.0] for w in WAN_WORDS]
    return {"model": {"type": "Unigram", "unk_id": 2, "vocab": vocab},
            "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True}}


def wan_attention(ts, p, width):
    for proj in ("q", "k", "v", "o"):
        linear(ts, p + proj, width, width)
    ts.add(p + "norm_q.weight", (width,))
    ts.add(p + "norm_k.weight", (width,))


def wan_block(ts, b, width, ffn, image):
    ts.add(b + "modulation", (1, 6, width))
    for attn in ("self_attn", "cross_attn"):
        wan_attention(ts, b + attn + ".", width)
    if image:
        linear(ts, b + "cross_attn.k_img", width, width)
        linear(ts, b + "cross_attn.v_img", width, width)
        ts.add(b + "cross_attn.norm_k_img.weight", (width,))
    norm(ts, b + "norm3", width)
    linear(ts, b + "ffn.0", width, ffn)
    linear(ts, b + "ffn.2", ffn, width)


def wan_transformer(ts, layers, image, width=128, ffn=256, channels=16, context=32, freq=256, image_width=1280,
                    concat=False, vace_layers=0, vace_channels=96, speech_width=0):
    """The Wan transformer (the test override's widths); `image` adds the image-token path; `image` or `concat`
    widen the input by the 20 channels of the mask and image latent; `vace_layers` adds the control blocks on a
    `vace_channels` control latent, `speech_width` the speech conditioning of that feature width (12 injectors)."""
    cin = channels + 20 if image or concat else channels
    ts.add("patch_embedding.weight", (width, cin, 1, 2, 2))
    ts.add("patch_embedding.bias", (width,))
    linear(ts, "text_embedding.0", context, width)
    linear(ts, "text_embedding.2", width, width)
    linear(ts, "time_embedding.0", freq, width)
    linear(ts, "time_embedding.2", width, width)
    linear(ts, "time_projection.1", width, 6 * width)
    for i in range(layers):
        wan_block(ts, "blocks.%d." % i, width, ffn, image)
    for n in range(vace_layers):
        b = "vace_blocks.%d." % n
        wan_block(ts, b, width, ffn, False)
        if n == 0:
            linear(ts, b + "before_proj", width, width)
        linear(ts, b + "after_proj", width, width)
    if vace_layers > 0:
        ts.add("vace_patch_embedding.weight", (width, vace_channels, 1, 2, 2))
        ts.add("vace_patch_embedding.bias", (width,))
    if speech_width > 0:
        q = width // 4
        ts.add("trainable_cond_mask.weight", (3, width))
        # one positive weight per speech-encoder plane
        ts.tensors.append(("casual_audio_encoder.weights", np.ones((1, 25, 1, 1), dtype=np.float16)))
        e = "casual_audio_encoder.encoder."
        for name, cin_, cout in (("conv1_local", speech_width, 4 * q), ("conv1_global", speech_width, q),
                                 ("conv2", q, width // 2), ("conv3", width // 2, width)):
            ts.add(e + name + ".conv.weight", (cout, cin_, 3))
            ts.add(e + name + ".conv.bias", (cout,))
        linear(ts, e + "final_linear", width, width)
        ts.add(e + "padding_tokens", (width,))
        for i in range(12):
            wan_attention(ts, "audio_injector.injector.%d." % i, width)
            linear(ts, "audio_injector.injector_adain_layers.%d.linear" % i, width, 2 * width)
    ts.add("head.modulation", (1, 2, width))
    linear(ts, "head.head", width, channels * 4)
    if image:
        norm(ts, "img_emb.proj.0", image_width)
        linear(ts, "img_emb.proj.1", image_width, image_width)
        linear(ts, "img_emb.proj.3", image_width, width)
        norm(ts, "img_emb.proj.4", width)


def wav2vec2_encoder(ts, width=64, conv_dim=32, layers=24):
    """The large speech-encoder layout (layer-normed convolutions with biases, pre-norm layers) at
    the test override's widths; 24 layers give the 25 planes the speech model weighs."""
    kernels = (10, 3, 3, 3, 3, 2, 2)
    for i, k in enumerate(kernels):
        p = "feature_extractor.conv_layers.%d." % i
        ts.add(p + "conv.weight", (conv_dim, 1 if i == 0 else conv_dim, k))
        ts.add(p + "conv.bias", (conv_dim,))
        norm(ts, p + "layer_norm", conv_dim)
    norm(ts, "feature_projection.layer_norm", conv_dim)
    linear(ts, "feature_projection.projection", conv_dim, width)
    ts.add("encoder.pos_conv_embed.conv.weight_g", (1, 1, 128))
    ts.add("encoder.pos_conv_embed.conv.weight_v", (width, width // 16, 128))
    ts.add("encoder.pos_conv_embed.conv.bias", (width,))
    for i in range(layers):
        p = "encoder.layers.%d." % i
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            linear(ts, p + "attention." + proj, width, width)
        norm(ts, p + "layer_norm", width)
        linear(ts, p + "feed_forward.intermediate_dense", width, 4 * width)
        linear(ts, p + "feed_forward.output_dense", 4 * width, width)
        norm(ts, p + "final_layer_norm", width)
    norm(ts, "encoder.layer_norm", width)


def write_wan(args):
    tokenizer = wan_tokenizer()
    files = write_sets(args, (
        ("tiny-wan", args.seed + 50, lambda ts: wan_transformer(ts, args.wan_layers, False)),
        ("tiny-wan-i2v", args.seed + 51, lambda ts: wan_transformer(ts, args.wan_layers, True)),
        ("tiny-wan-2-2-i2v", args.seed + 53, lambda ts: wan_transformer(ts, args.wan_layers, False, concat=True)),
        ("tiny-wan-ti2v", args.seed + 54, lambda ts: wan_transformer(ts, args.wan_layers, False, channels=48)),
        ("tiny-wan-vace", args.seed + 56,
         lambda ts: wan_transformer(ts, args.wan_layers, False, vace_layers=args.wan_layers)),
        ("tiny-wan-s2v", args.seed + 57, lambda ts: wan_transformer(ts, args.wan_layers, False, speech_width=64)),
        ("tiny-wav2vec2", args.seed + 58, wav2vec2_encoder),
        ("tiny-umt5", args.seed + 52, lambda ts: t5_encoder(ts, width=32, vocab=len(tokenizer["model"]["vocab"]))),
        ("tiny-wan-vae", args.seed + 22, wan_vae_for(26, args.wan_vae_dim)),
        ("tiny-wan-2-2-vae", args.seed + 55,
         lambda ts: wan_autoencoder(ts, args.wan_vae_dim, 12, 48, [1, 2, 4, 4], [False, True, True],
                                    [True, True, False], True))))
    return files + "\n" + write_json(args, "tiny-umt5-tokenizer.json", tokenizer, compact=False)


def write_wan_high_noise(args):
    """The high-noise expert of a two-expert text-to-video model: the tiny 2.1 text-to-video layout
    with weights of its own (the low-noise expert is tiny-wan of the wan family)."""
    return write_sets(args, (("tiny-wan-high-noise", args.seed + 59,
                              lambda ts: wan_transformer(ts, args.wan_layers, False)),))


def released_wan_14b(ts):
    wan_transformer(ts, 40, False, width=5120, ffn=13824, context=4096)


SETS = {
    "wan": write_wan,
    "wan-high-noise": write_wan_high_noise,
}


FILES = {
    "wan": ("tiny-wan.safetensors", "tiny-wan-i2v.safetensors", "tiny-wan-2-2-i2v.safetensors",
            "tiny-wan-ti2v.safetensors", "tiny-wan-vace.safetensors", "tiny-wan-s2v.safetensors",
            "tiny-wav2vec2.safetensors", "tiny-umt5.safetensors", "tiny-wan-vae.safetensors",
            "tiny-wan-2-2-vae.safetensors", "tiny-umt5-tokenizer.json"),
    "wan-high-noise": ("tiny-wan-high-noise.safetensors",),
}


RELEASED = {
    "wan": [("diffusion_model_path", released_wan_14b), ("t5xxl_path", released_umt5_xxl),
            ("vae_path", wan_vae_for(26, 96)), ("json", wan_tokenizer)],
    # the two 14B experts
    "wan2.2-a14b": [("high_noise_diffusion_model_path", released_wan_14b), ("diffusion_model_path", released_wan_14b),
                    ("t5xxl_path", released_umt5_xxl), ("vae_path", wan_vae_for(26, 96)), ("json", wan_tokenizer)],
    # the 5B text-and-image model on the 48-channel autoencoder
    "wan2.2-5b": [("diffusion_model_path", lambda ts: wan_transformer(ts, 30, False, width=3072, ffn=14336,
                                                                      channels=48, context=4096)),
                  ("t5xxl_path", released_umt5_xxl),
                  ("vae_path", lambda ts: wan_autoencoder(ts, 160, 12, 48, [1, 2, 4, 4], [False, True, True],
                                                          [True, True, False], True, dec_dim=256)),
                  ("json", wan_tokenizer)],
}
