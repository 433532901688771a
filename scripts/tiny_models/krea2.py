"""The tiny Krea2 sets: the transformer and its diffusers-style naming.

  krea2  three files of a Krea2 model, as such models are shipped:
       DIR/tiny-krea2.safetensors, the transformer in its stored naming
       ("first", "tmlp", "txtfusion", "txtmlp", "tproj", "blocks.<i>",
       "last"): width 128 in 4 query heads of 32 over 2 key/value heads,
       SwiGLU 256, the 256-wide time embedding, --krea2-layers blocks, 16
       latent channels in patches of 2, a text-fusion stage over the 12
       hidden layers of a 32-wide LLM in 2 heads of 16;
       DIR/tiny-qwen3-36.safetensors, the Qwen3 text encoder of z-image with
       the 36 layers whose hidden states the model reads;
       DIR/tiny-wan-vae.safetensors, a Wan 2.1 autoencoder ("encoder.",
       "decoder.", "conv1", "conv2"; 3-D convolutions) at base width 8 with
       one residual block a stage, whose width the loader takes only from a
       test's network override. Tensors are F16.

  krea2-diffusers  DIR/tiny-krea2-diffusers.safetensors: the transformer
       of krea2 (same values) under the diffusers-style names ("img_in",
       "time_embed.linear_1", "text_fusion", "transformer_blocks.<i>",
       "attn.to_q", "ff.gate", "final_layer", ...).
"""
import os

from .writer import TensorSet, write_sets
from .layers import linear
from .encoders import qwen3_encoder, released_qwen3_4b
from .autoencoders import released_wan21_vae, wan_autoencoder


def krea2_attention(ts, p, width, heads, kv_heads, head):
    linear(ts, p + "wq", width, heads * head, False)
    linear(ts, p + "wk", width, kv_heads * head, False)
    linear(ts, p + "wv", width, kv_heads * head, False)
    linear(ts, p + "gate", width, width, False)
    ts.add(p + "qknorm.qnorm.scale", (head,))
    ts.add(p + "qknorm.knorm.scale", (head,))
    linear(ts, p + "wo", width, width, False)


def krea2_block(ts, p, width, heads, kv_heads, head, mult=4):
    hidden = ((2 * width) // 3 * mult + 127) // 128 * 128
    ts.add(p + "prenorm.scale", (width,))
    ts.add(p + "postnorm.scale", (width,))
    krea2_attention(ts, p + "attn.", width, heads, kv_heads, head)
    linear(ts, p + "mlp.gate", width, hidden, False)
    linear(ts, p + "mlp.up", width, hidden, False)
    linear(ts, p + "mlp.down", hidden, width, False)


def krea2_transformer(ts, layers, width=128, heads=4, kv_heads=2, text=32, text_layers=12, text_heads=2,
                      channels=16, patch=2, time=256):
    head, text_head = width // heads, text // text_heads
    linear(ts, "first", channels * patch * patch, width)
    linear(ts, "tmlp.0", time, width)
    linear(ts, "tmlp.2", width, width)
    for stage in ("layerwise_blocks", "refiner_blocks"):
        for i in range(2):
            krea2_block(ts, "txtfusion.%s.%d." % (stage, i), text, text_heads, text_heads, text_head)
        if stage == "layerwise_blocks":
            linear(ts, "txtfusion.projector", text_layers, 1, False)
    ts.add("txtmlp.0.scale", (text,))
    linear(ts, "txtmlp.1", text, width)
    linear(ts, "txtmlp.3", width, width)
    linear(ts, "tproj.1", width, 6 * width)
    for i in range(layers):
        ts.add("blocks.%d.mod.lin" % i, (6 * width,))
        krea2_block(ts, "blocks.%d." % i, width, heads, kv_heads, head)
    ts.add("last.norm.scale", (width,))
    linear(ts, "last.linear", width, channels * patch * patch)
    ts.add("last.modulation.lin", (2, width))


# The diffusers-style name of each stored Krea2 name (the rest keep theirs).
KREA2_DIFFUSERS_PREFIXES = [("first.", "img_in."), ("tmlp.0.", "time_embed.linear_1."),
                            ("tmlp.2.", "time_embed.linear_2."), ("tproj.1.", "time_mod_proj."),
                            ("txtmlp.0.", "txt_in.norm."), ("txtmlp.1.", "txt_in.linear_1."),
                            ("txtmlp.3.", "txt_in.linear_2."), ("txtfusion.", "text_fusion."),
                            ("blocks.", "transformer_blocks."), ("last.norm.scale", "final_layer.norm.weight"),
                            ("last.modulation.lin", "final_layer.modulation.weight"), ("last.", "final_layer.")]


KREA2_DIFFUSERS_PARTS = [("attn.wo.", "attn.to_out.0."), ("attn.gate.", "attn.to_gate."), ("attn.wq.", "attn.to_q."),
                         ("attn.wk.", "attn.to_k."), ("attn.wv.", "attn.to_v."), ("mlp.gate.", "ff.gate."),
                         ("mlp.up.", "ff.up."), ("mlp.down.", "ff.down.")]


def krea2_diffusers_name(name):
    for old, new in KREA2_DIFFUSERS_PREFIXES:
        if name.startswith(old):
            name = new + name[len(old):]
            break
    for old, new in KREA2_DIFFUSERS_PARTS:
        name = name.replace(old, new)
    return name


def write_krea2(args):
    return write_sets(args, (
            ("tiny-krea2", args.seed + 9, lambda ts: krea2_transformer(ts, args.krea2_layers)),
            ("tiny-qwen3-36", args.seed + 10, lambda ts: qwen3_encoder(ts, 36)),
            ("tiny-wan-vae", args.seed + 11,
             lambda ts: wan_autoencoder(ts, 8, 3, 16, [1, 2, 4, 4], [False, True, True], [True, True, False], False,
                                        res_blocks=1))))


def write_krea2_diffusers(args):
    ts = TensorSet(args.seed + 9)
    krea2_transformer(ts, args.krea2_layers)
    ts.tensors = [(krea2_diffusers_name(n), v) for n, v in ts.tensors]
    path = os.path.join(args.out, "tiny-krea2-diffusers.safetensors")
    ts.write_safetensors(path, {"format": "pt"})
    return path


SETS = {
    "krea2": write_krea2,
    "krea2-diffusers": write_krea2_diffusers,
}


FILES = {
    "krea2": ("tiny-krea2.safetensors", "tiny-qwen3-36.safetensors", "tiny-wan-vae.safetensors"),
    "krea2-diffusers": ("tiny-krea2-diffusers.safetensors",),
}


RELEASED = {
    "krea2": [("diffusion_model_path", lambda ts: krea2_transformer(ts, 28, width=6144, heads=48, kv_heads=12,
                                                                    text=2560, text_heads=20)),
              ("llm_path", released_qwen3_4b), ("vae_path", released_wan21_vae)],
}
