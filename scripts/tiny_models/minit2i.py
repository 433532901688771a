"""The tiny MiniT2I set.

  minit2i  three files of a MiniT2I model:
       DIR/tiny-minit2i.safetensors, the pixel-space transformer under
       "model.net." ("img_embedder.proj1" / ".proj2", "txt_embedder",
       "t_embedder.mlp.0" / ".2", "pooled_embedder", "txt_preamble_blocks.<k>",
       "double_blocks.<i>", "final_layer", "mask_token"): width 64 for image
       and text in one head of 64, feed-forward 176, 16 x 16 pixel patches
       through a 16-channel bottleneck, one text block and
       --minit2i-double-blocks joint blocks, text states of 32;
       DIR/tiny-t5.safetensors and DIR/tiny-t5-tokenizer.json as in flux.
       Tensors are F16.
"""
from .writer import write_json, write_sets
from .layers import conv, linear
from .encoders import flux_t5_tokenizer, t5_encoder


def minit2i_transformer(ts, double_blocks, width=64, context=32, patch=16, bottleneck=16, ffn=176, head=None):
    """`head`: the query/key norm width (the tiny set's one head spans the width)."""
    head = head or width
    p = "model.net."
    ts.add(p + "img_embedder.proj1.weight", (bottleneck, 3, patch, patch))
    conv(ts, p + "img_embedder.proj2", bottleneck, width, 1)
    linear(ts, p + "txt_embedder", context, width, False)
    linear(ts, p + "t_embedder.mlp.0", 256, width)
    linear(ts, p + "t_embedder.mlp.2", width, width)
    linear(ts, p + "pooled_embedder", context, width, False)

    def feed_forward(b):
        for name, fin, fout in (("w1", width, ffn), ("w2", ffn, width), ("w3", width, ffn)):
            linear(ts, "%s.%s" % (b, name), fin, fout, False)

    b = p + "txt_preamble_blocks.0."
    for name in ("norm1", "norm2", "q_norm", "k_norm"):
        ts.add(b + name + ".weight", (head if name in ("q_norm", "k_norm") else width,))
    linear(ts, b + "qkv", width, 3 * width)
    linear(ts, b + "attn_proj", width, width)
    feed_forward(b + "mlp")
    for i in range(double_blocks):
        b = p + "double_blocks.%d." % i
        for name in ("img_norm1", "img_norm2", "txt_norm1", "txt_norm2", "q_norm", "k_norm"):
            ts.add(b + name + ".weight", (head if name in ("q_norm", "k_norm") else width,))
        for s in ("img", "txt"):
            linear(ts, b + s + "_qkv", width, 3 * width)
            linear(ts, b + s + "_attn_proj", width, width)
            feed_forward(b + s + "_mlp")
    ts.add(p + "final_layer.norm_final.weight", (width,))
    linear(ts, p + "final_layer.linear", width, patch * patch * 3)
    ts.add(p + "mask_token", (1, 1, context))


def write_minit2i(args):
    tokenizer = flux_t5_tokenizer()
    files = write_sets(args, (
            ("tiny-minit2i", args.seed + 41, lambda ts: minit2i_transformer(ts, args.minit2i_double_blocks)),
            ("tiny-t5", args.seed + 10, lambda ts: t5_encoder(ts, width=32, vocab=len(tokenizer["model"]["vocab"])))))
    return files + "\n" + write_json(args, "tiny-t5-tokenizer.json", tokenizer, compact=False)


SETS = {
    "minit2i": write_minit2i,
}


FILES = {
    "minit2i": ("tiny-minit2i.safetensors", "tiny-t5.safetensors", "tiny-t5-tokenizer.json"),
}


RELEASED = {
    "minit2i": [("diffusion_model_path", lambda ts: minit2i_transformer(ts, 12, width=768, context=1024, bottleneck=128,
                                                                        ffn=2048, head=64)),
                ("t5xxl_path", lambda ts: t5_encoder(ts, width=1024, inner=1024, ff=2816, blocks=24)),
                ("json", flux_t5_tokenizer)],
}
