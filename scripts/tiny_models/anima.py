"""The tiny Anima set.

  anima  the files of an Anima model: DIR/tiny-anima.safetensors, the
       transformer under the root "net." (width 64 in two heads of 32,
       --anima-layers blocks, modulation rank 256, 16 latent channels in
       patches of 2) with its language-model adapter (one block, 32 wide in
       two heads of 16, over 32-wide language-model states, the 32128-row
       T5 id table): widths that load only where a test registers them;
       DIR/tiny-anima-unrooted.safetensors, the same tensors without the
       root; DIR/tiny-qwen3.safetensors as in z-image; DIR/tiny-wan-vae.safetensors
       as in qwen-image; DIR/tiny-t5-tokenizer.json as in flux with "red" and
       "apple" (ids 12 and 13) after its words. Tensors are F16.
"""
import json
import os

from .writer import write_sets
from .layers import linear
from .encoders import flux_t5_tokenizer, qwen3_encoder, released_qwen3_06b
from .autoencoders import released_wan21_vae, wan_vae_for


def anima_attention(ts, p, width, source, inner, head, out):
    linear(ts, p + ".q_proj", width, inner, False)
    linear(ts, p + ".k_proj", source, inner, False)
    linear(ts, p + ".v_proj", source, inner, False)
    ts.add(p + ".q_norm.weight", (head,))
    ts.add(p + ".k_norm.weight", (head,))
    linear(ts, p + "." + out, inner, width, False)


def anima_transformer(ts, layers, root="net.", width=64, heads=2, head=32, context=32, llm=32, adapter_heads=2,
                      channels=16, patch=2, rank=256, vocab=32128, adapter_blocks=1):
    n = root
    linear(ts, n + "x_embedder.proj.1", (channels + 1) * patch * patch, width, False)
    linear(ts, n + "t_embedder.1.linear_1", width, width, False)
    linear(ts, n + "t_embedder.1.linear_2", width, 3 * width, False)
    ts.add(n + "t_embedding_norm.weight", (width,))
    for i in range(layers):
        b = n + "blocks.%d." % i
        for m in ("adaln_modulation_self_attn", "adaln_modulation_cross_attn", "adaln_modulation_mlp"):
            linear(ts, b + m + ".1", width, rank, False)
            linear(ts, b + m + ".2", rank, 3 * width, False)
        anima_attention(ts, b + "self_attn", width, width, heads * head, head, "output_proj")
        anima_attention(ts, b + "cross_attn", width, context, heads * head, head, "output_proj")
        linear(ts, b + "mlp.layer1", width, 4 * width, False)
        linear(ts, b + "mlp.layer2", 4 * width, width, False)
    linear(ts, n + "final_layer.adaln_modulation.1", width, rank, False)
    linear(ts, n + "final_layer.adaln_modulation.2", rank, 2 * width, False)
    linear(ts, n + "final_layer.linear", width, patch * patch * channels, False)
    a = n + "llm_adapter."
    ts.add(a + "embed.weight", (vocab, context))
    for k in range(adapter_blocks):
        b = a + "blocks.%d." % k
        ts.add(b + "norm_self_attn.weight", (context,))
        anima_attention(ts, b + "self_attn", context, context, context, context // adapter_heads, "o_proj")
        ts.add(b + "norm_cross_attn.weight", (context,))
        anima_attention(ts, b + "cross_attn", context, llm, context, context // adapter_heads, "o_proj")
        ts.add(b + "norm_mlp.weight", (context,))
        linear(ts, b + "mlp.0", context, 4 * context)
        linear(ts, b + "mlp.2", 4 * context, context)
    linear(ts, a + "out_proj", context, context)
    ts.add(a + "norm.weight", (context,))


def write_anima(args):
    paths = write_sets(args, (
        ("tiny-anima", args.seed + 40, lambda ts: anima_transformer(ts, args.anima_layers)),
        ("tiny-anima-unrooted", args.seed + 40, lambda ts: anima_transformer(ts, args.anima_layers, root="")),
        ("tiny-qwen3", args.seed + 5, lambda ts: qwen3_encoder(ts, args.qwen3_layers)),
        ("tiny-wan-vae", args.seed + 22, wan_vae_for(26, args.wan_vae_dim))))
    path = os.path.join(args.out, "tiny-t5-tokenizer.json")
    with open(path, "w") as f:
        json.dump(anima_t5_tokenizer(), f)
    return paths + "\n" + path


def anima_t5_tokenizer():
    """The Flux description with "red" and "apple" after its words (ids 12 and 13), so that a
    prompt of known Qwen2 ids reads as words on the T5 side too."""
    description = flux_t5_tokenizer()
    description["model"]["vocab"] += [["\u2581red", -1.0], ["\u2581apple", -1.0]]
    return description


SETS = {
    "anima": write_anima,
}


FILES = {
    "anima": ("tiny-anima.safetensors", "tiny-anima-unrooted.safetensors", "tiny-qwen3.safetensors",
              "tiny-wan-vae.safetensors", "tiny-t5-tokenizer.json"),
}


RELEASED = {
    "anima": [("diffusion_model_path", lambda ts: anima_transformer(ts, 28, width=2048, heads=16, head=128,
                                                                    context=1024, llm=1024, adapter_heads=16,
                                                                    adapter_blocks=6)),
              ("llm_path", released_qwen3_06b), ("vae_path", released_wan21_vae), ("json", anima_t5_tokenizer)],
}
