"""The tiny LingBot Video set.

  lingbot-video  three files of a LingBot Video model:
       DIR/tiny-lingbot-video.safetensors, the transformer ("patch_embedder",
       "time_embedder", "time_modulation.1", "text_embedder", "blocks.<i>"
       with their "scale_shift_table", "norm_out_modulation.1", "proj_out"):
       width 256 in two heads of 128, two dense blocks with SwiGLU 256, 16
       latent channels in patches of 1 x 2 x 2, 32-wide text states;
       DIR/tiny-qwen3-36.safetensors and DIR/tiny-wan-vae.safetensors as in
       krea2. Tensors are F16.
"""
from .writer import write_sets
from .layers import linear
from .encoders import qwen3_encoder, released_qwen3_4b
from .autoencoders import released_wan21_vae, wan_autoencoder


def lingbot_video_transformer(ts, layers=2, width=256, heads=2, ffn=256, channels=16, text=32, patch=4):
    linear(ts, "patch_embedder", channels * patch, width)
    linear(ts, "time_embedder.linear_1", 256, width)
    linear(ts, "time_embedder.linear_2", width, width)
    linear(ts, "time_modulation.1", width, 6 * width)
    ts.add("text_embedder.norm.weight", (text,))
    linear(ts, "text_embedder.linear_1", text, width)
    linear(ts, "text_embedder.linear_2", width, width)
    head = width // heads
    for i in range(layers):
        b = "blocks.%d." % i
        ts.add(b + "scale_shift_table", (1, 6 * width))
        for n in ("norm1", "norm_post_attn", "norm2", "norm_post_ffn"):
            ts.add(b + n + ".weight", (width,))
        for proj in ("to_q", "to_k", "to_v"):
            linear(ts, b + "attn." + proj, width, width, False)
        ts.add(b + "attn.norm_q.weight", (head,))
        ts.add(b + "attn.norm_k.weight", (head,))
        linear(ts, b + "attn.to_out", width, width)
        linear(ts, b + "ffn.gate_proj", width, ffn, False)
        linear(ts, b + "ffn.up_proj", width, ffn, False)
        linear(ts, b + "ffn.down_proj", ffn, width, False)
    linear(ts, "norm_out_modulation.1", width, 2 * width)
    linear(ts, "proj_out", width, channels * patch)


def write_lingbot_video(args):
    return write_sets(args, (
            ("tiny-lingbot-video", args.seed + 9, lambda ts: lingbot_video_transformer(ts)),
            ("tiny-qwen3-36", args.seed + 10, lambda ts: qwen3_encoder(ts, 36)),
            ("tiny-wan-vae", args.seed + 11,
             lambda ts: wan_autoencoder(ts, 8, 3, 16, [1, 2, 4, 4], [False, True, True], [True, True, False], False,
                                        res_blocks=1))))


SETS = {
    "lingbot-video": write_lingbot_video,
}


FILES = {
    "lingbot-video": ("tiny-lingbot-video.safetensors", "tiny-qwen3-36.safetensors", "tiny-wan-vae.safetensors"),
}


RELEASED = {
    "lingbot-video": [("diffusion_model_path", lambda ts: lingbot_video_transformer(ts, 24, width=2048, heads=16,
                                                                                    ffn=6144, text=2560)),
                      ("llm_path", released_qwen3_4b), ("vae_path", released_wan21_vae)],
}
