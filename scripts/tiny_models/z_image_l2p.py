"""The tiny pixel-space Z-Image (L2P) set.

  z-image-l2p  two files of a pixel-space Z-Image model:
       DIR/tiny-z-image-l2p.safetensors, the transformer of z-image (same
       widths and stored naming, --z-image-layers main blocks) on 16 x 16
       pixel patches of 3 channels ("all_x_embedder.16-1", 768 inputs), with
       no final layer but the local decoder "local_decoder." (3 x 3
       convolutions "enc<k>.0", "up<k>.1", "dec<k>.0" over 64, 128, 256 and
       512 channels, a 1 x 1 "bottleneck.0" over 512 + 256 and a 1 x 1
       "out_conv" to 3 channels; their kernels drawn as every weight, then
       times --z-image-l2p-decoder-gain); and DIR/tiny-qwen3.safetensors as
       in z-image. Tensors are F16.
"""
from .writer import scaled, write_sets
from .layers import conv
from .encoders import qwen3_encoder
from .z_image import z_image_trunk


def z_image_l2p_transformer(ts, layers, refiners, width=256, ffn=768, patch=16, channels=3, caption=32,
                            decoder_gain=1.0):
    z_image_trunk(ts, layers, refiners, width, ffn, patch, channels, caption)
    widths = (64, 128, 256, 512)

    def decoder_conv(p, cin, cout, k):
        conv(ts, p, cin, cout, k)
        if decoder_gain != 1.0:  # the kernel, drawn as before, scaled
            name, v = ts.tensors[-2]
            ts.tensors[-2] = (name, scaled(v, decoder_gain))

    cin = channels
    for k, c in enumerate(widths, 1):
        decoder_conv("local_decoder.enc%d.0" % k, cin, c, 3)
        cin = c
    decoder_conv("local_decoder.bottleneck.0", 512 + width, 512, 1)
    for k in range(4, 0, -1):
        c = widths[k - 1]
        decoder_conv("local_decoder.up%d.1" % k, c, c, 3)
        decoder_conv("local_decoder.dec%d.0" % k, 2 * c, widths[max(k - 2, 0)], 3)
    decoder_conv("local_decoder.out_conv", 64, channels, 1)
    ts.add("cap_pad_token", (width,))
    ts.add("x_pad_token", (width,))


def write_z_image_l2p(args):
    return write_sets(args, (
            ("tiny-z-image-l2p", args.seed + 8,
             lambda ts: z_image_l2p_transformer(ts, args.z_image_layers, 2, decoder_gain=args.z_image_l2p_decoder_gain)),
            ("tiny-qwen3", args.seed + 5, lambda ts: qwen3_encoder(ts, args.qwen3_layers))))


SETS = {
    "z-image-l2p": write_z_image_l2p,
}


FILES = {
    "z-image-l2p": ("tiny-z-image-l2p.safetensors", "tiny-qwen3.safetensors"),
}
