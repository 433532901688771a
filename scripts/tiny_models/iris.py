"""The tiny Iris-3B set.

  iris  two files of an Iris-3B model:
       DIR/tiny-iris.safetensors, the pixel-space transformer in its stored
       naming ("s_embedder.proj", "t_embedder.mlp.0" / ".2", "y_embedder."
       with two "layer_blocks.<k>", "layer_pool", "refiner.proj", two
       "refiner.blocks.<k>" and "refiner.norm", "y_pos_embedding",
       "modulation_cores.adaln_img" / "adaln_txt", "blocks.<i>",
       "pixel_embedder.proj", "pixel_blocks.<i>", "final_layer"): trunk width
       128 in two heads of 64 over one key/value head, feed-forward 192,
       16 x 16 pixel patches, --iris-depth trunk blocks of which the first
       is two-stream, one pixel block on pixel tokens of 4 compressed to 64
       in one head; text tokens of 12 stacked 32-wide layers of the encoder
       below in 300 slots (a text layer of the real model is 2560 wide: the
       file loads only where that width is replaced for tests);
       DIR/tiny-qwen3-vl.safetensors as in ideogram4. Tensors are F16.
"""
from .writer import write_sets
from .layers import linear
from .encoders import qwen3_encoder, released_qwen3_4b


def iris_text_block(ts, p, width, heads, mlp, gated):
    ts.add(p + ".norm1.weight", (width,))
    ts.add(p + ".norm2.weight", (width,))
    linear(ts, p + ".attn.qkv", width, 3 * width, False)
    linear(ts, p + ".attn.proj", width, width)
    if gated:
        ts.add(p + ".attn.q_norm.weight", (width // heads,))
        ts.add(p + ".attn.k_norm.weight", (width // heads,))
        for name, fin, fout in (("w1", width, mlp), ("w2", mlp, width), ("w3", width, mlp)):
            linear(ts, "%s.mlp.%s" % (p, name), fin, fout, False)
    else:
        linear(ts, p + ".mlp.0", width, mlp)
        linear(ts, p + ".mlp.2", mlp, width)


def iris_transformer(ts, depth, dual=1, width=128, heads=2, kv_heads=1, head=64, mlp=192, patch=16, text=32,
                     text_layers=12, text_len=300, text_heads=2, text_mlp=48, pixel=4, pixel_hidden=64,
                     pixel_heads=1, pixel_depth=1):
    linear(ts, "s_embedder.proj", 3 * patch * patch, width)
    linear(ts, "t_embedder.mlp.0", 256, width)
    linear(ts, "t_embedder.mlp.2", width, width)
    for k in range(2):
        iris_text_block(ts, "y_embedder.layer_blocks.%d" % k, text, text_heads, text_mlp, False)
    linear(ts, "y_embedder.layer_pool", text_layers, 1)
    linear(ts, "y_embedder.refiner.proj", text, width)
    for k in range(2):
        iris_text_block(ts, "y_embedder.refiner.blocks.%d" % k, width, heads, mlp, True)
    ts.add("y_embedder.refiner.norm.weight", (width,))
    ts.add("y_pos_embedding", (1, text_len, width))
    linear(ts, "modulation_cores.adaln_img", width, 6 * width)
    linear(ts, "modulation_cores.adaln_txt", width, 6 * width)
    for i in range(depth):
        b = "blocks.%d." % i
        streams = (("_x", "attn."), ("_y", "attn.")) if i < dual else (("", ""),)
        for bias in (("adaln_img", "adaln_txt") if i < dual else ("adaln",)):
            ts.add(b + bias + ".bias", (6 * width,))
        for s, attn in streams:
            linear(ts, b + attn + "q_proj" + s, width, width, False)
            linear(ts, b + attn + "k_proj" + s, width, kv_heads * head, False)
            linear(ts, b + attn + "v_proj" + s, width, kv_heads * head, False)
            ts.add(b + attn + "q_norm" + s + ".weight", (head,))
            ts.add(b + attn + "k_norm" + s + ".weight", (head,))
            linear(ts, b + ("attn.proj" + s if s else "attn_proj"), width, width)
            linear(ts, b + "attn_gate" + s, width, width, False)
            for name in ("norm%s1" % s, "norm%s2" % s, "attn_post_norm" + s, "mlp_post_norm" + s):
                ts.add(b + name + ".weight", (width,))
            for name, fin, fout in (("w1", width, mlp), ("w2", mlp, width), ("w3", width, mlp)):
                linear(ts, "%smlp%s.%s" % (b, s, name), fin, fout, False)
    linear(ts, "pixel_embedder.proj", 3, pixel)
    P = patch * patch * pixel
    for i in range(pixel_depth):
        b = "pixel_blocks.%d." % i
        ts.add(b + "norm1.weight", (pixel,))
        ts.add(b + "norm2.weight", (pixel,))
        linear(ts, b + "compress", P, pixel_hidden)
        linear(ts, b + "expand", pixel_hidden, P)
        linear(ts, b + "adaln", width, 4 * P)
        linear(ts, b + "attn.qkv", pixel_hidden, 3 * pixel_hidden, False)
        linear(ts, b + "attn.proj", pixel_hidden, pixel_hidden)
        ts.add(b + "attn.q_norm.weight", (pixel_hidden // pixel_heads,))
        ts.add(b + "attn.k_norm.weight", (pixel_hidden // pixel_heads,))
        linear(ts, b + "mlp.fc1", pixel, 4 * pixel)
        linear(ts, b + "mlp.fc2", 4 * pixel, pixel)
    ts.add("final_layer.norm.weight", (pixel,))
    linear(ts, "final_layer.linear", pixel, 3)


def write_iris(args):
    return write_sets(args, (
            ("tiny-iris", args.seed + 13, lambda ts: iris_transformer(ts, args.iris_depth)),
            ("tiny-qwen3-vl", args.seed + 11, lambda ts: qwen3_encoder(ts, 36))))


SETS = {
    "iris": write_iris,
}


FILES = {
    "iris": ("tiny-iris.safetensors", "tiny-qwen3-vl.safetensors"),
}


RELEASED = {
    "iris": [("diffusion_model_path", lambda ts: iris_transformer(ts, 24, dual=8, width=2560, heads=20, kv_heads=5,
                                                                  head=128, mlp=6826, text=2560, text_heads=32,
                                                                  text_mlp=3328, pixel=16, pixel_hidden=1280,
                                                                  pixel_heads=10, pixel_depth=4)),
             ("llm_path", released_qwen3_4b)],
}
