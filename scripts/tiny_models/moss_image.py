"""The tiny MOSS-Image set.

  moss-image  five files of a MOSS-Image model:
       DIR/tiny-moss-image.safetensors, the transformer ("video_embedder",
       "text_embedder.proj" and "text_embedder.blocks.0" / ".1" with norm1 /
       norm2, q_norm / k_norm, "qkv", "proj", "ffn_up" / "ffn_gate" /
       "ffn_down", "time_embedding.0" / ".2", "shared_block_modulation",
       "video_head_modulation", "layers.<i>" with norm1 / norm2, q_norm /
       k_norm and "proj.qkv" / "proj.o" / "proj.ffn_up_gate" /
       "proj.ffn_down", "final_norm_video", "final_linear_video"): width 128
       in heads of 32, feed-forward 256, --moss-image-layers joint blocks, 128
       latent channels, a 32-wide text, 256 timestep features;
       DIR/tiny-moss-image-diffusers.safetensors, the same values with each
       joint block's "proj.qkv" stored as "proj.q" / "proj.k" / "proj.v";
       DIR/tiny-qwen3-5.safetensors, a Qwen3.5-shaped language model
       ("model.layers..."): width 32, layer 0 a gated delta-net
       ("linear_attn.": one key head and two value heads of 32, a 4-tap
       convolution, "A_log", "dt_bias"), layer 1 attention with its output
       gate (two query heads of 256 over one key/value head, q/k norms),
       feed-forward 48, the 248320-token vocabulary;
       DIR/tiny-flux2-vae.safetensors as in lens;
       DIR/tiny-qwen3-5-tokenizer.json, a byte-level BPE description of the
       256 byte symbols, no merges, with the chat markers "<|endoftext|>",
       "<|im_start|>", "<|im_end|>" (ids 248044 to 248046), "<think>" and
       "</think>" (248068, 248069). Tensors are F16; seeds --seed + 40 to 42.
"""
from .writer import write_json, write_sets
from .layers import linear, split_qkv
from .encoders import byte_tokenizer_with_specials
from .autoencoders import kl_autoencoder, released_flux2_vae


def moss_image_transformer(ts, layers, width=128, head=32, ffn=256, channels=128, text=32, freq=256):
    linear(ts, "video_embedder", channels, width)
    linear(ts, "text_embedder.proj", text, width)
    for i in range(2):
        b = "text_embedder.blocks.%d." % i
        for n in ("norm1", "norm2"):
            ts.add(b + n + ".weight", (width,))
        for n in ("q_norm", "k_norm"):
            ts.add(b + n + ".weight", (head,))
        linear(ts, b + "qkv", width, 3 * width)
        linear(ts, b + "proj", width, width)
        linear(ts, b + "ffn_up", width, ffn)
        linear(ts, b + "ffn_gate", width, ffn)
        linear(ts, b + "ffn_down", ffn, width)
    linear(ts, "time_embedding.0", freq, width)
    linear(ts, "time_embedding.2", width, width)
    linear(ts, "shared_block_modulation", width, 6 * width)
    linear(ts, "video_head_modulation", width, 2 * width)
    for i in range(layers):
        b = "layers.%d." % i
        for n in ("norm1", "norm2"):
            ts.add(b + n + ".weight", (width,))
        for n in ("q_norm", "k_norm"):
            ts.add(b + n + ".weight", (head,))
        linear(ts, b + "proj.qkv", width, 3 * width, False)
        linear(ts, b + "proj.o", width, width, False)
        linear(ts, b + "proj.ffn_up_gate", width, 2 * ffn, False)
        linear(ts, b + "proj.ffn_down", ffn, width, False)
    ts.add("final_norm_video.weight", (width,))
    linear(ts, "final_linear_video", width, channels, False)


def moss_image_diffusers_tensors(tensors):
    """The joint blocks' fused projections stored as three, split by rows."""
    return [t for name, v in tensors for t in split_qkv(name, v, ".proj.qkv.weight", ".proj.%s.weight")]


def qwen3_5_encoder(ts, width=32, ffn=48, vocab=248320, heads=2, kv_heads=1, head=256, linear_head=32,
                    k_heads=1, v_heads=2, kernel=4, layers=2, full_every=2):
    """Every `full_every`-th layer attends in full, the others are gated delta-nets."""
    ts.add("model.embed_tokens.weight", (vocab, width))
    for i in range(layers):
        b = "model.layers.%d" % i
        ts.add(b + ".input_layernorm.weight", (width,))
        if (i + 1) % full_every != 0:
            conv_dim = linear_head * (v_heads + 2 * k_heads)
            linear(ts, b + ".linear_attn.in_proj_qkv", width, conv_dim, False)
            linear(ts, b + ".linear_attn.in_proj_z", width, v_heads * linear_head, False)
            linear(ts, b + ".linear_attn.in_proj_a", width, v_heads, False)
            linear(ts, b + ".linear_attn.in_proj_b", width, v_heads, False)
            linear(ts, b + ".linear_attn.out_proj", v_heads * linear_head, width, False)
            ts.add(b + ".linear_attn.norm.weight", (linear_head,))
            ts.add(b + ".linear_attn.conv1d.weight", (conv_dim, 1, kernel))
            ts.add(b + ".linear_attn.A_log", (v_heads,))
            ts.add(b + ".linear_attn.dt_bias", (v_heads,))
        else:
            linear(ts, b + ".self_attn.q_proj", width, 2 * heads * head, False)
            linear(ts, b + ".self_attn.k_proj", width, kv_heads * head, False)
            linear(ts, b + ".self_attn.v_proj", width, kv_heads * head, False)
            linear(ts, b + ".self_attn.o_proj", heads * head, width, False)
            ts.add(b + ".self_attn.q_norm.weight", (head,))
            ts.add(b + ".self_attn.k_norm.weight", (head,))
        ts.add(b + ".post_attention_layernorm.weight", (width,))
        linear(ts, b + ".mlp.gate_proj", width, ffn, False)
        linear(ts, b + ".mlp.up_proj", width, ffn, False)
        linear(ts, b + ".mlp.down_proj", ffn, width, False)
    ts.add("model.norm.weight", (width,))


def qwen3_5_tokenizer():
    special = (("<|endoftext|>", 248044), ("<|im_start|>", 248045), ("<|im_end|>", 248046), ("<think>", 248068),
               ("</think>", 248069))
    return byte_tokenizer_with_specials(special)


def write_moss_image(args):
    files = write_sets(args, (
            ("tiny-moss-image", args.seed + 40, lambda ts: moss_image_transformer(ts, args.moss_image_layers)),
            ("tiny-qwen3-5", args.seed + 41, qwen3_5_encoder),
            ("tiny-flux2-vae", args.seed + 42, lambda ts: kl_autoencoder(ts, args.vae_channels, z=32))),
        (("tiny-moss-image", "tiny-moss-image-diffusers", moss_image_diffusers_tensors),))
    return files + "\n" + write_json(args, "tiny-qwen3-5-tokenizer.json", qwen3_5_tokenizer())


SETS = {
    "moss-image": write_moss_image,
}


FILES = {
    "moss-image": ("tiny-moss-image.safetensors", "tiny-moss-image-diffusers.safetensors", "tiny-qwen3-5.safetensors",
                   "tiny-flux2-vae.safetensors", "tiny-qwen3-5-tokenizer.json"),
}


RELEASED = {
    "moss-image": [("diffusion_model_path", lambda ts: moss_image_transformer(ts, 42, width=3072, head=128, ffn=8192,
                                                                              text=4096)),
                   ("llm_path", lambda ts: qwen3_5_encoder(ts, width=4096, ffn=12288, heads=16, kv_heads=4,
                                                           linear_head=128, k_heads=16, v_heads=32, layers=32,
                                                           full_every=4)),
                   ("vae_path", released_flux2_vae), ("tokenizer", qwen3_5_tokenizer)],
}
