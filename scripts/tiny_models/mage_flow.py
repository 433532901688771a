"""The tiny Mage Flow set.

  mage-flow  three files of a Mage Flow model:
       DIR/tiny-mage-flow.safetensors, the Qwen-Image transformer as Mage Flow
       stores it ("img_in", "txt_norm", "txt_in",
       "time_text_embed.timestep_embedder", "transformer_blocks.<i>",
       "norm_out.linear", "proj_out"): 128 latent channels in patches of 1
       (which version detection reads), width 128 in one head of 128 (the
       rotary table covers the whole head), --mage-flow-layers blocks, a
       32-wide text condition;
       DIR/tiny-qwen3.safetensors as in z-image;
       DIR/tiny-mage-vae.safetensors, the Mage autoencoder
       ("student.dconv_encoder.", "pipeline.") with 128 latent channels at
       reduced widths: hidden 32 (both trunks, the latent feature network and
       the timestep embedding), encoder head 64 with one head block, one
       modulated block per trunk, a noise embedding of 8; the per-pixel head
       keeps its fixed width 32. Both networks have fixed sizes in the
       library, so a program loading this set registers these widths through
       the test-only network override ("mage_flow", "mage_vae"). Tensors are
       F16.
"""
from .writer import write_sets
from .layers import conv, linear, norm
from .encoders import qwen3_encoder, released_qwen3_4b


def mage_flow_transformer(ts, layers, width=128, channels=128, text=32, mlp=4):
    linear(ts, "img_in", channels, width)
    ts.add("txt_norm.weight", (text,))
    linear(ts, "txt_in", text, width)
    linear(ts, "time_text_embed.timestep_embedder.linear_1", 256, width)
    linear(ts, "time_text_embed.timestep_embedder.linear_2", width, width)
    for i in range(layers):
        b = "transformer_blocks.%d" % i
        for stream in ("img", "txt"):
            linear(ts, "%s.%s_mod.1" % (b, stream), width, 6 * width)
            linear(ts, "%s.%s_mlp.net.0.proj" % (b, stream), width, mlp * width)
            linear(ts, "%s.%s_mlp.net.2" % (b, stream), mlp * width, width)
        for name in ("to_q", "to_k", "to_v", "add_q_proj", "add_k_proj", "add_v_proj", "to_out.0", "to_add_out"):
            linear(ts, "%s.attn.%s" % (b, name), width, width)
        for name in ("norm_q", "norm_k", "norm_added_q", "norm_added_k"):
            ts.add("%s.attn.%s.weight" % (b, name), (128,))
    linear(ts, "norm_out.linear", width, 2 * width)
    linear(ts, "proj_out", width, channels)


def mage_dico(ts, p, c, modulated):
    """A DiCo block: point-wise, depth-wise 3x3, point-wise, channel attention, expansion 4."""
    conv(ts, p + ".conv1", c, c, 1)
    ts.add(p + ".conv2.weight", (c, 1, 3, 3))
    ts.add(p + ".conv2.bias", (c,))
    conv(ts, p + ".conv3", c, c, 1)
    conv(ts, p + ".ca.1", c, c, 1)
    conv(ts, p + ".conv4", c, 4 * c, 1)
    conv(ts, p + ".conv5", 4 * c, c, 1)
    if modulated:
        linear(ts, p + ".adaLN_modulation.1", c, 6 * c)
    else:
        norm(ts, p + ".norm1", c)
        norm(ts, p + ".norm2", c)


def mage_vae(ts, latent=128, hidden=32, head=64, head_blocks=1, depth=1, noise=8, pixel=32, basis=64):
    e = "student.dconv_encoder"
    conv(ts, e + ".patch_cond_embed", 3, head, 16)
    for i in range(head_blocks):
        mage_dico(ts, "%s.head_blocks.%d" % (e, i), head, False)
    conv(ts, e + ".proj_down", head, hidden, 1)
    conv(ts, e + ".z_proj", latent, hidden, 1)
    conv(ts, e + ".fuse_proj", 2 * hidden, hidden, 1)
    linear(ts, e + ".t_embedder.mlp.0", 256, hidden)
    linear(ts, e + ".t_embedder.mlp.2", hidden, hidden)
    for i in range(depth):
        mage_dico(ts, "%s.blocks.%d" % (e, i), hidden, True)
    norm(ts, e + ".norm_out", hidden)
    conv(ts, e + ".proj_out", hidden, 2 * latent, 1)

    d = "pipeline"
    linear(ts, d + ".t_embedder.mlp.0", 256, hidden)
    linear(ts, d + ".t_embedder.mlp.2", hidden, hidden)
    y = d + ".y_embedder.decoder"
    conv(ts, y + ".conv_in", latent, hidden, 3)
    for k in (0, 2, 4):
        norm(ts, "%s.block.%d.norm1" % (y, k), hidden)
        conv(ts, "%s.block.%d.conv1" % (y, k), hidden, hidden, 3)
        norm(ts, "%s.block.%d.norm2" % (y, k), hidden)
        conv(ts, "%s.block.%d.conv2" % (y, k), hidden, hidden, 3)
    for k in (1, 3):
        norm(ts, "%s.block.%d.norm" % (y, k), hidden)
        for name in ("q", "k", "v", "proj_out"):
            conv(ts, "%s.block.%d.%s" % (y, k, name), hidden, hidden, 1)
    norm(ts, y + ".norm_out", hidden)
    conv(ts, y + ".conv_out", hidden, hidden, 3)
    conv(ts, d + ".y_embedder_x", hidden, 256 * pixel, 1)
    ts.add(d + ".s_embedder.proj1.weight", (noise, 3, 16, 16))
    conv(ts, d + ".s_embedder.proj2", noise + hidden, hidden, 1)
    for i in range(depth):
        mage_dico(ts, "%s.blocks.%d" % (d, i), hidden, True)
    linear(ts, d + ".dec_net.cond_embed", hidden, 256 * pixel)
    linear(ts, d + ".x_embedder.embedder.0", 3 + pixel + basis, pixel)
    linear(ts, d + ".dec_net.input_proj", pixel, pixel)
    for r in range(3):
        b = "%s.dec_net.res_blocks.%d" % (d, r)
        norm(ts, b + ".in_ln", pixel)
        linear(ts, b + ".mlp.0", pixel, pixel)
        linear(ts, b + ".mlp.2", pixel, pixel)
        linear(ts, b + ".adaLN_modulation.1", pixel, 3 * pixel)
    ts.add(d + ".final_layer.norm.weight", (pixel,))
    linear(ts, d + ".final_layer.linear", pixel, 3)


def write_mage_flow(args):
    return write_sets(args, (
            ("tiny-mage-flow", args.seed + 9, lambda ts: mage_flow_transformer(ts, args.mage_flow_layers)),
            ("tiny-qwen3", args.seed + 5, lambda ts: qwen3_encoder(ts, args.qwen3_layers)),
            ("tiny-mage-vae", args.seed + 10, mage_vae)))


SETS = {
    "mage-flow": write_mage_flow,
}


FILES = {
    "mage-flow": ("tiny-mage-flow.safetensors", "tiny-qwen3.safetensors", "tiny-mage-vae.safetensors"),
}


RELEASED = {
    "mage-flow": [("diffusion_model_path", lambda ts: mage_flow_transformer(ts, 12, width=3072, text=2560)),
                  ("llm_path", released_qwen3_4b),
                  ("vae_path", lambda ts: mage_vae(ts, hidden=384, head=768, head_blocks=2, depth=21, noise=128))],
}
