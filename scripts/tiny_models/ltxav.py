"""The tiny LTX-AV (audio-video) set.

  ltxav  two files of an LTX-AV (audio-video) model:
       DIR/tiny-ltxav.safetensors, a single checkpoint: the transformer
       under "model.diffusion_model." ("patchify_proj", "adaln_single", the
       four "av_ca_*_adaln_single", "video_embeddings_connector" and
       "audio_embeddings_connector" with one gated layer and 128 registers,
       "transformer_blocks.0" with self, text and cross-modal attentions,
       "proj_out"): a 64-wide video and a 32-wide audio stream in two gated
       heads each, 128 video and 128 audio (16 bins x 8 channels) latent
       channels; the LTX video autoencoder under "vae." (4 x 4 patches, three
       time-and-space stages of 8 x 32 x 32 overall, width 32, unit latent
       deviations); the text projection "text_embedding_projection." (video
       and audio aggregation layers from 3 states of 8 features to 64 and 32);
       DIR/tiny-ltxav-audio-vae.safetensors, the LTX audio codec
       ("audio_vae.decoder." levels 4, 8, 16 wide and "vocoder.vocoder." from
       64 channels); DIR/tiny-ltxav-latent-upsampler.safetensors, an LTX
       latent upsampler doubling width and height ("initial_conv",
       "initial_norm", "res_blocks.0", "upsampler.0" to 4 x 32 channels,
       "post_upsample_res_blocks.0", "final_conv"): 32 working channels
       around the 128 latent channels. Tensors are F16; seeds --seed + 40
       to 42.
"""
import numpy as np

from .writer import write_sets
from .layers import conv, conv3d, linear, norm, vocoder_activation
from .encoders import released_gemma3_12b


def ltxav_attention(ts, p, query, context, inner, heads):
    """Biased q/k/v/out projections, q/k RMS norms over the inner width and the per-head gate."""
    linear(ts, p + ".to_q", query, inner)
    linear(ts, p + ".to_k", context, inner)
    linear(ts, p + ".to_v", context, inner)
    linear(ts, p + ".to_out.0", inner, query)
    ts.add(p + ".q_norm.weight", (inner,))
    ts.add(p + ".k_norm.weight", (inner,))
    linear(ts, p + ".to_gate_logits", query, heads)


def ltxav_feed_forward(ts, p, width):
    linear(ts, p + ".net.0.proj", width, 4 * width)
    linear(ts, p + ".net.2", 4 * width, width)


def ltxav_adaln(ts, p, width, parts):
    """A timestep embedder (256 sinusoid features) and its `parts` modulation rows."""
    linear(ts, p + ".emb.timestep_embedder.linear_1", 256, width)
    linear(ts, p + ".emb.timestep_embedder.linear_2", width, width)
    linear(ts, p + ".linear", width, parts * width)


def ltxav_connector(ts, p, width, heads, registers=128, layers=1):
    ts.add(p + ".learnable_registers", (registers, width))
    for i in range(layers):
        ltxav_attention(ts, p + ".transformer_1d_blocks.%d.attn1" % i, width, width, width, heads)
        ltxav_feed_forward(ts, p + ".transformer_1d_blocks.%d.ff" % i, width)


def ltxav_transformer(ts, video=64, audio=32, heads=2, channels=128, audio_channels=128, blocks=1, connector_layers=1):
    """The audio-video transformer: one block over a `video`-wide and an `audio`-wide stream (each
    in `heads` gated heads, the gate biases carrying the head counts), text cross-attention at the
    stream widths, both text connectors (one gated layer, 128 registers)."""
    d = "model.diffusion_model."
    linear(ts, d + "patchify_proj", channels, video)
    linear(ts, d + "audio_patchify_proj", audio_channels, audio)
    ltxav_adaln(ts, d + "adaln_single", video, 6)
    ltxav_adaln(ts, d + "audio_adaln_single", audio, 6)
    ltxav_adaln(ts, d + "av_ca_video_scale_shift_adaln_single", video, 4)
    ltxav_adaln(ts, d + "av_ca_a2v_gate_adaln_single", video, 1)
    ltxav_adaln(ts, d + "av_ca_audio_scale_shift_adaln_single", audio, 4)
    ltxav_adaln(ts, d + "av_ca_v2a_gate_adaln_single", audio, 1)
    ltxav_connector(ts, d + "video_embeddings_connector", video, heads, layers=connector_layers)
    ltxav_connector(ts, d + "audio_embeddings_connector", audio, heads, layers=connector_layers)
    for i in range(blocks):
        b = d + "transformer_blocks.%d." % i
        ltxav_attention(ts, b + "attn1", video, video, video, heads)
        ltxav_attention(ts, b + "attn2", video, video, video, heads)
        ltxav_attention(ts, b + "audio_attn1", audio, audio, audio, heads)
        ltxav_attention(ts, b + "audio_attn2", audio, audio, audio, heads)
        ltxav_attention(ts, b + "audio_to_video_attn", video, audio, audio, heads)
        ltxav_attention(ts, b + "video_to_audio_attn", audio, video, audio, heads)
        ltxav_feed_forward(ts, b + "ff", video)
        ltxav_feed_forward(ts, b + "audio_ff", audio)
        ts.add(b + "scale_shift_table", (6, video))
        ts.add(b + "audio_scale_shift_table", (6, audio))
        ts.add(b + "scale_shift_table_a2v_ca_video", (5, video))
        ts.add(b + "scale_shift_table_a2v_ca_audio", (5, audio))
    ts.add(d + "scale_shift_table", (2, video))
    ts.add(d + "audio_scale_shift_table", (2, audio))
    linear(ts, d + "proj_out", video, channels)
    linear(ts, d + "audio_proj_out", audio, audio_channels)


def ltx_video_autoencoder(ts, width=32, encoder=None, decoder=None, timestep=False, prefix="vae."):
    """The LTX video autoencoder on 4 x 4 pixel patches: residual stages of one layer between
    three time-and-space resamplings (8 x 32 x 32 overall), 128 latent channels and their
    statistics (unit deviations); the encoder `width` wide throughout, the decoder from `width`
    down to a quarter of it. `encoder` and `decoder` give other layouts as (width of conv_in,
    stages): ("res", layers), or a resampling ("space", "time" or "all", multiplier), whose
    convolution gives width x multiplier / factor channels in the encoder (the width then grows by
    the multiplier) and width x factor / multiplier in the decoder (the width then shrinks by it);
    `timestep` adds the decoder's timestep conditioning."""
    factors = {"space": 4, "time": 2, "all": 8}
    encoder = encoder or (width, [("res", 1), ("all", 1)] * 3 + [("res", 1)])
    decoder = decoder or (width, [("res", 1), ("all", 1), ("res", 1), ("all", 2), ("res", 1), ("all", 2)])

    def time_embedder(p, c):
        linear(ts, p + ".timestep_embedder.linear_1", 256, c)
        linear(ts, p + ".timestep_embedder.linear_2", c, c)

    def stages(p, layout, down):
        c, blocks = layout
        for i, (kind, n) in enumerate(blocks):
            b = "%s.%s_blocks.%d" % (p, "down" if down else "up", i)
            conditioned = timestep and not down
            if kind == "res":
                if conditioned:
                    time_embedder(b + ".time_embedder", 4 * c)
                for j in range(n):
                    conv3d(ts, b + ".res_blocks.%d.conv1.conv" % j, c, c, 3)
                    conv3d(ts, b + ".res_blocks.%d.conv2.conv" % j, c, c, 3)
                    if conditioned:
                        ts.add(b + ".res_blocks.%d.scale_shift_table" % j, (4, c))
            elif down:
                conv3d(ts, b + ".conv.conv", c, c * n // factors[kind], 3)
                c *= n
            else:
                conv3d(ts, b + ".conv.conv", c, c * factors[kind] // n, 3)
                c //= n
        return c

    conv3d(ts, prefix + "encoder.conv_in.conv", 48, encoder[0], 3)
    c = stages(prefix + "encoder", encoder, True)
    conv3d(ts, prefix + "encoder.conv_out.conv", c, 129, 3)
    conv3d(ts, prefix + "decoder.conv_in.conv", 128, decoder[0], 3)
    c = stages(prefix + "decoder", decoder, False)
    conv3d(ts, prefix + "decoder.conv_out.conv", c, 48, 3)
    if timestep:
        ts.add(prefix + "decoder.timestep_scale_multiplier", (1,))
        time_embedder(prefix + "decoder.last_time_embedder", 2 * c)
        ts.add(prefix + "decoder.last_scale_shift_table", (2, 128))
    ts.add(prefix + "per_channel_statistics.mean-of-means", (128,))
    ts.tensors.append((prefix + "per_channel_statistics.std-of-means", np.full(128, 1.0, dtype=np.float16)))


def ltx_audio_autoencoder(ts, base=4, multipliers=(1, 2, 4), upsample=64, kernels=(3, 5, 7)):
    """The LTX audio codec (its names carry no prefix): the spectrogram decoder (levels `base` x
    `multipliers` wide, two residual blocks a level, 8 latent channels over 16 frequency bins, a
    stereo 64-bin mel output) and the vocoder (six transposed convolutions halving `upsample`
    channels, three residual blocks each with the given kernels, anti-aliased activations)."""
    top = base * multipliers[-1]
    conv(ts, "audio_vae.decoder.conv_in.conv", 8, top, 3)
    for m in ("block_1", "block_2"):
        conv(ts, "audio_vae.decoder.mid.%s.conv1.conv" % m, top, top, 3)
        conv(ts, "audio_vae.decoder.mid.%s.conv2.conv" % m, top, top, 3)
    cin = top
    for i in reversed(range(len(multipliers))):
        w = base * multipliers[i]
        for j in range(2):
            p = "audio_vae.decoder.up.%d.block.%d" % (i, j)
            conv(ts, p + ".conv1.conv", cin if j == 0 else w, w, 3)
            conv(ts, p + ".conv2.conv", w, w, 3)
            if j == 0 and cin != w:
                conv(ts, p + ".nin_shortcut.conv", cin, w, 1)
        if i > 0:
            conv(ts, "audio_vae.decoder.up.%d.upsample.conv.conv" % i, w, w, 3)
        cin = w
    conv(ts, "audio_vae.decoder.conv_out.conv", base, 2, 3)
    ts.add("audio_vae.per_channel_statistics.mean-of-means", (128,))
    ts.tensors.append(("audio_vae.per_channel_statistics.std-of-means", np.full(128, 1.0, dtype=np.float16)))

    v = "vocoder.vocoder."
    ts.add(v + "conv_pre.weight", (upsample, 128, 7))
    ts.add(v + "conv_pre.bias", (upsample,))
    c = upsample
    for j, k in enumerate((11, 4, 4, 4, 4, 4)):
        ts.add(v + "ups.%d.weight" % j, (c, c // 2, k))
        ts.add(v + "ups.%d.bias" % j, (c // 2,))
        c //= 2
        for r, kr in enumerate(kernels):
            p = v + "resblocks.%d." % (3 * j + r)
            for s in ("1", "2"):
                for n in range(3):
                    ts.add(p + "convs%s.%d.weight" % (s, n), (c, c, kr))
                    ts.add(p + "convs%s.%d.bias" % (s, n), (c,))
                    vocoder_activation(ts, p + "acts%s.%d" % (s, n), c)
    vocoder_activation(ts, v + "act_post", c)
    ts.add(v + "conv_post.weight", (2, c, 7))


def ltxav_text_projection(ts, states=3, state_width=8, video=64, audio=32):
    """The aggregation layers of the text conditioner at the test override's widths."""
    linear(ts, "text_embedding_projection.video_aggregate_embed", states * state_width, video)
    linear(ts, "text_embedding_projection.audio_aggregate_embed", states * state_width, audio)


def ltx_latent_upsampler(ts, channels=128, mid=32, blocks=1):
    """The LTX latent upsampler enlarging width and height twice: 3 x 3 x 3 convolutions and
    residual blocks (group norms of 32 groups) around a 3 x 3 convolution to 4·mid channels."""
    def res_block(p):
        conv3d(ts, p + ".conv1", mid, mid)
        norm(ts, p + ".norm1", mid)
        conv3d(ts, p + ".conv2", mid, mid)
        norm(ts, p + ".norm2", mid)

    conv3d(ts, "initial_conv", channels, mid)
    norm(ts, "initial_norm", mid)
    for i in range(blocks):
        res_block("res_blocks.%d" % i)
    conv(ts, "upsampler.0", mid, 4 * mid, 3)
    for i in range(blocks):
        res_block("post_upsample_res_blocks.%d" % i)
    conv3d(ts, "final_conv", mid, channels)


def write_ltxav(args):
    def checkpoint(ts):
        ltxav_transformer(ts)
        ltx_video_autoencoder(ts)
        ltxav_text_projection(ts)

    return write_sets(args, (
        ("tiny-ltxav", args.seed + 40, checkpoint),
        ("tiny-ltxav-audio-vae", args.seed + 41, ltx_audio_autoencoder),
        ("tiny-ltxav-latent-upsampler", args.seed + 42, ltx_latent_upsampler)))


# The LTX video autoencoder of the 19B audio-video model: the nine-stage encoder from 128 channels
# and the timestep-conditioned decoder from 1024 channels down to 128 (five layers a stage).
def released_ltx_video_vae(ts):
    ltx_video_autoencoder(ts, encoder=(128, [("res", 4), ("space", 2), ("res", 6), ("time", 2), ("res", 6), ("all", 2),
                                             ("res", 2), ("all", 2), ("res", 2)]),
                          decoder=(1024, [("res", 5), ("all", 2)] * 3 + [("res", 5)]), timestep=True, prefix="")


SETS = {
    "ltxav": write_ltxav,
}


FILES = {
    "ltxav": ("tiny-ltxav.safetensors", "tiny-ltxav-audio-vae.safetensors", "tiny-ltxav-latent-upsampler.safetensors"),
}


RELEASED = {
    # the 19B audio-video model on Gemma 3 12B (sizes only: it does not fit)
    "ltxav": [("model_path", lambda ts: (ltxav_transformer(ts, video=4096, audio=2048, heads=32, blocks=48,
                                                           connector_layers=2),
                                         ltxav_text_projection(ts, states=49, state_width=3840, video=4096,
                                                               audio=2048))),
              ("llm_path", released_gemma3_12b)],
}


# The video autoencoders at their released widths, for decoding alone: the other files are the
# family's released ones (written as headers over unwritten data, never loaded).
RELEASED["ltx-vae"] = RELEASED["ltxav"] + [("vae_path", released_ltx_video_vae)]
