"""The tiny Hunyuan Video set.

  hunyuan-video  three files of a Hunyuan Video model:
       DIR/tiny-hunyuan-video.safetensors, the transformer ("img_in.proj"
       3-D patch embedding, "txt_in" token refiner of two blocks,
       "time_in", "double_blocks.<i>", "single_blocks.<i>", "final_layer"):
       width 128 in one head of 128, MLP ratio 4, one double and one single
       block, 65 input and 32 latent channels in patches of 1 x 2 x 2,
       32-wide text states; DIR/tiny-qwen25vl-28.safetensors, the
       Qwen2.5-VL text model of qwen-image with 28 layers (the family reads
       layer 26); DIR/tiny-hunyuan-video-vae.safetensors, the Hunyuan video
       autoencoder (causal 3-D convolutions, "encoder."/"decoder." with
       "down.<i>", "up.<i>", "mid", RMS "gamma" norms) at level widths 8, 16,
       32, 64, 64 with two residual blocks a level (three in the decoder)
       and 32 latent channels; DIR/tiny-hunyuan-video-diffusers.safetensors,
       the same transformer under the released files' names ("img_attn_qkv",
       "img_mod.linear", "img_mlp.fc1", "time_in.mlp.0", ...). Tensors are F16.
"""
import re

from .writer import renamed, write_sets
from .layers import conv3d, linear, norm
from .encoders import qwen25vl_encoder, released_qwen25vl_7b


def hunyuan_video_transformer(ts, double=1, single=1, width=128, heads=1, in_channels=65, channels=32, text=32):
    """The Hunyuan Video transformer in its stored naming: a 3-D patch embedding of 1 x 2 x 2,
    the two-block token refiner, Flux-style double and single blocks (biased attention,
    MLP ratio 4) and the final layer; heads of 128 as the rotary table asks."""
    mlp = 4 * width
    head = width // heads
    ts.add("img_in.proj.weight", (width, in_channels, 1, 2, 2))
    ts.add("img_in.proj.bias", (width,))
    linear(ts, "txt_in.input_embedder", text, width)
    for e, fin in (("t_embedder", 256), ("c_embedder", text)):
        linear(ts, "txt_in.%s.in_layer" % e, fin, width)
        linear(ts, "txt_in.%s.out_layer" % e, width, width)
    for i in range(2):
        b = "txt_in.individual_token_refiner.blocks.%d." % i
        linear(ts, b + "self_attn.qkv", width, 3 * width)
        linear(ts, b + "self_attn.proj", width, width)
        norm(ts, b + "norm1", width)
        norm(ts, b + "norm2", width)
        linear(ts, b + "mlp.0", width, mlp)
        linear(ts, b + "mlp.2", mlp, width)
        linear(ts, b + "adaLN_modulation.1", width, 2 * width)
    linear(ts, "time_in.in_layer", 256, width)
    linear(ts, "time_in.out_layer", width, width)
    for i in range(double):
        for stream in ("img", "txt"):
            b = "double_blocks.%d.%s_" % (i, stream)
            linear(ts, b + "mod.lin", width, 6 * width)
            linear(ts, b + "attn.qkv", width, 3 * width)
            ts.add(b + "attn.norm.query_norm.scale", (head,))
            ts.add(b + "attn.norm.key_norm.scale", (head,))
            linear(ts, b + "attn.proj", width, width)
            linear(ts, b + "mlp.0", width, mlp)
            linear(ts, b + "mlp.2", mlp, width)
    for i in range(single):
        b = "single_blocks.%d." % i
        linear(ts, b + "linear1", width, 3 * width + mlp)
        linear(ts, b + "linear2", width + mlp, width)
        linear(ts, b + "modulation.lin", width, 3 * width)
        ts.add(b + "norm.query_norm.scale", (head,))
        ts.add(b + "norm.key_norm.scale", (head,))
    linear(ts, "final_layer.linear", width, 4 * channels)
    linear(ts, "final_layer.adaLN_modulation.1", width, 2 * width)


def hunyuan_video_autoencoder(ts, levels=(8, 16, 32, 64, 64), latent=32, resnets=2):
    """The Hunyuan video autoencoder (causal 3-D convolutions, RMS norms, pixel (un)shuffling
    resamplers with their channel shortcuts) at narrow level widths: 16x in space, 4x in time."""
    def rms(p, c):
        ts.add(p + ".gamma", (c, 1, 1, 1))

    def resnet(p, c):
        for n in ("1", "2"):
            rms(p + ".norm" + n, c)
            conv3d(ts, p + ".conv%s.conv" % n, c, c)

    def middle(p, c):
        resnet(p + ".block_1", c)
        rms(p + ".attn_1.norm", c)
        for n in ("q", "k", "v", "proj_out"):
            conv3d(ts, p + ".attn_1." + n, c, c, 1)
        resnet(p + ".block_2", c)

    conv3d(ts, "encoder.conv_in.conv", 3, levels[0])
    for level, c in enumerate(levels):
        for j in range(resnets):
            resnet("encoder.down.%d.block.%d" % (level, j), c)
        if level < len(levels) - 1:
            conv3d(ts, "encoder.down.%d.downsample.conv.conv" % level, c, levels[level + 1] // (8 if level >= 2 else 4))
    middle("encoder.mid", levels[-1])
    rms("encoder.norm_out", levels[-1])
    conv3d(ts, "encoder.conv_out.conv", levels[-1], 2 * latent)
    up = levels[::-1]
    conv3d(ts, "decoder.conv_in.conv", latent, up[0])
    middle("decoder.mid", up[0])
    for level, c in enumerate(up):
        for j in range(resnets + 1):
            resnet("decoder.up.%d.block.%d" % (level, j), c)
        if level < len(up) - 1:
            conv3d(ts, "decoder.up.%d.upsample.conv.conv" % level, c, up[level + 1] * (8 if level < 2 else 4))
    rms("decoder.norm_out", up[-1])
    conv3d(ts, "decoder.conv_out.conv", up[-1], 3)


def hunyuan_video_diffusers_name(name):
    """The released files' name of a Hunyuan Video transformer tensor."""
    rules = (
        (r"^(double_blocks\.\d+\.(?:img|txt))_mod\.lin\.", r"\1_mod.linear."),
        (r"^(double_blocks\.\d+\.(?:img|txt))_attn\.(qkv|proj)\.", r"\1_attn_\2."),
        (r"^(double_blocks\.\d+\.(?:img|txt))_attn\.norm\.query_norm\.scale$", r"\1_attn_q_norm.weight"),
        (r"^(double_blocks\.\d+\.(?:img|txt))_attn\.norm\.key_norm\.scale$", r"\1_attn_k_norm.weight"),
        (r"^(double_blocks\.\d+\.(?:img|txt)_mlp|txt_in\.individual_token_refiner\.blocks\.\d+\.mlp)\.0\.",
         r"\1.fc1."),
        (r"^(double_blocks\.\d+\.(?:img|txt)_mlp|txt_in\.individual_token_refiner\.blocks\.\d+\.mlp)\.2\.",
         r"\1.fc2."),
        (r"^(time_in|txt_in\.t_embedder)\.in_layer\.", r"\1.mlp.0."),
        (r"^(time_in|txt_in\.t_embedder)\.out_layer\.", r"\1.mlp.2."),
        (r"^txt_in\.c_embedder\.in_layer\.", "txt_in.c_embedder.linear_1."),
        (r"^txt_in\.c_embedder\.out_layer\.", "txt_in.c_embedder.linear_2."),
        (r"^(single_blocks\.\d+)\.modulation\.lin\.", r"\1.modulation.linear."),
    )
    for pattern, replacement in rules:
        name = re.sub(pattern, replacement, name)
    return name


def write_hunyuan_video(args):
    return write_sets(args, (
        ("tiny-hunyuan-video", args.seed + 30, lambda ts: hunyuan_video_transformer(ts)),
        ("tiny-qwen25vl-28", args.seed + 31, lambda ts: qwen25vl_encoder(ts, 28)),
        ("tiny-hunyuan-video-vae", args.seed + 32, lambda ts: hunyuan_video_autoencoder(ts))),
        (("tiny-hunyuan-video", "tiny-hunyuan-video-diffusers", renamed(hunyuan_video_diffusers_name)),))


SETS = {
    "hunyuan-video": write_hunyuan_video,
}


FILES = {
    "hunyuan-video": ("tiny-hunyuan-video.safetensors", "tiny-hunyuan-video-diffusers.safetensors",
                      "tiny-qwen25vl-28.safetensors", "tiny-hunyuan-video-vae.safetensors"),
}


RELEASED = {
    # HunyuanVideo 1.5 (text-to-video) on Qwen2.5-VL 7B
    "hunyuan-video": [("diffusion_model_path", lambda ts: hunyuan_video_transformer(ts, 54, 0, width=2048, heads=16,
                                                                                    text=3584)),
                      ("llm_path", released_qwen25vl_7b),
                      ("vae_path", lambda ts: hunyuan_video_autoencoder(ts, levels=(128, 256, 512, 1024, 1024)))],
}


# The Hunyuan video autoencoder at its released widths, for decoding alone: the transformer and text
# encoder files are the tiny ones (read for their names, never loaded).
RELEASED["hunyuan-vae"] = [("diffusion_model_path", hunyuan_video_transformer),
                           ("llm_path", lambda ts: qwen25vl_encoder(ts, 28)),
                           ("vae_path", lambda ts: hunyuan_video_autoencoder(ts, levels=(128, 256, 512, 1024, 1024)))]
