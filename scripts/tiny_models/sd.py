"""The tiny SD 1.x, SD 2.x and SDXL checkpoints, and the SD 1.x adapters (LoRA, motion modules,
ControlNet, IP-Adapter) with the CLIP vision tower.

  sd1  DIR/tiny-sd1.safetensors: a single-file SD 1.x checkpoint in the stored
       naming of such files: the UNet under "model.diffusion_model." (the SD 1.x
       layout at --unet-channels base channels, 768-wide context), the CLIP-L
       text encoder under "cond_stage_model.transformer.text_model." (768 wide
       with the full 49408-token vocabulary, which version detection reads;
       --clip-layers encoder layers) and the KL autoencoder under
       "first_stage_model." (--vae-channels base channels). Tensors are F16.

  sdxl DIR/tiny-sdxl.safetensors: a single-file SDXL checkpoint in the same
       naming: the UNet in the SDXL layout (three levels at --unet-channels,
       transformers at the last two with depths 2 and 10 and 10 in the
       middle, 64-wide heads, linear projections, the label embedding of the
       2816-wide vector), CLIP-L as sd1 (--clip-layers) and a narrow CLIP-G
       under "cond_stage_model.1.transformer.text_model." (64 wide, one head,
       MLP 256, 2 layers, full vocabulary, a 1280-wide text projection: the
       widths a test override gives the tower) and the KL autoencoder of sd1.
       Both towers' token and position embeddings are drawn in [-1, 1]. Drawn
       with --seed + 3.

  sd2  DIR/tiny-sd2.safetensors: a single-file SD 2.x checkpoint in the same
       naming: the UNet in the SD 1.x layout at --unet-channels (64 or more:
       the version's heads are 64 wide) with linear projections and a
       1024-wide context, a CLIP ViT-H text tower 1024 wide (16 heads, MLP
       4096, full vocabulary) of --clip-h-layers layers under
       "cond_stage_model.transformer.text_model." (the depth a test override
       gives the tower) and the KL autoencoder of sd1. The output
       convolution's bias is lowered by 1.5, as a v-prediction network's
       output sits below its input, so that the engine's test run on the
       model takes it for one; the cross-attention value and output
       projections are 4 times the drawn ones, so that the text moves the
       image as a trained model's does. Drawn with --seed + 91.

  sd1-lora    DIR/tiny-sd1-lora.safetensors: a LoRA of that UNet (same
       --unet-channels) in the underscore-joined key style of trainers
       ("lora_unet_..." with lora_down / lora_up / alpha): rank --lora-rank,
       alpha half the rank, on the attention projections, the feed-forward
       layers and proj_in / proj_out of every transformer and on the first
       residual block's 3x3 convolution. F16 factors drawn with --seed + 1.

  sd1-merged  DIR/tiny-sd1-merged.safetensors: the sd1 checkpoint with the
       sd1-lora differences merged at --lora-multiplier:
       W + multiplier * alpha / rank * up @ down, in float64, stored F16.

  sd1-motion  DIR/tiny-sd1-motion.safetensors: AnimateDiff motion modules for
       that UNet (same --unet-channels), named as motion-module files store
       them ("down_blocks.<level>.motion_modules.<j>...", "up_blocks...",
       "mid_block.motion_modules.0..."): two modules per encoder level, three
       per decoder level and one in the middle, each as wide as the level it
       follows, with 32-row positional tables. Drawn with --seed + 2. With
       --motion-gain other than 1 the positional tables are at unit scale and
       the temporal output projections times the gain.

  sd1-controlnet  DIR/tiny-sd1-controlnet.safetensors: a ControlNet for that
       UNet (same --unet-channels): the UNet's encoder half and middle block,
       the hint encoder and one zero convolution per skip connection, under
       "control_model." as in the original files. F16 drawn with --seed + 2.

  sd1-ip-adapter  DIR/tiny-sd1-ip-adapter.safetensors: a plain IP-Adapter for
       that UNet: the image projection "image_proj." (1024-wide pooled CLIP
       vision embedding to --ip-tokens tokens of width 768 with a LayerNorm)
       and "ip_adapter.<k>.to_k_ip / to_v_ip" for the 16 cross-attention
       layers, k = 1, 3, ..., 31 in the stored numbering. F16, --seed + 3.

  clip-vision-h   DIR/tiny-clip-vision-h.safetensors: the CLIP ViT-H/14 vision
       tower at its real widths (1280 wide, 224x224 input, 1024-wide
       projection) with only --clip-vision-layers encoder layers, in the
       stored naming of such files ("vision_model.", "visual_projection").
       F16, --seed + 4.
"""
import os

import numpy as np

from .writer import ShapeSet, TensorSet, scaled
from .layers import conv, linear, norm
from .encoders import clip_l
from .autoencoders import kl_autoencoder


def sd1_resblock(ts, p, cin, cout, emb):
    norm(ts, p + ".in_layers.0", cin)
    conv(ts, p + ".in_layers.2", cin, cout, 3)
    linear(ts, p + ".emb_layers.1", emb, cout)
    norm(ts, p + ".out_layers.0", cout)
    conv(ts, p + ".out_layers.3", cout, cout, 3)
    if cin != cout:
        conv(ts, p + ".skip_connection", cin, cout, 1)


def sd1_transformer(ts, p, c, context, depth=1, linear_projection=False):
    """A spatial transformer of `depth` blocks, projected in and out by 1x1 convolutions (SD 1.x)
    or, with `linear_projection`, by linear layers (SDXL)."""
    project = (lambda q: linear(ts, q, c, c)) if linear_projection else (lambda q: conv(ts, q, c, c, 1))
    norm(ts, p + ".norm", c)
    project(p + ".proj_in")
    for block in range(depth):
        b = "%s.transformer_blocks.%d" % (p, block)
        for attn, kv in (("attn1", c), ("attn2", context)):
            linear(ts, b + "." + attn + ".to_q", c, c, False)
            linear(ts, b + "." + attn + ".to_k", kv, c, False)
            linear(ts, b + "." + attn + ".to_v", kv, c, False)
            linear(ts, b + "." + attn + ".to_out.0", c, c)
        linear(ts, b + ".ff.net.0.proj", c, 8 * c)
        linear(ts, b + ".ff.net.2", 4 * c, c)
        for i in (1, 2, 3):
            norm(ts, b + ".norm%d" % i, c)
    project(p + ".proj_out")


def sd1_unet(ts, mc, context=768, mult=(1, 2, 4, 4), res=2, attention_levels=(0, 1, 2), transformer=None, adm=0):
    """`transformer(ts, p, c, level)` writes the spatial transformer of a level (the middle's is the
    last level's), the sd1 one by default; `adm` > 0 adds the label embedding of that width."""
    if transformer is None:
        transformer = lambda ts, p, c, level: sd1_transformer(ts, p, c, context)  # noqa: E731
    p = "model.diffusion_model"
    emb = 4 * mc
    linear(ts, p + ".time_embed.0", mc, emb)
    linear(ts, p + ".time_embed.2", emb, emb)
    if adm:
        linear(ts, p + ".label_emb.0.0", adm, emb)
        linear(ts, p + ".label_emb.0.2", emb, emb)
    conv(ts, p + ".input_blocks.0.0", 4, mc, 3)
    ch, chans, index = mc, [mc], 0
    for level, m in enumerate(mult):
        for _ in range(res):
            index += 1
            sd1_resblock(ts, "%s.input_blocks.%d.0" % (p, index), ch, m * mc, emb)
            ch = m * mc
            if level in attention_levels:
                transformer(ts, "%s.input_blocks.%d.1" % (p, index), ch, level)
            chans.append(ch)
        if level != len(mult) - 1:
            index += 1
            conv(ts, "%s.input_blocks.%d.0.op" % (p, index), ch, ch, 3)
            chans.append(ch)
    sd1_resblock(ts, p + ".middle_block.0", ch, ch, emb)
    transformer(ts, p + ".middle_block.1", ch, len(mult) - 1)
    sd1_resblock(ts, p + ".middle_block.2", ch, ch, emb)
    index = 0
    for level in reversed(range(len(mult))):
        for j in range(res + 1):
            out = mult[level] * mc
            sd1_resblock(ts, "%s.output_blocks.%d.0" % (p, index), ch + chans.pop(), out, emb)
            ch, sub = out, 1
            if level in attention_levels:
                transformer(ts, "%s.output_blocks.%d.1" % (p, index), ch, level)
                sub = 2
            if level > 0 and j == res:
                conv(ts, "%s.output_blocks.%d.%d.conv" % (p, index, sub), ch, ch, 3)
            index += 1
    norm(ts, p + ".out.0", ch)
    conv(ts, p + ".out.2", mc, 4, 3)


def sd1_checkpoint(args):
    ts = TensorSet(args.seed)
    sd1_unet(ts, args.unet_channels)
    clip_l(ts, args.clip_layers)
    kl_autoencoder(ts, args.vae_channels)
    return ts


def write_sd1(args):
    path = os.path.join(args.out, "tiny-sd1.safetensors")
    sd1_checkpoint(args).write_safetensors(path, {"format": "pt"})
    return path


SDXL_CLIP_G = {"width": 64, "layers": 2}


def sdxl_unet(ts, mc, context, adm=2816, mult=(1, 2, 4), depth=(0, 2, 10)):
    """The SDXL UNet layout: no transformer at the first level, `depth` blocks at the others."""
    sd1_unet(ts, mc, context, mult, attention_levels=[level for level, d in enumerate(depth) if d], adm=adm,
             transformer=lambda ts, p, c, level: sd1_transformer(ts, p, c, context, depth[level], True))


def write_sdxl(args):
    ts = TensorSet(args.seed + 3)
    g = SDXL_CLIP_G["width"]
    sdxl_unet(ts, args.unet_channels, 768 + g)
    clip_l(ts, args.clip_layers)
    clip_g = "cond_stage_model.1.transformer.text_model"
    clip_l(ts, SDXL_CLIP_G["layers"], width=g, p=clip_g)
    ts.add(clip_g + ".text_projection", (1280, g))  # a Linear weight, without the ".weight" of one
    # Token and position embeddings at unit scale, so that the hidden states the
    # UNet attends to are about as large as a trained encoder's.
    for i, (name, v) in enumerate(ts.tensors):
        if name.endswith(("embeddings.token_embedding.weight", "embeddings.position_embedding.weight")):
            ts.tensors[i] = (name, scaled(v, np.sqrt(v.shape[1])))
    kl_autoencoder(ts, args.vae_channels)
    path = os.path.join(args.out, "tiny-sdxl.safetensors")
    ts.write_safetensors(path, {"format": "pt"})
    return path


SD2_OUTPUT_OFFSET = -1.5


SD2_TEXT_GAIN = 4.0


def write_sd2(args):
    ts = TensorSet(args.seed + 91)
    context = 1024
    sd1_unet(ts, args.unet_channels, context,
             transformer=lambda ts, p, c, level: sd1_transformer(ts, p, c, context, 1, True))
    clip_l(ts, args.clip_h_layers, width=1024)
    for i, (name, v) in enumerate(ts.tensors):
        if name == "model.diffusion_model.out.2.bias":
            ts.tensors[i] = (name, (v.astype(np.float64) + SD2_OUTPUT_OFFSET).astype(np.float16))
        elif name.endswith(("attn2.to_v.weight", "attn2.to_out.0.weight")):
            ts.tensors[i] = (name, scaled(v, SD2_TEXT_GAIN))
    kl_autoencoder(ts, args.vae_channels)
    path = os.path.join(args.out, "tiny-sd2.safetensors")
    ts.write_safetensors(path, {"format": "pt"})
    return path


def sd1_lora_targets(mc):
    """(name, shape) of the UNet weights the sd1-lora family patches, in file order."""
    shapes = ShapeSet()
    sd1_unet(shapes, mc)
    layers = (".to_q.weight", ".to_k.weight", ".to_v.weight", ".to_out.0.weight", ".ff.net.0.proj.weight",
              ".ff.net.2.weight")
    targets = []
    for name, shape in shapes.shapes():
        in_transformer = ".transformer_blocks." in name and name.endswith(layers)
        projection = name.endswith((".1.proj_in.weight", ".1.proj_out.weight"))
        if in_transformer or projection or name == "model.diffusion_model.input_blocks.1.0.in_layers.2.weight":
            targets.append((name, shape))
    return targets


def sd1_lora(args):
    """The LoRA tensor set and, per target, (name, up, down, scale at multiplier 1)."""
    ts = TensorSet(args.seed + 1)
    rank, deltas = args.lora_rank, []
    alpha = rank / 2.0
    for name, shape in sd1_lora_targets(args.unet_channels):
        key = "lora_unet_" + name[len("model.diffusion_model."):-len(".weight")].replace(".", "_")
        ts.add(key + ".lora_down.weight", (rank,) + shape[1:])
        ts.add(key + ".lora_up.weight", (shape[0], rank) + (1,) * (len(shape) - 2))
        ts.tensors.append((key + ".alpha", np.array(alpha, dtype=np.float16)))
        down, up = ts.tensors[-3][1], ts.tensors[-2][1]
        deltas.append((name, up, down, alpha / rank))
    return ts, deltas


def write_sd1_lora(args):
    path = os.path.join(args.out, "tiny-sd1-lora.safetensors")
    sd1_lora(args)[0].write_safetensors(path)
    return path


def write_sd1_merged(args):
    ts = sd1_checkpoint(args)
    index = {name: i for i, (name, _) in enumerate(ts.tensors)}
    for name, up, down, scale in sd1_lora(args)[1]:
        i = index[name]
        w = ts.tensors[i][1]
        diff = up.astype(np.float64).reshape(w.shape[0], -1) @ down.astype(np.float64).reshape(down.shape[0], -1)
        merged = w.astype(np.float64) + args.lora_multiplier * scale * diff.reshape(w.shape)
        ts.tensors[i] = (name, merged.astype(np.float16))
    path = os.path.join(args.out, "tiny-sd1-merged.safetensors")
    ts.write_safetensors(path, {"format": "pt"})
    return path


def motion_module(ts, p, c, positions=32):
    t = p + ".temporal_transformer"
    norm(ts, t + ".norm", c)
    linear(ts, t + ".proj_in", c, c)
    b = t + ".transformer_blocks.0"
    for i in (0, 1):
        a = b + ".attention_blocks.%d" % i
        for name in ("to_q", "to_k", "to_v"):
            linear(ts, a + "." + name, c, c, False)
        linear(ts, a + ".to_out.0", c, c)
        ts.add(a + ".pos_encoder.pe", (1, positions, c))
        norm(ts, b + ".norms.%d" % i, c)
    linear(ts, b + ".ff.net.0.proj", c, 8 * c)
    linear(ts, b + ".ff.net.2", 4 * c, c)
    norm(ts, b + ".ff_norm", c)
    linear(ts, t + ".proj_out", c, c)


def motion_gain(ts, gain):
    """Positional tables at unit scale (as the sinusoids of trained modules) and the temporal
    transformers' output projections times `gain`, so that the modules move the frames as
    trained ones do."""
    for i, (name, v) in enumerate(ts.tensors):
        if name.endswith("pos_encoder.pe"):
            ts.tensors[i] = (name, scaled(v, np.sqrt(v.shape[1] * v.shape[2])))
        elif name.endswith("temporal_transformer.proj_out.weight"):
            ts.tensors[i] = (name, scaled(v, gain))


def write_sd1_motion(args, mult=(1, 2, 4, 4)):
    ts = TensorSet(args.seed + 2)
    widths = [m * args.unet_channels for m in mult]
    for level, c in enumerate(widths):
        for j in range(2):
            motion_module(ts, "down_blocks.%d.motion_modules.%d" % (level, j), c)
    for level, c in enumerate(reversed(widths)):
        for j in range(3):
            motion_module(ts, "up_blocks.%d.motion_modules.%d" % (level, j), c)
    motion_module(ts, "mid_block.motion_modules.0", widths[-1])
    if args.motion_gain != 1.0:
        motion_gain(ts, args.motion_gain)
    path = os.path.join(args.out, "tiny-sd1-motion.safetensors")
    ts.write_safetensors(path)
    return path


def sd1_controlnet(ts, mc, context=768, mult=(1, 2, 4, 4), res=2, attention_levels=(0, 1, 2)):
    """The ControlNet of the sd1 UNet layout, in the walk order of its encoder."""
    p = "control_model"
    emb = 4 * mc
    linear(ts, p + ".time_embed.0", mc, emb)
    linear(ts, p + ".time_embed.2", emb, emb)
    conv(ts, p + ".input_blocks.0.0", 4, mc, 3)
    conv(ts, p + ".zero_convs.0.0", mc, mc, 1)
    hint = (3, 16, 16, 32, 32, 96, 96, 256, mc)
    for i in range(len(hint) - 1):
        conv(ts, "%s.input_hint_block.%d" % (p, 2 * i), hint[i], hint[i + 1], 3)
    ch, index = mc, 0
    for level, m in enumerate(mult):
        for _ in range(res):
            index += 1
            sd1_resblock(ts, "%s.input_blocks.%d.0" % (p, index), ch, m * mc, emb)
            ch = m * mc
            if level in attention_levels:
                sd1_transformer(ts, "%s.input_blocks.%d.1" % (p, index), ch, context)
            conv(ts, "%s.zero_convs.%d.0" % (p, index), ch, ch, 1)
        if level != len(mult) - 1:
            index += 1
            conv(ts, "%s.input_blocks.%d.0.op" % (p, index), ch, ch, 3)
            conv(ts, "%s.zero_convs.%d.0" % (p, index), ch, ch, 1)
    sd1_resblock(ts, p + ".middle_block.0", ch, ch, emb)
    sd1_transformer(ts, p + ".middle_block.1", ch, context)
    sd1_resblock(ts, p + ".middle_block.2", ch, ch, emb)
    conv(ts, p + ".middle_block_out.0", ch, ch, 1)


def write_sd1_controlnet(args):
    ts = TensorSet(args.seed + 2)
    sd1_controlnet(ts, args.unet_channels)
    path = os.path.join(args.out, "tiny-sd1-controlnet.safetensors")
    ts.write_safetensors(path)
    return path


def sd1_cross_attention_widths(mc, mult=(1, 2, 4, 4), res=2, attention_levels=(0, 1, 2)):
    """Channel width of each cross-attention layer of the sd1 UNet in the IP-Adapter's order:
    input blocks, output blocks, then the middle block."""
    widths = []
    for level, m in enumerate(mult):
        if level in attention_levels:
            widths += [m * mc] * res
    for level in reversed(range(len(mult))):
        if level in attention_levels:
            widths += [mult[level] * mc] * (res + 1)
    return widths + [mult[-1] * mc]


def write_sd1_ip_adapter(args, clip_dim=1024, context=768):
    ts = TensorSet(args.seed + 3)
    linear(ts, "image_proj.proj", clip_dim, args.ip_tokens * context)
    norm(ts, "image_proj.norm", context)
    for i, width in enumerate(sd1_cross_attention_widths(args.unet_channels)):
        ts.add("ip_adapter.%d.to_k_ip.weight" % (2 * i + 1), (width, context))
        ts.add("ip_adapter.%d.to_v_ip.weight" % (2 * i + 1), (width, context))
    path = os.path.join(args.out, "tiny-sd1-ip-adapter.safetensors")
    ts.write_safetensors(path)
    return path


def clip_vision_h(ts, layers, width=1280, inner=5120, projection=1024, patch=14, positions=257):
    p = "vision_model"
    ts.add(p + ".embeddings.class_embedding", (width,))
    ts.add(p + ".embeddings.patch_embedding.weight", (width, 3, patch, patch))
    ts.add(p + ".embeddings.position_embedding.weight", (positions, width))
    norm(ts, p + ".pre_layrnorm", width)
    for i in range(layers):
        q = "%s.encoder.layers.%d" % (p, i)
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            linear(ts, q + ".self_attn." + proj, width, width)
        norm(ts, q + ".layer_norm1", width)
        linear(ts, q + ".mlp.fc1", width, inner)
        linear(ts, q + ".mlp.fc2", inner, width)
        norm(ts, q + ".layer_norm2", width)
    norm(ts, p + ".post_layernorm", width)
    linear(ts, "visual_projection", width, projection, False)


def write_clip_vision_h(args):
    ts = TensorSet(args.seed + 4)
    clip_vision_h(ts, args.clip_vision_layers)
    path = os.path.join(args.out, "tiny-clip-vision-h.safetensors")
    ts.write_safetensors(path)
    return path


def openclip_g(ts, p, layers=32, width=1280, vocab=49408, positions=77, projection=1280):
    """The OpenCLIP ViT-bigG text tower in its stored naming (fused attention inputs)."""
    ts.add(p + "token_embedding.weight", (vocab, width))
    ts.add(p + "positional_embedding", (positions, width))
    for i in range(layers):
        b = "%stransformer.resblocks.%d." % (p, i)
        norm(ts, b + "ln_1", width)
        ts.add(b + "attn.in_proj_weight", (3 * width, width))
        ts.add(b + "attn.in_proj_bias", (3 * width,))
        linear(ts, b + "attn.out_proj", width, width)
        norm(ts, b + "ln_2", width)
        linear(ts, b + "mlp.c_fc", width, 4 * width)
        linear(ts, b + "mlp.c_proj", 4 * width, width)
    norm(ts, p + "ln_final", width)
    ts.add(p + "text_projection", (width, projection))


def released_sdxl(ts):
    sdxl_unet(ts, 320, 2048)
    clip_l(ts, 12, p="conditioner.embedders.0.transformer.text_model")
    openclip_g(ts, "conditioner.embedders.1.model.")
    kl_autoencoder(ts, 128)


SETS = {
    "clip-vision-h": write_clip_vision_h,
    "sd1": write_sd1,
    "sd1-controlnet": write_sd1_controlnet,
    "sd1-ip-adapter": write_sd1_ip_adapter,
    "sd1-lora": write_sd1_lora,
    "sd1-merged": write_sd1_merged,
    "sd1-motion": write_sd1_motion,
    "sd2": write_sd2,
    "sdxl": write_sdxl,
}


FILES = {
    "clip-vision-h": ("tiny-clip-vision-h.safetensors",),
    "sd1": ("tiny-sd1.safetensors",),
    "sd1-controlnet": ("tiny-sd1-controlnet.safetensors",),
    "sd1-ip-adapter": ("tiny-sd1-ip-adapter.safetensors",),
    "sd1-lora": ("tiny-sd1-lora.safetensors",),
    "sd1-merged": ("tiny-sd1-merged.safetensors",),
    "sd1-motion": ("tiny-sd1-motion.safetensors",),
    "sd2": ("tiny-sd2.safetensors",),
    "sdxl": ("tiny-sdxl.safetensors",),
}


RELEASED = {
    "sd1": [("model_path", lambda ts: (sd1_unet(ts, 320), clip_l(ts, 12), kl_autoencoder(ts, 128)))],
    "sdxl": [("model_path", released_sdxl)],
}
