"""The tiny PiD set.

  pid  the files of a PiD model: DIR/tiny-pid.safetensors, the pixel-space
       transformer under the root "net." ("s_embedder", "t_embedder",
       "y_embedder", "y_pos_embedding", "patch_blocks.<i>",
       "pixel_blocks.<i>", "final_layer", "lq_proj"): width 64 in four heads
       of 16, feed-forward 96, 16 x 16 pixel patches, --pid-depth patch
       blocks each gated by the reference latent, one pixel block on pixel
       tokens of 4 compressed to 32 in two heads, 300 text rows of 32-wide
       encoder states, a 16-channel reference latent through a 16-wide stack
       of four residual blocks: widths that load only where a test registers
       them; DIR/tiny-gemma2.safetensors, a Gemma 2-shaped text encoder of
       --gemma2-layers layers 32 wide (eight heads of 256 over four key/value
       heads, the 256000-row id table); DIR/tiny-gemma2-tokenizer.json, a
       BPE description of single characters with the model's instruction as
       one added token; DIR/tiny-flux-vae.safetensors as in z-image.
       Tensors are F16.
"""
from .writer import write_json, write_sets
from .layers import conv, linear, norm
from .encoders import char_tokenizer, qwen3_encoder
from .autoencoders import kl_autoencoder, released_flux_vae


def pid_transformer(ts, depth, width=64, heads=4, mlp=96, patch=16, context=32, text_len=300, pixel=4,
                    pixel_attn=32, pixel_heads=2, pixel_depth=1, lq=16, lq_width=16, res_blocks=4, lq_gates=None):
    r = "net."
    ts.add(r + "y_pos_embedding", (1, text_len, width))
    linear(ts, r + "pixel_embedder.proj", 3, pixel)
    linear(ts, r + "s_embedder.proj", 3 * patch * patch, width)
    linear(ts, r + "t_embedder.mlp.0", 256, width)
    linear(ts, r + "t_embedder.mlp.2", width, width)
    linear(ts, r + "y_embedder.proj", context, width)
    ts.add(r + "y_embedder.norm.weight", (width,))
    head = width // heads
    for i in range(depth):
        b = r + "patch_blocks.%d." % i
        for s in ("x", "y"):
            ts.add(b + "norm_%s1.weight" % s, (width,))
            ts.add(b + "norm_%s2.weight" % s, (width,))
            linear(ts, b + "attn.qkv_" + s, width, 3 * width, False)
            ts.add(b + "attn.q_norm_%s.weight" % s, (head,))
            ts.add(b + "attn.k_norm_%s.weight" % s, (head,))
            linear(ts, b + "attn.proj_" + s, width, width)
            for name, fin, fout in (("w1", width, mlp), ("w2", mlp, width), ("w3", width, mlp)):
                linear(ts, "%smlp_%s.%s" % (b, s, name), fin, fout, False)
        linear(ts, b + "adaLN_modulation_img.0", width, 6 * width)
        linear(ts, b + "adaLN_modulation_txt.0", width, 6 * width)
    P = patch * patch * pixel
    for i in range(pixel_depth):
        b = r + "pixel_blocks.%d." % i
        linear(ts, b + "compress_to_attn", P, pixel_attn)
        linear(ts, b + "expand_from_attn", pixel_attn, P)
        ts.add(b + "norm1.weight", (pixel,))
        ts.add(b + "norm2.weight", (pixel,))
        linear(ts, b + "attn.qkv", pixel_attn, 3 * pixel_attn, False)
        ts.add(b + "attn.q_norm.weight", (pixel_attn // pixel_heads,))
        ts.add(b + "attn.k_norm.weight", (pixel_attn // pixel_heads,))
        linear(ts, b + "attn.proj", pixel_attn, pixel_attn)
        linear(ts, b + "mlp.fc1", pixel, 4 * pixel)
        linear(ts, b + "mlp.fc2", 4 * pixel, pixel)
        linear(ts, b + "adaLN_modulation.0", width, 6 * P)
    ts.add(r + "final_layer.norm.weight", (pixel,))
    linear(ts, r + "final_layer.linear", pixel, 3)
    q = r + "lq_proj."
    conv(ts, q + "latent_proj.0", lq, lq_width, 3)
    conv(ts, q + "latent_proj.2", lq_width, lq_width, 3)
    for j in range(res_blocks):
        b = q + "latent_proj.%d.block." % (3 + j)
        norm(ts, b + "0", lq_width)
        conv(ts, b + "2", lq_width, lq_width, 3)
        norm(ts, b + "3", lq_width)
        conv(ts, b + "5", lq_width, lq_width, 3)
    for k in range(depth if lq_gates is None else lq_gates):
        linear(ts, q + "output_heads.%d" % k, lq_width, width)
        linear(ts, q + "gate_modules.%d.content_proj" % k, 2 * width, width)
        ts.add(q + "gate_modules.%d.log_alpha" % k, (1,))


def gemma2_encoder(ts, layers, width=32, inner=64):
    qwen3_encoder(ts, layers, width, inner, vocab=256000, heads=8, kv_heads=4, head=256, qk_norm=False)
    for i in range(layers):
        for name in ("pre_feedforward_layernorm", "post_feedforward_layernorm"):
            ts.add("model.layers.%d.%s.weight" % (i, name), (width,))


PID_INSTRUCTION = (
    "Given a user prompt, generate an \"Enhanced prompt\" that provides detailed visual descriptions suitable for "
    "image generation. Evaluate the level of detail in the user prompt:\n- If the prompt is simple, focus on adding "
    "specifics about colors, shapes, sizes, textures, and spatial relationships to create vivid and concrete scenes."
    "\n- If the prompt is already detailed, refine and enhance the existing details slightly without "
    "overcomplicating.\nHere are examples of how to transform or refine prompts:\n- User Prompt: A cat sleeping -> "
    "Enhanced: A small, fluffy white cat curled up in a round shape, sleeping peacefully on a warm sunny windowsill, "
    "surrounded by pots of blooming red flowers.\n- User Prompt: A busy city street -> Enhanced: A bustling city "
    "street scene at dusk, featuring glowing street lamps, a diverse crowd of people in colorful clothing, and a "
    "double-decker bus passing by towering glass skyscrapers.\nPlease generate only the enhanced description for "
    "the prompt below and avoid including any additional commentary or evaluations:\nUser Prompt: ")


def pid_tokenizer():
    """Single characters, and the model's instruction as one token: the prompt rows stay few."""
    t = char_tokenizer()
    t["added_tokens"] = [{"id": len(t["model"]["vocab"]), "content": PID_INSTRUCTION, "special": False,
                          "normalized": False}]
    return t


def write_pid(args):
    files = write_sets(args, (
            ("tiny-pid", args.seed + 14, lambda ts: pid_transformer(ts, args.pid_depth)),
            ("tiny-gemma2", args.seed + 15, lambda ts: gemma2_encoder(ts, args.gemma2_layers)),
            ("tiny-flux-vae", args.seed + 6, lambda ts: kl_autoencoder(ts, args.vae_channels, z=16, quant=False))))
    return files + "\n" + write_json(args, "tiny-gemma2-tokenizer.json", pid_tokenizer())


SETS = {
    "pid": write_pid,
}


FILES = {
    "pid": ("tiny-pid.safetensors", "tiny-gemma2.safetensors", "tiny-flux-vae.safetensors",
            "tiny-gemma2-tokenizer.json"),
}


RELEASED = {
    "pid": [("diffusion_model_path", lambda ts: pid_transformer(ts, 14, width=1536, heads=24, mlp=4096, context=2304,
                                                                pixel=16, pixel_attn=1152, pixel_heads=16,
                                                                pixel_depth=2, lq_width=512, lq_gates=7)),
            ("llm_path", lambda ts: gemma2_encoder(ts, 26, width=2304, inner=9216)),
            ("vae_path", released_flux_vae), ("tokenizer", pid_tokenizer)],
}
