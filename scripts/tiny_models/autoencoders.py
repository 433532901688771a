"""The autoencoders several families' sets share: the KL autoencoder (SD, Flux and Flux.2 types) and
the Wan autoencoders, with their released sizes.
"""
from .layers import conv, conv3d, norm


def kl_resnet(ts, p, cin, cout):
    norm(ts, p + ".norm1", cin)
    conv(ts, p + ".conv1", cin, cout, 3)
    norm(ts, p + ".norm2", cout)
    conv(ts, p + ".conv2", cout, cout, 3)
    if cin != cout:
        conv(ts, p + ".nin_shortcut", cin, cout, 1)


def kl_attention(ts, p, c):
    norm(ts, p + ".norm", c)
    for name in ("q", "k", "v", "proj_out"):
        conv(ts, p + "." + name, c, c, 1)


def kl_autoencoder(ts, ch, mult=(1, 2, 4, 4), res=2, z=4, quant=True):
    p = "first_stage_model"
    e = p + ".encoder"
    conv(ts, e + ".conv_in", 3, ch, 3)
    cin = ch
    for i, m in enumerate(mult):
        for j in range(res):
            kl_resnet(ts, "%s.down.%d.block.%d" % (e, i, j), cin, m * ch)
            cin = m * ch
        if i != len(mult) - 1:
            conv(ts, "%s.down.%d.downsample.conv" % (e, i), cin, cin, 3)
    kl_resnet(ts, e + ".mid.block_1", cin, cin)
    kl_attention(ts, e + ".mid.attn_1", cin)
    kl_resnet(ts, e + ".mid.block_2", cin, cin)
    norm(ts, e + ".norm_out", cin)
    conv(ts, e + ".conv_out", cin, 2 * z, 3)
    if quant:
        conv(ts, p + ".quant_conv", 2 * z, 2 * z, 1)
        conv(ts, p + ".post_quant_conv", z, z, 1)
    d = p + ".decoder"
    c = mult[-1] * ch
    conv(ts, d + ".conv_in", z, c, 3)
    kl_resnet(ts, d + ".mid.block_1", c, c)
    kl_attention(ts, d + ".mid.attn_1", c)
    kl_resnet(ts, d + ".mid.block_2", c, c)
    for i in reversed(range(len(mult))):
        for j in range(res + 1):
            kl_resnet(ts, "%s.up.%d.block.%d" % (d, i, j), c, mult[i] * ch)
            c = mult[i] * ch
        if i > 0:
            conv(ts, "%s.up.%d.upsample.conv" % (d, i), c, c, 3)
    norm(ts, d + ".norm_out", c)
    conv(ts, d + ".conv_out", c, 3, 3)


def wan_residual(ts, p, cin, cout):
    ts.add(p + ".residual.0.gamma", (cin, 1, 1, 1))
    conv3d(ts, p + ".residual.2", cin, cout, 3)
    ts.add(p + ".residual.3.gamma", (cout, 1, 1, 1))
    conv3d(ts, p + ".residual.6", cout, cout, 3)
    if cin != cout:
        conv3d(ts, p + ".shortcut", cin, cout, 1)


def wan_middle(ts, p, c):
    wan_residual(ts, p + ".0", c, c)
    ts.add(p + ".1.norm.gamma", (c, 1, 1))
    conv(ts, p + ".1.to_qkv", c, 3 * c, 1)
    conv(ts, p + ".1.proj", c, c, 1)
    wan_residual(ts, p + ".2", c, c)


def wan_autoencoder(ts, dim, io, z, mult, down_t, up_t, staged, res_blocks=2, dec_dim=None):
    """A Wan-type autoencoder: causal 3-D convolutions; `staged` nests the stages (the 2.1 form);
    `dec_dim` is the decoder's base width when it differs from the encoder's."""
    dims = [dim * m for m in [1] + mult]
    conv3d(ts, "encoder.conv1", io, dims[0], 3)
    k = 0
    for i, (cin, cout) in enumerate(zip(dims[:-1], dims[1:])):
        j = 0
        for _ in range(res_blocks):
            wan_residual(ts, "encoder.downsamples.%s" % ("%d.downsamples.%d" % (i, j) if staged else k), cin, cout)
            cin, j, k = cout, j + 1, k + 1
        if i != len(mult) - 1:
            p = "encoder.downsamples.%s" % ("%d.downsamples.%d" % (i, j) if staged else k)
            conv(ts, p + ".resample.1", cout, cout, 3)
            if down_t[i]:
                conv3d(ts, p + ".time_conv", cout, cout, (3, 1, 1))
            k += 1
    wan_middle(ts, "encoder.middle", dims[-1])
    ts.add("encoder.head.0.gamma", (dims[-1], 1, 1, 1))
    conv3d(ts, "encoder.head.2", dims[-1], 2 * z, 3)
    conv3d(ts, "conv1", 2 * z, 2 * z, 1)
    conv3d(ts, "conv2", z, z, 1)
    dims = [(dec_dim or dim) * m for m in [mult[-1]] + mult[::-1]]
    conv3d(ts, "decoder.conv1", z, dims[0], 3)
    wan_middle(ts, "decoder.middle", dims[0])
    k = 0
    for i, (cin, cout) in enumerate(zip(dims[:-1], dims[1:])):
        if not staged and i in (1, 2, 3):
            cin //= 2
        j = 0
        for _ in range(res_blocks + 1):
            wan_residual(ts, "decoder.upsamples.%s" % ("%d.upsamples.%d" % (i, j) if staged else k), cin, cout)
            cin, j, k = cout, j + 1, k + 1
        if i != len(mult) - 1:
            p = "decoder.upsamples.%s" % ("%d.upsamples.%d" % (i, j) if staged else k)
            conv(ts, p + ".resample.1", cout, cout if staged else cout // 2, 3)
            if up_t[i]:
                conv3d(ts, p + ".time_conv", cout, 2 * cout, (3, 1, 1))
            k += 1
    ts.add("decoder.head.0.gamma", (dims[-1], 1, 1, 1))
    conv3d(ts, "decoder.head.2", dims[-1], io, 3)


def wan_vae_for(version, dim):
    """The tiny Wan autoencoder of a Qwen Image version (the test override gives its widths)."""
    if version == 28:
        return lambda ts: wan_autoencoder(ts, dim, 4, 64, [1, 2, 4, 8, 8], [False, True, True, True],
                                          [True, True, True, False], True)
    return lambda ts: wan_autoencoder(ts, dim, 4 if version == 27 else 3, 16, [1, 2, 4, 4], [False, True, True],
                                      [True, True, False], False)


# The autoencoders at their released sizes (names and shapes for `make_tiny_models.py released`).
def released_flux_vae(ts):
    kl_autoencoder(ts, 128, z=16, quant=False)


def released_flux2_vae(ts):
    kl_autoencoder(ts, 128, z=32)


released_wan21_vae = wan_vae_for(26, 96)
