"""The tiny image upscalers (ESRGAN-type and MoSR).

  esrgan  DIR/tiny-esrgan.safetensors: an ESRGAN-type image upscaler in the
       current naming ("conv_first", "body.<i>.rdb<r>.conv<j>", "conv_body",
       "conv_up1" / "conv_up2", "conv_hr", "conv_last"): 64 features, growth
       32, --esrgan-blocks blocks, enlarging --esrgan-scale times (1, 2 or 4).

  mosr  DIR/tiny-mosr.safetensors: a MoSR image upscaler ("gblocks.<i>",
       "shortcut.", "upsampler.0"): width 16, gate width 24, a 7 x 7 depthwise
       convolution over 16 channels, --mosr-blocks gated blocks, enlarging
       --mosr-scale times. Tensors are F16.
"""
import os

from .writer import TensorSet
from .layers import conv, norm


def esrgan(ts, blocks, scale, feat=64, grow=32):
    conv(ts, "conv_first", 3, feat, 3)
    for i in range(blocks):
        for r in (1, 2, 3):
            for j in range(1, 5):
                conv(ts, "body.%d.rdb%d.conv%d" % (i, r, j), feat + (j - 1) * grow, grow, 3)
            conv(ts, "body.%d.rdb%d.conv5" % (i, r), feat + 4 * grow, feat, 3)
    conv(ts, "conv_body", feat, feat, 3)
    if scale > 1:
        conv(ts, "conv_up1", feat, feat, 3)
    if scale == 4:
        conv(ts, "conv_up2", feat, feat, 3)
    conv(ts, "conv_hr", feat, feat, 3)
    conv(ts, "conv_last", feat, 3, 3)


def mosr(ts, blocks, scale, dim=16, hidden=24, conv_ch=16, kernel=7):
    conv(ts, "gblocks.0", 3, dim, 3)
    for i in range(1, blocks + 1):
        p = "gblocks.%d" % i
        norm(ts, p + ".norm", dim)
        conv(ts, p + ".fc1", dim, 2 * hidden, 3)
        ts.add(p + ".conv.weight", (conv_ch, 1, kernel, kernel))
        ts.add(p + ".conv.bias", (conv_ch,))
        conv(ts, p + ".fc2", hidden, dim, 3)
    conv(ts, "gblocks.%d" % (blocks + 1), dim, 2 * dim, 3)
    conv(ts, "gblocks.%d" % (blocks + 3), 2 * dim, dim, 3)
    conv(ts, "gblocks.%d" % (blocks + 5), dim, dim, 1)
    conv(ts, "shortcut.block.0", 3, dim, 3)
    conv(ts, "shortcut.block.2", dim, dim, 3)
    conv(ts, "shortcut.conv11", 3, dim, 1)
    conv(ts, "upsampler.0", dim, 3 * scale * scale, 3)


def write_esrgan(args):
    ts = TensorSet(args.seed + 9)
    esrgan(ts, args.esrgan_blocks, args.esrgan_scale)
    path = os.path.join(args.out, "tiny-esrgan.safetensors")
    ts.write_safetensors(path, {"format": "pt"})
    return path


def write_mosr(args):
    ts = TensorSet(args.seed + 10)
    mosr(ts, args.mosr_blocks, args.mosr_scale)
    path = os.path.join(args.out, "tiny-mosr.safetensors")
    ts.write_safetensors(path, {"format": "pt"})
    return path


SETS = {
    "esrgan": write_esrgan,
    "mosr": write_mosr,
}


FILES = {
    "esrgan": ("tiny-esrgan.safetensors",),
    "mosr": ("tiny-mosr.safetensors",),
}
