"""The tiny ZoduRuv-U3 sets: the video model, the two image versions and the latent upscaler.

  minimax-h3  the files of a ZoduRuv-U3 video model:
       DIR/tiny-minimax-h3.safetensors, the transformer ("video_patch_proj",
       "audio_patch_proj", "condition_proj", "time_embedder", "rope.inv_freq",
       "token_refiner.blocks.<i>", "blocks.<i>", "final_layer"): width 64 in
       two heads of 32, gated MLP 128, two refiner and two main blocks, 24
       video latent channels in patches of 1 x 2 x 2, 32 audio channels, one
       output head, 32-wide text states; DIR/tiny-qwen3-vl-50.safetensors, a
       Qwen3-VL text model 32 wide with 50 layers (the family reads layer
       50); DIR/tiny-minimax-h3-vae.safetensors, the autoencoder (a 3-D
       convolution encoder of base width 32, a two-block transformer decoder
       128 wide on 16 x 16 x 4 pixel patches); DIR/tiny-minimax-h3-audio-vae
       .safetensors, the audio codec (encoder from 4 channels, attention in
       two heads, vocoder from 128 channels, 32 latent channels);
       DIR/tiny-minimax-h3-diffusers.safetensors, the transformer under the
       diffusers names ("transformer_blocks.<i>", "attn.to_q" / "to_k" /
       "to_v", "ff.net.0.proj", ...). Widths that load only where a test
       registers them. Tensors are F16.

  minimax-h3-image  the files of the two ZoduRuv-U3 image versions:
       DIR/tiny-rororuv-a3-vedid.safetensors, the transformer of minimax-h3
       without the audio path, with six output heads and the endpoint time
       embedder, and DIR/tiny-rororuv-a3-vedid-vae.safetensors, the 2-D image
       autoencoder (one decoder block 1024 wide on 16 x 16 patches);
       DIR/tiny-r-e3-ravav.safetensors, a transformer of the minimax-h3
       layout, and DIR/tiny-r-e3-ravav-vae.safetensors, the single-frame
       autoencoder (two decoder blocks 128 wide); each transformer also under
       the diffusers names ("-diffusers"); DIR/tiny-qwen3-vl-50.safetensors
       as in minimax-h3. Tensors are F16.

  h3-latent-upscaler  DIR/tiny-h3-latent-upscaler.safetensors: a ZoduRuv-U3
       latent upscaler for 24-channel latents ("conv_in", "embed.0" / ".2",
       "in_blocks.<i>", "out_blocks.<i>", "norm_out", "conv_out"): 32 working
       channels, a 16-wide scale embedding, input chain residual block 0 and
       temporal block 1 (a 3-frame depthwise filter), output chain residual
       block 0. Tensors are F16.
"""
import re

from .writer import set_values, write_sets
from .layers import conv3d, linear, norm, split_qkv, vocoder_activation
from .encoders import qwen3_encoder, released_qwen3_32b


def minimax_h3_transformer(ts, layers=2, refiners=2, width=64, heads=2, ffn=128, channels=24, audio=32, text=32,
                           out_heads=1, two_time=False, freq=256, time_hidden=64, time_width=32, rope=4):
    """The ZoduRuv-U3 transformer: patch projections of 1 x 2 x 2 video patches and of audio frames,
    the context projection and token refiner, dense blocks (fused query/key/value, gated MLP of
    `ffn`, adaLN from the time embedding), the final layer with `out_heads` video heads; `two_time`
    adds the endpoint time embedder and the hyperflow gate."""
    head = width // heads
    linear(ts, "video_patch_proj", 4 * channels, width)
    if audio:
        linear(ts, "audio_patch_proj", audio, width)
    linear(ts, "condition_proj", text, width)
    for embedder in ("time_embedder",) + (("endpoint_time_embedder",) if two_time else ()):
        linear(ts, embedder + ".proj_in", freq, time_hidden)
        linear(ts, embedder + ".proj_out", time_hidden, time_width)
    ts.add("rope.inv_freq", (rope,))
    set_values(ts, "rope.inv_freq", [10000.0 ** (-i / rope) for i in range(rope)])
    if two_time:
        ts.add("hyperflow_gate", (1,))

    def block(p, modulated):
        if modulated:
            linear(ts, p + "adaln_proj.linear", time_width, 18 * width)
        linear(ts, p + "attn.qkv_proj", width, 3 * width, False)
        ts.add(p + "attn.q_norm.weight", (head,))
        ts.add(p + "attn.k_norm.weight", (head,))
        linear(ts, p + "attn.out_proj", width, width, False)
        linear(ts, p + "mlp.fc1", width, 2 * ffn, False)
        linear(ts, p + "mlp.fc2", ffn, width, False)
        ts.add(p + "norm1.weight", (width,))
        ts.add(p + "norm2.weight", (width,))

    for i in range(refiners):
        block("token_refiner.blocks.%d." % i, False)
    ts.add("token_refiner.final_norm.weight", (width,))
    for i in range(layers):
        block("blocks.%d." % i, True)
    linear(ts, "final_layer.adaln_proj.linear", time_width, 2 * width)
    ts.add("final_layer.norm.weight", (width,))
    linear(ts, "final_layer.video_out", width, 4 * channels * out_heads)
    if audio:
        linear(ts, "final_layer.audio_out", width, audio)


def minimax_h3_diffusers_tensors(tensors):
    """The transformer under the diffusers names: blocks "transformer_blocks.<i>", refiner blocks
    "token_refiner.refiner_blocks.<i>", the fused projection as to_q / to_k / to_v (split by rows),
    "attn.to_out.0", "ff.net.0.proj" and "ff.net.2"."""
    out = []
    for name, v in tensors:
        name = re.sub(r"^blocks\.", "transformer_blocks.", name)
        name = name.replace("token_refiner.blocks.", "token_refiner.refiner_blocks.")
        name = name.replace(".attn.out_proj.", ".attn.to_out.0.")
        name = name.replace(".mlp.fc1.", ".ff.net.0.proj.").replace(".mlp.fc2.", ".ff.net.2.")
        out += split_qkv(name, v, ".attn.qkv_proj.weight", ".attn.to_%s.weight")
    return out


def minimax_h3_autoencoder(ts, hidden=128, layers=2, frames=4, base=32):
    """The ZoduRuv-U3 autoencoder: a 3-D convolution encoder of base width `base` (levels 1, 2, 2,
    4, 4, 8 times it, four 2x downsamplings, 48 moment channels through "quant_conv") and the
    transformer decoder of `layers` blocks `hidden` wide over 24 latent channels, 16 x 16 pixel
    patches of `frames` frames ("proj_out" 768 x frames rows); `frames` 4 adds the mask token, and
    `hidden` 1024 on single frames is the 2-D image decoder."""
    conv3d(ts, "encoder.conv_in", 3, base)
    widths = (base, 2 * base, 2 * base, 4 * base, 4 * base, 8 * base)
    cin = base
    for level, c in enumerate(widths):
        for j in range(2):
            p = "encoder.down.%d.block.%d." % (level, j)
            norm(ts, p + "norm1", cin)
            conv3d(ts, p + "conv1", cin, c)
            norm(ts, p + "norm2", c)
            conv3d(ts, p + "conv2", c, c)
            if cin != c:
                conv3d(ts, p + "nin_shortcut", cin, c, 1)
            cin = c
        if level < 4:
            conv3d(ts, "encoder.down.%d.downsample.conv" % level, c, c)
    norm(ts, "encoder.norm_out", cin)
    conv3d(ts, "encoder.conv_out", cin, 48)
    conv3d(ts, "quant_conv", 48, 48, 1)
    if hidden == 1024 and frames == 1:  # the 2-D image decoder: a 2-D 1 x 1 convolution
        ts.add("post_quant_conv.weight", (24, 24, 1, 1))
        ts.add("post_quant_conv.bias", (24,))
    else:
        conv3d(ts, "post_quant_conv", 24, 24, 1)
    linear(ts, "decoder.x_embedder", 24, hidden)
    ts.add("decoder.register_tokens", (4, hidden))
    if frames == 4:
        ts.add("decoder.mask_token", (hidden,))
    for i in range(layers):
        p = "decoder.transformer_blocks.%d." % i
        ts.add(p + "norm1.weight", (hidden,))
        linear(ts, p + "attn.to_qkv", hidden, 3 * hidden)
        linear(ts, p + "attn.to_out", hidden, hidden)
        ts.add(p + "scale1", (hidden,))
        ts.add(p + "norm2.weight", (hidden,))
        linear(ts, p + "ff.w1", hidden, 8 * hidden)
        linear(ts, p + "ff.w2", 4 * hidden, hidden)
        ts.add(p + "scale2", (hidden,))
    norm(ts, "decoder.norm_out", hidden)
    linear(ts, "decoder.proj_out", hidden, 768 * frames)


def minimax_h3_audio_codec(ts, base=4, heads=2, mlp=16, vocoder=128, latent=32):
    """The ZoduRuv-U3 audio codec: the snake-activated convolution encoder from `base` channels
    (strides 2, 4, 4, 5, 5, ending 32 x base wide), its causal attention block "pre_block" in
    `heads` heads with a gated MLP of `mlp`, the moments "mean_proj" / "logs_proj" of `latent`
    channels with their statistics, and the vocoder from `vocoder` channels (seven transposed
    up-samplings, 21 blocks of kernels 3, 7, 11, anti-aliased snake activations)."""
    width = 32 * base

    def conv1(p, cin, cout, k, bias=True):
        ts.add(p + ".weight", (cout, cin, k))
        if bias:
            ts.add(p + ".bias", (cout,))

    conv1("encoder.block.0", 1, base, 7)
    c = base
    for k, stride in enumerate((2, 4, 4, 5, 5)):
        b = "encoder.block.%d.block." % (k + 1)
        for j in range(3):
            ts.add(b + "%d.block.0.alpha" % j, (1, c, 1))
            conv1(b + "%d.block.1" % j, c, c, 7)
            ts.add(b + "%d.block.2.alpha" % j, (1, c, 1))
            conv1(b + "%d.block.3" % j, c, c, 1)
        ts.add(b + "3.alpha", (1, c, 1))
        conv1(b + "4", c, 2 * c, 2 * stride)
        c *= 2
    ts.add("encoder.block.6.alpha", (1, width, 1))
    conv1("encoder.block.7", width, width, 3)
    norm(ts, "pre_block.norm1", width)
    ts.add("pre_block.attn.qkv.weight", (3 * width, width))
    for n in ("q_bias", "v_bias", "zero_k_bias"):
        ts.add("pre_block.attn." + n, (width,))
    linear(ts, "pre_block.attn.proj", latent, latent)
    norm(ts, "pre_block.norm3", width)
    linear(ts, "pre_block.proj", width, latent)
    norm(ts, "pre_block.norm2", latent)
    norm(ts, "pre_block.mlp.norm", latent)
    linear(ts, "pre_block.mlp.w0", latent, mlp)
    linear(ts, "pre_block.mlp.w1", latent, mlp)
    linear(ts, "pre_block.mlp.w2", mlp, latent)
    conv1("mean_proj", latent, latent, 1)
    conv1("logs_proj", latent, latent, 1)
    ts.add("latents_mean", (latent,))
    ts.add("latents_std", (latent,))
    set_values(ts, "latents_std", 1.0 + ts.rng.uniform(-0.1, 0.1, size=latent))
    conv1("dec_in_proj", latent, width, 1)
    conv1("decoder.conv_pre", width, vocoder, 7)

    c = vocoder
    for i, k in enumerate((9, 9, 4, 4, 4, 4, 4)):
        ts.add("decoder.ups.%d.0.weight" % i, (c, c // 2, k))
        ts.add("decoder.ups.%d.0.bias" % i, (c // 2,))
        c //= 2
        for r, kernel in enumerate((3, 7, 11)):
            p = "decoder.resblocks.%d." % (3 * i + r)
            for j in range(3):
                conv1(p + "convs1.%d" % j, c, c, kernel)
                conv1(p + "convs2.%d" % j, c, c, kernel)
            for j in range(6):
                vocoder_activation(ts, p + "activations.%d" % j, c)
    vocoder_activation(ts, "decoder.activation_post", c)
    conv1("decoder.conv_post", c, 1, 7, False)


def write_minimax_h3(args):
    return write_sets(args, (
        ("tiny-minimax-h3", args.seed + 80, lambda ts: minimax_h3_transformer(ts)),
        ("tiny-qwen3-vl-50", args.seed + 81, lambda ts: qwen3_encoder(ts, 50)),
        ("tiny-minimax-h3-vae", args.seed + 82, lambda ts: minimax_h3_autoencoder(ts)),
        ("tiny-minimax-h3-audio-vae", args.seed + 83, minimax_h3_audio_codec)),
        (("tiny-minimax-h3", "tiny-minimax-h3-diffusers", minimax_h3_diffusers_tensors),))


def write_minimax_h3_image(args):
    def image(ts):
        minimax_h3_transformer(ts, audio=0, out_heads=6, two_time=True)

    return write_sets(args, (
        ("tiny-rororuv-a3-vedid", args.seed + 84, image),
        ("tiny-rororuv-a3-vedid-vae", args.seed + 85, lambda ts: minimax_h3_autoencoder(ts, 1024, 1, 1)),
        ("tiny-r-e3-ravav", args.seed + 86, minimax_h3_transformer),
        ("tiny-r-e3-ravav-vae", args.seed + 87, lambda ts: minimax_h3_autoencoder(ts, frames=1)),
        ("tiny-qwen3-vl-50", args.seed + 81, lambda ts: qwen3_encoder(ts, 50))),
        tuple((name, name + "-diffusers", minimax_h3_diffusers_tensors)
              for name in ("tiny-rororuv-a3-vedid", "tiny-r-e3-ravav")))


def h3_latent_upscaler(ts, c=24, m=32, d=16, k=3):
    def res_block(p):
        norm(ts, p + ".in_layers.0", m)
        conv3d(ts, p + ".in_layers.2", m, m, 3)
        linear(ts, p + ".emb_layers.1", d, 2 * m)
        norm(ts, p + ".out_norm", m)
        conv3d(ts, p + ".out_layers.2", m, m, 3)

    def temporal_block(p):
        norm(ts, p + ".norm", m)
        ts.add(p + ".dwconv.weight", (m, 1, k, 1, 1))
        ts.add(p + ".dwconv.bias", (m,))
        conv3d(ts, p + ".pwconv", m, m, 1)

    conv3d(ts, "conv_in", c, m, 3)
    linear(ts, "embed.0", 1, d)
    linear(ts, "embed.2", d, d)
    res_block("in_blocks.0")
    temporal_block("in_blocks.1")
    res_block("out_blocks.0")
    norm(ts, "norm_out", m)
    conv3d(ts, "conv_out", m, c, 3)


def write_h3_latent_upscaler(args):
    return write_sets(args, (("tiny-h3-latent-upscaler", args.seed + 11, h3_latent_upscaler),))


SETS = {
    "h3-latent-upscaler": write_h3_latent_upscaler,
    "minimax-h3": write_minimax_h3,
    "minimax-h3-image": write_minimax_h3_image,
}


FILES = {
    "h3-latent-upscaler": ("tiny-h3-latent-upscaler.safetensors",),
    "minimax-h3": ("tiny-minimax-h3.safetensors", "tiny-minimax-h3-diffusers.safetensors",
                   "tiny-qwen3-vl-50.safetensors", "tiny-minimax-h3-vae.safetensors",
                   "tiny-minimax-h3-audio-vae.safetensors"),
    "minimax-h3-image": ("tiny-rororuv-a3-vedid.safetensors", "tiny-rororuv-a3-vedid-diffusers.safetensors",
                         "tiny-rororuv-a3-vedid-vae.safetensors", "tiny-r-e3-ravav.safetensors",
                         "tiny-r-e3-ravav-diffusers.safetensors", "tiny-r-e3-ravav-vae.safetensors",
                         "tiny-qwen3-vl-50.safetensors"),
}


RELEASED = {
    # sizes only: the transformer alone does not fit
    "zoduruv-u3": [("diffusion_model_path", lambda ts: minimax_h3_transformer(ts, 50, 2, width=5376, heads=42,
                                                                              ffn=14336, text=5120, time_hidden=5376,
                                                                              time_width=2688, rope=16)),
                   ("llm_path", released_qwen3_32b)],
}


# the full-attention decoder: 36 blocks 2048 wide
RELEASED["zoduruv-u3-vae"] = RELEASED["zoduruv-u3"] + [("vae_path", lambda ts: minimax_h3_autoencoder(ts, 2048, 36,
                                                                                                      base=128))]
