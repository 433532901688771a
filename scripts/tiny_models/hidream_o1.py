"""The tiny HiDream O1 set.

  hidream-o1  DIR/tiny-hidream-o1.safetensors, one pixel-space HiDream O1 file
       under "model.": the Qwen3-VL-type language model ("language_model.embed_tokens",
       "language_model.layers.<i>" with q_proj / k_proj / v_proj / o_proj
       without biases, q_norm / k_norm, gated mlp, "language_model.norm"):
       width 64 in one query and one key/value head of 128, feed-forward
       128, --hidream-o1-layers layers, the full 151936-token vocabulary;
       "t_embedder1.mlp.0" / "mlp.2", "x_embedder.proj1" (no bias) /
       "proj2" (32 x 32 RGB patches through a 16-wide bottleneck),
       "final_layer2.linear"; and the vision tower under "visual."
       (3-D patch embedding of 16 x 16 x 2, one block of width 16 in two
       heads, feed-forward 24, 16 position embeddings, a 2 x 2 merger out
       to 64). The widths are fixed in the library: a program loading this
       set registers them through the test-only network override
       ("hidream_o1", "hidream_o1_vision"). Tensors are F16.
"""
import os

from .writer import TensorSet
from .layers import linear


def hidream_o1_model(ts, layers, width=64, heads=1, kv_heads=1, head=128, ffn=128, vocab=151936, patch=32,
                     v_width=16, v_ffn=24, v_heads=2, v_positions=16, v_patch=16, v_temporal=2, v_merge=2, v_layers=1):
    m = "model."
    ts.add(m + "language_model.embed_tokens.weight", (vocab, width))
    for i in range(layers):
        b = m + "language_model.layers.%d." % i
        ts.add(b + "input_layernorm.weight", (width,))
        linear(ts, b + "self_attn.q_proj", width, heads * head, False)
        linear(ts, b + "self_attn.k_proj", width, kv_heads * head, False)
        linear(ts, b + "self_attn.v_proj", width, kv_heads * head, False)
        linear(ts, b + "self_attn.o_proj", heads * head, width, False)
        ts.add(b + "self_attn.q_norm.weight", (head,))
        ts.add(b + "self_attn.k_norm.weight", (head,))
        ts.add(b + "post_attention_layernorm.weight", (width,))
        linear(ts, b + "mlp.gate_proj", width, ffn, False)
        linear(ts, b + "mlp.up_proj", width, ffn, False)
        linear(ts, b + "mlp.down_proj", ffn, width, False)
    ts.add(m + "language_model.norm.weight", (width,))
    linear(ts, m + "t_embedder1.mlp.0", 256, width)
    linear(ts, m + "t_embedder1.mlp.2", width, width)
    pixels = 3 * patch * patch
    linear(ts, m + "x_embedder.proj1", pixels, width // 4, False)
    linear(ts, m + "x_embedder.proj2", width // 4, width)
    linear(ts, m + "final_layer2.linear", width, pixels)
    v = m + "visual."
    ts.add(v + "patch_embed.proj.weight", (v_width, 3, v_temporal, v_patch, v_patch))
    ts.add(v + "patch_embed.proj.bias", (v_width,))
    ts.add(v + "pos_embed.weight", (v_positions, v_width))
    for k in range(v_layers):
        b = v + "blocks.%d." % k
        for n in ("norm1", "norm2"):
            ts.add(b + n + ".weight", (v_width,))
            ts.add(b + n + ".bias", (v_width,))
        linear(ts, b + "attn.qkv", v_width, 3 * v_width)
        linear(ts, b + "attn.proj", v_width, v_width)
        linear(ts, b + "mlp.linear_fc1", v_width, v_ffn)
        linear(ts, b + "mlp.linear_fc2", v_ffn, v_width)
    merged = v_width * v_merge * v_merge
    ts.add(v + "merger.norm.weight", (v_width,))
    ts.add(v + "merger.norm.bias", (v_width,))
    linear(ts, v + "merger.linear_fc1", merged, merged)
    linear(ts, v + "merger.linear_fc2", merged, width)


def write_hidream_o1(args):
    ts = TensorSet(args.seed + 40)
    hidream_o1_model(ts, args.hidream_o1_layers)
    path = os.path.join(args.out, "tiny-hidream-o1.safetensors")
    ts.write_safetensors(path, {"format": "pt"})
    return path


SETS = {
    "hidream-o1": write_hidream_o1,
}


FILES = {
    "hidream-o1": ("tiny-hidream-o1.safetensors",),
}


RELEASED = {
    "hidream-o1": [("model_path", lambda ts: hidream_o1_model(ts, 36, width=4096, heads=32, kv_heads=8, ffn=12288,
                                                              v_width=1152, v_ffn=4304, v_heads=16, v_positions=2304,
                                                              v_layers=27))],
}
