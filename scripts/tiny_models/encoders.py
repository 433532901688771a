"""Text encoders and tokenizer descriptions that several families' sets share, and the text
encoders at their released sizes (for `make_tiny_models.py released`).
"""
from .layers import linear, norm


def clip_l(ts, layers, width=768, vocab=49408, positions=77, p="cond_stage_model.transformer.text_model"):
    ts.add(p + ".embeddings.token_embedding.weight", (vocab, width))
    ts.add(p + ".embeddings.position_embedding.weight", (positions, width))
    for i in range(layers):
        q = "%s.encoder.layers.%d" % (p, i)
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            linear(ts, q + ".self_attn." + proj, width, width)
        norm(ts, q + ".layer_norm1", width)
        linear(ts, q + ".mlp.fc1", width, 4 * width)
        linear(ts, q + ".mlp.fc2", 4 * width, width)
        norm(ts, q + ".layer_norm2", width)
    norm(ts, p + ".final_layer_norm", width)


def t5_encoder(ts, width=32, inner=64, ff=64, blocks=1, vocab=32128, umt5=False):
    """`umt5`: every block has its own relative position table, as UMT5 encoders have."""
    p = "text_encoders.t5xxl.transformer"
    ts.add(p + ".shared.weight", (vocab, width))
    for i in range(blocks):
        b = "%s.encoder.block.%d" % (p, i)
        for proj in ("q", "k", "v"):
            ts.add(b + ".layer.0.SelfAttention.%s.weight" % proj, (inner, width))
        ts.add(b + ".layer.0.SelfAttention.o.weight", (width, inner))
        if i == 0 or umt5:
            ts.add(b + ".layer.0.SelfAttention.relative_attention_bias.weight", (32, inner // 64))
        ts.add(b + ".layer.0.layer_norm.weight", (width,))
        ts.add(b + ".layer.1.DenseReluDense.wi_0.weight", (ff, width))
        ts.add(b + ".layer.1.DenseReluDense.wi_1.weight", (ff, width))
        ts.add(b + ".layer.1.DenseReluDense.wo.weight", (width, ff))
        ts.add(b + ".layer.1.layer_norm.weight", (width,))
    ts.add(p + ".encoder.final_layer_norm.weight", (width,))


def qwen3_encoder(ts, layers, width=32, inner=64, vocab=151936, heads=32, kv_heads=8, head=128, qk_norm=True):
    ts.add("model.embed_tokens.weight", (vocab, width))
    for i in range(layers):
        b = "model.layers.%d" % i
        linear(ts, b + ".self_attn.q_proj", width, heads * head, False)
        linear(ts, b + ".self_attn.k_proj", width, kv_heads * head, False)
        linear(ts, b + ".self_attn.v_proj", width, kv_heads * head, False)
        linear(ts, b + ".self_attn.o_proj", heads * head, width, False)
        if qk_norm:
            ts.add(b + ".self_attn.q_norm.weight", (head,))
            ts.add(b + ".self_attn.k_norm.weight", (head,))
        linear(ts, b + ".mlp.gate_proj", width, inner, False)
        linear(ts, b + ".mlp.up_proj", width, inner, False)
        linear(ts, b + ".mlp.down_proj", inner, width, False)
        ts.add(b + ".input_layernorm.weight", (width,))
        ts.add(b + ".post_attention_layernorm.weight", (width,))
    ts.add("model.norm.weight", (width,))


GPT_OSS_SPECIAL = ("<|start|>", "<|message|>", "<|end|>", "<|channel|>", "<|return|>", "<|endoftext|>")


def byte_symbols():
    """The 256 printable symbols byte-level BPE uses for the bytes, in byte order."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    symbols, extra = {}, 0
    for b in range(256):
        if b in keep:
            symbols[b] = chr(b)
        else:
            symbols[b] = chr(256 + extra)
            extra += 1
    return [symbols[b] for b in range(256)]


def gpt_oss_tokenizer():
    vocab = {sym: i for i, sym in enumerate(byte_symbols())}
    added = [{"id": 256 + k, "content": t, "special": True, "normalized": False}
             for k, t in enumerate(GPT_OSS_SPECIAL)]
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added, "normalizer": None,
            "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                              "use_regex": True},
            "post_processor": None,
            "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                      "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False,
                      "vocab": vocab, "merges": []}}



def byte_tokenizer_with_specials(special):
    """The byte-level tokenizer of gpt_oss_tokenizer() whose added tokens are `special`, (text, id)
    pairs, each also in the vocabulary."""
    vocab = {sym: i for i, sym in enumerate(byte_symbols())}
    added = []
    for text, i in special:
        vocab[text] = i
        added.append({"id": i, "content": text, "special": True, "normalized": False})
    doc = gpt_oss_tokenizer()
    doc["added_tokens"] = added
    doc["model"]["vocab"] = vocab
    return doc

def char_tokenizer():
    vocab = {"\n": 0}
    for c in range(ord(" "), ord("~") + 1):
        vocab[chr(c)] = len(vocab)
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": [], "normalizer": None,
            "pre_tokenizer": None, "post_processor": None, "decoder": None,
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                      "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False,
                      "vocab": vocab, "merges": []}}


def qwen2_layer(ts, b, width, inner, heads, kv_heads, head, qkv_bias=True):
    """One Qwen2-style block: query, key and value projections (biased unless told), no query/key norms."""
    linear(ts, b + ".self_attn.q_proj", width, heads * head, qkv_bias)
    linear(ts, b + ".self_attn.k_proj", width, kv_heads * head, qkv_bias)
    linear(ts, b + ".self_attn.v_proj", width, kv_heads * head, qkv_bias)
    linear(ts, b + ".self_attn.o_proj", heads * head, width, False)
    linear(ts, b + ".mlp.gate_proj", width, inner, False)
    linear(ts, b + ".mlp.up_proj", width, inner, False)
    linear(ts, b + ".mlp.down_proj", inner, width, False)
    ts.add(b + ".input_layernorm.weight", (width,))
    ts.add(b + ".post_attention_layernorm.weight", (width,))


def qwen25vl_encoder(ts, layers, width=32, inner=64, vocab=151936, heads=28, kv_heads=4, head=128):
    """A Qwen2.5-VL text model: biased query, key and value projections, no query/key norms."""
    ts.add("model.embed_tokens.weight", (vocab, width))
    for i in range(layers):
        qwen2_layer(ts, "model.layers.%d" % i, width, inner, heads, kv_heads, head)
    ts.add("model.norm.weight", (width,))


FLUX_T5_WORDS = ("a", "lighthouse", "at", "dusk", "bowl", "of", "ripe", "cherries")


def flux_t5_tokenizer():
    """A unigram description: <pad> 0, </s> 1, <unk> 2, the word marker 3, then the words."""
    vocab = [["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0], ["\u2581", -2.0]]
    vocab += [["\u2581" + w, -1.0] for w in FLUX_T5_WORDS]
    return {"model": {"type": "Unigram", "unk_id": 2, "vocab": vocab},
            "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True}}


# The text encoders at their released sizes (names and shapes for `make_tiny_models.py released`).
def released_t5xxl(ts, vocab=32128, umt5=False):
    t5_encoder(ts, width=4096, inner=4096, ff=10240, blocks=24, vocab=vocab, umt5=umt5)


def released_clip_l(ts):
    clip_l(ts, 12, p="text_model")
    ts.add("text_projection.weight", (768, 768))


def released_clip_g(ts):
    clip_l(ts, 32, width=1280, p="text_model")
    ts.add("text_projection.weight", (1280, 1280))


def released_qwen25vl_7b(ts):
    qwen25vl_encoder(ts, 28, width=3584, inner=18944, vocab=152064)


def released_qwen3_4b(ts):
    qwen3_encoder(ts, 36, width=2560, inner=9728)


def released_umt5_xxl(ts):
    released_t5xxl(ts, vocab=256384, umt5=True)


def released_qwen3_06b(ts):
    qwen3_encoder(ts, 28, width=1024, inner=3072, heads=16, kv_heads=8)


def released_qwen3_17b(ts):
    qwen3_encoder(ts, 28, width=2048, inner=6144, heads=16, kv_heads=8)


def released_qwen3_8b(ts):
    qwen3_encoder(ts, 36, width=4096, inner=12288)


def released_qwen3_32b(ts):
    qwen3_encoder(ts, 64, width=5120, inner=25600, heads=64, kv_heads=8)


def released_mistral_small_24b(ts):
    qwen3_encoder(ts, 40, width=5120, inner=32768, vocab=131072, qk_norm=False)


def released_gemma3_12b(ts):
    """Gemma 3 12B: the norms after attention and after the feed-forward are "post_attention_norm" and
    "post_ffw_norm" ("post_attention_layernorm" is the one before the feed-forward)."""
    qwen3_encoder(ts, 48, width=3840, inner=15360, vocab=262208, heads=16, kv_heads=8, head=256)
    for i in range(48):
        for name in ("post_attention_norm", "post_ffw_norm"):
            ts.add("model.layers.%d.%s.weight" % (i, name), (3840,))
