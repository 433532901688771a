"""The tiny Longcat-Image set (the Flux-type transformer of flux.py with its GGUF text model).

  longcat  DIR/tiny-longcat.safetensors: the transformer of flux with a
       3584-wide text input, no guidance or pooled-text embedder
       (--flux-double-blocks, --flux-single-blocks); DIR/tiny-longcat-
       qwen25vl.gguf, a Qwen2.5-VL text model of width 3584 (the width the
       version is recognised by) with its 28 query and 4 key/value heads of
       128: the 151646-row embedding table (up to the chat markers) in q2_K
       (random scale and quant bytes, d and dmin 2^-9) and one layer with a
       32-wide feed-forward, its matrices in q4_0 (random nibbles, every
       block's scale 2^-7), its vectors F16. Seeds --seed + 95 and 96.
"""
import os

from .writer import Q2_K, Q4_0, TensorSet, q2_k_random, q4_0_random, write_gguf_data, write_sets
from .encoders import qwen25vl_encoder, released_qwen25vl_7b
from .autoencoders import released_flux_vae
from .flux import flux_transformer


LONGCAT_TEXT_WIDTH, LONGCAT_VOCAB = 3584, 151646  # the text width the version is told by; rows up to the chat markers


def write_longcat(args):
    """The Flux-type transformer with the 3584-wide text input, and its Qwen2.5-VL text model as GGUF:
    the embedding table in q2_K and the layer's matrices in q4_0 (random bytes, fixed scales), one
    layer with a 32-wide MLP, its vectors F16."""
    files = write_sets(args, (
            ("tiny-longcat", args.seed + 95,
             lambda ts: flux_transformer(ts, args.flux_double_blocks, args.flux_single_blocks, pooled=0,
                                         guidance=False, context=LONGCAT_TEXT_WIDTH)),))
    ts = TensorSet(args.seed + 96)
    qwen25vl_encoder(ts, 1, width=LONGCAT_TEXT_WIDTH, inner=32, vocab=1)
    entries = [("model.embed_tokens.weight", (LONGCAT_TEXT_WIDTH, LONGCAT_VOCAB), Q2_K,
                q2_k_random(ts.rng, LONGCAT_VOCAB, LONGCAT_TEXT_WIDTH))]
    entries += [(name, tuple(reversed(v.shape)), Q4_0, q4_0_random(ts.rng, *v.shape)) if v.ndim == 2 else
                (name, v.shape, 1, v.astype("<f2").tobytes()) for name, v in ts.tensors[1:]]
    path = write_gguf_data(os.path.join(args.out, "tiny-longcat-qwen25vl.gguf"), entries)
    return files + "\n" + path


SETS = {
    "longcat": write_longcat,
}


FILES = {
    "longcat": ("tiny-longcat.safetensors", "tiny-longcat-qwen25vl.gguf"),
}


RELEASED = {
    "longcat": [("diffusion_model_path", lambda ts: flux_transformer(ts, 10, 20, width=3072, mlp=12288, context=3584,
                                                                     pooled=0, guidance=False)),
                ("llm_path", released_qwen25vl_7b), ("vae_path", released_flux_vae)],
}
