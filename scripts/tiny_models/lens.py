"""The tiny Lens set.

  lens  four files of a Lens model:
       DIR/tiny-lens.safetensors, the transformer ("img_in", "txt_norm.<k>",
       "txt_in", "transformer_blocks.<i>" with fused img_qkv / txt_qkv
       projections and gated w1 / w2 / w3 feed-forwards, "norm_out",
       "proj_out"): width 128 in two heads of 64, --lens-layers blocks, 128
       latent channels in and out, four stacked 32-wide text layers (a text
       layer of the real model is 2880 wide: the file loads only where that
       width is replaced for tests);
       DIR/tiny-gpt-oss.safetensors, a GPT-OSS-shaped text encoder
       ("model.layers..." with attention sinks and 32 routed experts): width
       32 with the GPT-OSS heads (64 query and 8 key/value heads of 64), expert
       width 16, 24 layers (the conditioner reads layers 6, 12, 18 and 24)
       and the full 201088-token vocabulary;
       DIR/tiny-gpt-oss-tokenizer.json, a byte-level BPE description of the
       256 byte symbols, no merges, and the chat template's special tokens;
       DIR/tiny-flux2-vae.safetensors, the 32-channel KL autoencoder with
       its quantisation convolutions (--vae-channels base channels).
       Tensors are F16.
"""
from .writer import write_json, write_sets
from .layers import linear
from .encoders import gpt_oss_tokenizer
from .autoencoders import kl_autoencoder, released_flux2_vae


def lens_transformer(ts, layers, width=128, heads=2, head=64, channels=128, text=32, text_layers=4):
    ts.add("time_text_embed.timestep_embedder.linear_1.weight", (width, 256))
    ts.add("time_text_embed.timestep_embedder.linear_1.bias", (width,))
    linear(ts, "time_text_embed.timestep_embedder.linear_2", width, width)
    linear(ts, "img_in", channels, width)
    for k in range(text_layers):
        ts.add("txt_norm.%d.weight" % k, (text,))
    linear(ts, "txt_in", text_layers * text, width)
    ff = width // 3 * 8
    for i in range(layers):
        b = "transformer_blocks.%d." % i
        for s in ("img", "txt"):
            linear(ts, b + s + "_mod.1", width, 6 * width)
            ts.add(b + s + "_norm1.weight", (width,))
            ts.add(b + s + "_norm2.weight", (width,))
            linear(ts, b + s + "_mlp.w1", width, ff, False)
            linear(ts, b + s + "_mlp.w2", ff, width, False)
            linear(ts, b + s + "_mlp.w3", width, ff, False)
        linear(ts, b + "attn.img_qkv", width, 3 * heads * head)
        linear(ts, b + "attn.txt_qkv", width, 3 * heads * head)
        for n in ("norm_q", "norm_k", "norm_added_q", "norm_added_k"):
            ts.add(b + "attn." + n + ".weight", (head,))
        linear(ts, b + "attn.to_out.0", heads * head, width)
        linear(ts, b + "attn.to_add_out", heads * head, width)
    linear(ts, "norm_out.linear", width, 2 * width)
    linear(ts, "proj_out", width, channels)


def gpt_oss_encoder(ts, layers=24, width=32, expert=16, experts=32, vocab=201088, heads=64, kv_heads=8, head=64):
    ts.add("model.embed_tokens.weight", (vocab, width))
    for i in range(layers):
        b = "model.layers.%d" % i
        ts.add(b + ".input_layernorm.weight", (width,))
        linear(ts, b + ".self_attn.q_proj", width, heads * head)
        linear(ts, b + ".self_attn.k_proj", width, kv_heads * head)
        linear(ts, b + ".self_attn.v_proj", width, kv_heads * head)
        linear(ts, b + ".self_attn.o_proj", heads * head, width)
        ts.add(b + ".self_attn.sinks", (heads,))
        ts.add(b + ".post_attention_norm.weight", (width,))
        linear(ts, b + ".mlp.router", width, experts)
        for proj in ("gate_proj", "up_proj"):
            ts.add(b + ".mlp.experts.%s.weight" % proj, (experts, expert, width))
            ts.add(b + ".mlp.experts.%s.bias" % proj, (experts, expert))
        ts.add(b + ".mlp.experts.down_proj.weight", (experts, width, expert))
        ts.add(b + ".mlp.experts.down_proj.bias", (experts, width))
    ts.add("model.norm.weight", (width,))


def write_lens(args):
    files = write_sets(args, (
            ("tiny-lens", args.seed + 9, lambda ts: lens_transformer(ts, args.lens_layers)),
            ("tiny-gpt-oss", args.seed + 10, lambda ts: gpt_oss_encoder(ts)),
            ("tiny-flux2-vae", args.seed + 11, lambda ts: kl_autoencoder(ts, args.vae_channels, z=32))))
    return files + "\n" + write_json(args, "tiny-gpt-oss-tokenizer.json", gpt_oss_tokenizer())


SETS = {
    "lens": write_lens,
}


FILES = {
    "lens": ("tiny-lens.safetensors", "tiny-gpt-oss.safetensors", "tiny-flux2-vae.safetensors",
             "tiny-gpt-oss-tokenizer.json"),
}


RELEASED = {
    "lens": [("diffusion_model_path", lambda ts: lens_transformer(ts, 48, width=1536, heads=24, text=2880)),
             ("llm_path", lambda ts: gpt_oss_encoder(ts, width=2880, expert=2880)),
             ("vae_path", released_flux2_vae), ("tokenizer", gpt_oss_tokenizer)],
}
