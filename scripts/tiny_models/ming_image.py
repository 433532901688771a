"""The tiny Ming-Image set.

  ming-image  five files of a Ming-Image model, and the two network files
       again in the naming the converter reads:
       DIR/tiny-ming-image.safetensors, the transformer in its stored naming
       (the Z-Image joint blocks with separate "attention.to_q" / "to_k" /
       "to_v" / "to_out.0" and "q_norm" / "k_norm", "x_embedder",
       "t_embedder.mlp.0" / ".2" with inner width 1024, "cap_embedder.0" /
       ".1", "final_layer.", no pad tokens): width 256 in two heads of 128,
       feed-forward 768, 16 latent channels in patches of 2, a 32-wide query
       condition, one block per refiner and --ming-image-layers main blocks;
       DIR/tiny-ling.safetensors, the text encoder in its stored naming
       ("backbone." with the fused "self_attn.query_key_value", q/k norms, a
       dense layer 0 and routed layers 1 to 11 with "mlp.gate", the image
       router "mlp.image_gate", 8 experts of width 16 and a shared expert;
       "connector." a 2-layer Qwen2 model without token embedding;
       "proj_in", "proj_out", "proj_directvlm.0" / ".1",
       "query_tokens_dict.16x16"): backbone and connector width 32 in two
       heads of 128 over one key/value head, feed-forward 48, 8 learned
       queries, a 32-wide query condition and a 256-wide direct condition,
       the full 157184-token vocabulary (these widths load only where a test
       registers them through the network override "ming_image_text");
       DIR/tiny-ming-image-original.safetensors and
       DIR/tiny-ling-original.safetensors, the same values under the names
       the converter maps ("all_x_embedder.2-1", "all_final_layer.2-1",
       "attention.norm_q" / "norm_k"; "thinker.", "attention.query_key_value",
       "attention.dense", "mlp.gate.proj", "query_tokens");
       DIR/tiny-wan-vae-rgba.safetensors as in qwen-image-layered (4 image
       channels); DIR/tiny-ling-tokenizer.json, a byte-level BPE description
       of the 256 byte symbols, no merges, with the chat template's markers
       "<role>", "</role>", "<|role_end|>" (ids 156900 to 156902) and
       "<|endoftext|>" (156895) in the vocabulary. Tensors are F16; seeds
       --seed + 30 to 32.
"""
from .writer import renamed, write_json, write_sets
from .layers import linear, routed_mlp
from .encoders import byte_tokenizer_with_specials, qwen2_layer
from .autoencoders import wan_vae_for


def ming_image_transformer(ts, layers, width=256, ffn=768, patch=2, channels=16, caption=32, heads=2, head=128,
                           refiners=1):
    def block(p, modulation):
        a = p + ".attention"
        linear(ts, a + ".to_q", width, heads * head, False)
        linear(ts, a + ".to_k", width, heads * head, False)
        linear(ts, a + ".to_v", width, heads * head, False)
        linear(ts, a + ".to_out.0", heads * head, width, False)
        ts.add(a + ".q_norm.weight", (head,))
        ts.add(a + ".k_norm.weight", (head,))
        linear(ts, p + ".feed_forward.w1", width, ffn, False)
        linear(ts, p + ".feed_forward.w2", ffn, width, False)
        linear(ts, p + ".feed_forward.w3", width, ffn, False)
        for name in ("attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2"):
            ts.add("%s.%s.weight" % (p, name), (width,))
        if modulation:
            linear(ts, p + ".adaLN_modulation.0", min(width, 256), 4 * width)

    linear(ts, "x_embedder", channels * patch * patch, width)
    linear(ts, "t_embedder.mlp.0", 256, 1024)
    linear(ts, "t_embedder.mlp.2", 1024, min(width, 256))
    ts.add("cap_embedder.0.weight", (caption,))
    linear(ts, "cap_embedder.1", caption, width)
    for group, count, modulation in (("noise_refiner", refiners, True), ("context_refiner", refiners, False),
                                     ("layers", layers, True)):
        for i in range(count):
            block("%s.%d" % (group, i), modulation)
    linear(ts, "final_layer.linear", width, patch * patch * channels)
    linear(ts, "final_layer.adaLN_modulation.1", min(width, 256), width)


def ling_encoder(ts, layers=12, width=32, inner=48, expert=16, experts=8, vocab=157184, heads=2, kv_heads=1, head=128,
                 connector_layers=2, queries=8, caption=32, direct=256, connector=None, connector_inner=None,
                 connector_heads=None, connector_kv_heads=None):
    """The backbone, and the connector at the backbone's widths unless given its own."""
    cw, ci = connector or width, connector_inner or inner
    ch, ckv = connector_heads or heads, connector_kv_heads or kv_heads
    b = "backbone."
    ts.add(b + "embed_tokens.weight", (vocab, width))
    for i in range(layers):
        p = b + "layers.%d" % i
        linear(ts, p + ".self_attn.query_key_value", width, (heads + 2 * kv_heads) * head, False)
        linear(ts, p + ".self_attn.o_proj", heads * head, width, False)
        ts.add(p + ".self_attn.q_norm.weight", (head,))
        ts.add(p + ".self_attn.k_norm.weight", (head,))
        ts.add(p + ".input_layernorm.weight", (width,))
        ts.add(p + ".post_attention_layernorm.weight", (width,))
        m = p + ".mlp"
        if i == 0:
            linear(ts, m + ".gate_proj", width, inner, False)
            linear(ts, m + ".up_proj", width, inner, False)
            linear(ts, m + ".down_proj", inner, width, False)
            continue
        routed_mlp(ts, m, width, expert, experts, ("gate", "image_gate"))
    ts.add(b + "norm.weight", (width,))
    c = "connector."
    for i in range(connector_layers):
        qwen2_layer(ts, c + "layers.%d" % i, cw, ci, ch, ckv, head)
    ts.add(c + "norm.weight", (cw,))
    linear(ts, "proj_in", width, cw)
    linear(ts, "proj_out", cw, caption)
    ts.add("proj_directvlm.0.weight", (3 * width,))
    linear(ts, "proj_directvlm.1", 3 * width, direct)
    ts.add("query_tokens_dict.16x16", (queries, width))


def ming_image_original_name(name):
    """The transformer's name as the converter reads it."""
    for stored, original in (("x_embedder.", "all_x_embedder.2-1."), ("final_layer.", "all_final_layer.2-1."),
                             ("attention.q_norm.", "attention.norm_q."), ("attention.k_norm.", "attention.norm_k.")):
        if name.startswith(stored) or stored.startswith("attention.") and stored in name:
            return name.replace(stored, original, 1)
    return name


def ling_original_name(name):
    """The text encoder's name as the converter reads it."""
    if name == "query_tokens_dict.16x16":
        return "query_tokens"
    name = name.replace("backbone.", "thinker.", 1) if name.startswith("backbone.") else name
    if name.startswith("thinker."):
        name = name.replace("self_attn.query_key_value.", "attention.query_key_value.")
        name = name.replace("self_attn.o_proj.", "attention.dense.")
        name = name.replace("mlp.gate.weight", "mlp.gate.proj.weight")
        name = name.replace("mlp.image_gate.weight", "mlp.image_gate.proj.weight")
    return name


def ling_tokenizer():
    special = (("<role>", 156900), ("</role>", 156901), ("<|role_end|>", 156902), ("<|endoftext|>", 156895))
    return byte_tokenizer_with_specials(special)


def write_ming_image(args):
    files = write_sets(args, (
            ("tiny-ming-image", args.seed + 30, lambda ts: ming_image_transformer(ts, args.ming_image_layers)),
            ("tiny-ling", args.seed + 31, ling_encoder),
            ("tiny-wan-vae-rgba", args.seed + 32, wan_vae_for(27, args.wan_vae_dim))),
        (("tiny-ming-image", "tiny-ming-image-original", renamed(ming_image_original_name)),
         ("tiny-ling", "tiny-ling-original", renamed(ling_original_name))))
    return files + "\n" + write_json(args, "tiny-ling-tokenizer.json", ling_tokenizer())


SETS = {
    "ming-image": write_ming_image,
}


FILES = {
    "ming-image": ("tiny-ming-image.safetensors", "tiny-ming-image-original.safetensors", "tiny-ling.safetensors",
                   "tiny-ling-original.safetensors", "tiny-wan-vae-rgba.safetensors", "tiny-ling-tokenizer.json"),
}


# The Z-Image widths its text encoder's 3840-wide condition gives; Ling-mini with the Qwen2-1.5B-wide
# connector the encoder accepts.
RELEASED = {"ming-image": [
    ("diffusion_model_path", lambda ts: ming_image_transformer(ts, 30, width=3840, ffn=10240, caption=2560,
                                                               heads=30, refiners=2)),
    ("llm_path", lambda ts: ling_encoder(ts, 20, width=2048, inner=5120, expert=512, experts=256, heads=16,
                                         kv_heads=4, connector_layers=28, queries=256, caption=2560, direct=3840,
                                         connector=1536, connector_inner=8960, connector_heads=12,
                                         connector_kv_heads=2)),
    ("vae_path", wan_vae_for(27, 96)), ("tokenizer", ling_tokenizer)]}
