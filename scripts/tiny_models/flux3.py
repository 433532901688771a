"""The tiny Flux.3 Image Klein sets: the transformer, its diffusers naming and the flow-map model.

  flux3  three files of a Flux.3 Image Klein model:
       DIR/tiny-flux3.safetensors, the transformer in its stored naming
       ("txt_in", "time_in", "emb_in.image / image_cond",
       "early_stream_modulations.<s>", "single_stream_modulations.<s>",
       "content_mode_blocks.image.<i>", "content_mode_blocks.image_cond.<i>",
       "txt_mode_blocks.<i>", "single_blocks.<i>" with "q_proj", "k_proj",
       "v_proj", "attn_out", "mlp_in", "mlp_out", "norm", and
       "final_layer.image"; no biases): width 256 in 2 heads of 128, SwiGLU
       384, --flux3-blocks blocks per stream and as many single blocks, 128
       latent channels, a 256-wide text input (the 8 stacked hidden layers of
       the 32-wide encoder below); DIR/tiny-qwen3-36.safetensors as in krea2;
       DIR/tiny-flux2-vae.safetensors as in flux2-klein. Tensors are F16.

  flux3-diffusers  DIR/tiny-flux3-diffusers.safetensors: the transformer of
       flux3 (same values) under the diffusers names ("mode_blocks.<s>.<i>",
       "single_transformer_blocks.<i>", "attn.to_q / to_k / to_v / to_out.0",
       "ff.linear_in / linear_out").

  flux3-flow-map  DIR/tiny-flux3-flow-map.safetensors: the transformer of
       flux3 as a flow-map model, with the target-timestep embedder
       "ref_time_in" (in_layer 256 to the width, out_layer; no biases), its
       values drawn with --seed + 23.
"""
from .writer import renamed, write_sets
from .layers import linear
from .encoders import qwen3_encoder, released_qwen3_4b
from .autoencoders import kl_autoencoder, released_flux2_vae


def flux3_block(ts, p, width, mlp, head=128):
    for name in ("q_proj", "k_proj", "v_proj", "attn_out"):
        linear(ts, p + name, width, width, False)
    linear(ts, p + "mlp_in", width, 2 * mlp, False)
    linear(ts, p + "mlp_out", mlp, width, False)
    ts.add(p + "norm.query_norm.scale", (head,))
    ts.add(p + "norm.key_norm.scale", (head,))


def flux3_transformer(ts, blocks, width=256, mlp=384, channels=128, context=256, flow_map=False, single=None):
    linear(ts, "txt_in", context, width, False)
    linear(ts, "time_in.in_layer", 256, width, False)
    linear(ts, "time_in.out_layer", width, width, False)
    if flow_map:
        linear(ts, "ref_time_in.in_layer", 256, width, False)
        linear(ts, "ref_time_in.out_layer", width, width, False)
    for s in ("image", "image_cond", "txt"):
        linear(ts, "early_stream_modulations.%s.lin" % s, width, 3 * width, False)
        linear(ts, "single_stream_modulations.%s.lin" % s, width, 3 * width, False)
        for i in range(blocks):
            flux3_block(ts, ("txt_mode_blocks.%d." % i) if s == "txt" else ("content_mode_blocks.%s.%d." % (s, i)),
                        width, mlp)
        if s != "txt":
            linear(ts, "emb_in." + s, channels, width, False)
    for i in range(blocks if single is None else single):
        flux3_block(ts, "single_blocks.%d." % i, width, mlp)
    linear(ts, "final_layer.image.linear", width, channels, False)
    linear(ts, "final_layer.image.adaLN_modulation.1", width, 2 * width, False)


# The diffusers name of each stored Flux.3 name (the rest keep theirs).
FLUX3_DIFFUSERS_PREFIXES = [("content_mode_blocks.", "mode_blocks."), ("single_blocks.", "single_transformer_blocks.")]


FLUX3_DIFFUSERS_PARTS = [(".q_proj.", ".attn.to_q."), (".k_proj.", ".attn.to_k."), (".v_proj.", ".attn.to_v."),
                         (".attn_out.", ".attn.to_out.0."), (".mlp_in.", ".ff.linear_in."),
                         (".mlp_out.", ".ff.linear_out.")]


def flux3_diffusers_name(name):
    for old, new in FLUX3_DIFFUSERS_PREFIXES:
        if name.startswith(old):
            name = new + name[len(old):]
            break
    for old, new in FLUX3_DIFFUSERS_PARTS:
        name = name.replace(old, new)
    return name


def write_flux3_flow_map(args):
    return write_sets(args, (("tiny-flux3-flow-map", args.seed + 23,
                              lambda ts: flux3_transformer(ts, args.flux3_blocks, flow_map=True)),))


def write_flux3(args, diffusers=False):
    transformer = ("tiny-flux3", args.seed + 22, lambda ts: flux3_transformer(ts, args.flux3_blocks))
    if diffusers:
        return write_sets(args, (transformer,), (("tiny-flux3", "tiny-flux3-diffusers", renamed(flux3_diffusers_name)),))
    return write_sets(args, (
            transformer,
            ("tiny-qwen3-36", args.seed + 10, lambda ts: qwen3_encoder(ts, 36)),
            ("tiny-flux2-vae", args.seed + 18, lambda ts: kl_autoencoder(ts, args.vae_channels, z=32, quant=True))))


SETS = {
    "flux3": write_flux3,
    "flux3-diffusers": lambda args: write_flux3(args, True),
    "flux3-flow-map": write_flux3_flow_map,
}


FILES = {
    "flux3": ("tiny-flux3.safetensors", "tiny-qwen3-36.safetensors", "tiny-flux2-vae.safetensors"),
    "flux3-diffusers": ("tiny-flux3.safetensors", "tiny-flux3-diffusers.safetensors"),
    "flux3-flow-map": ("tiny-flux3-flow-map.safetensors",),
}


RELEASED = {
    "flux3": [("diffusion_model_path", lambda ts: flux3_transformer(ts, 5, width=3072, mlp=9216, context=8 * 2560,
                                                                    single=28)),
              ("llm_path", released_qwen3_4b), ("vae_path", released_flux2_vae)],
}
