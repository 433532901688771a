"""The tiny LLaDA-Image set.

  llada_image  six files of a LLaDA-Image model:
       DIR/tiny-llada-image.safetensors, the transformer ("x_embedder",
       "cap_embedder.1", "semantic_embedder.1", "sigvq_embedder.1",
       "noise_refiner" / "context_refiner" / "sigvq_refiner" and "layers"
       blocks with split projections and no norm weights, "final_layer"):
       width 256 in two heads of 128, --llada-image-layers blocks, one block
       per refiner, 128 latent channels, caption width 2560, SigVQ width 48;
       DIR/tiny-llada-image-diffusers.safetensors, the same tensors under the
       diffusers names ("all_x_embedder.1-1", "all_final_layer.1-1");
       DIR/tiny-llada2.safetensors, a one-layer LLaDA2 text encoder (width
       32, the LLaDA2 heads: 16 query and 4 key/value heads of 128, fused
       query_key_value; the layer is the dense one, so no expert layer) with a
       156900-token vocabulary (the pad id is 156892);
       DIR/tiny-llada2-tokenizer.json, a BPE description of single characters
       (printable ASCII and the line feed), no merges;
       DIR/tiny-llada-connectors.safetensors, the query former (width 32 in
       two heads, 256 queries, MLP 64), the text projection (width 32 in two
       heads, one block, MLP 64, output 2560) and the SigVQ encoder (width 32
       in two heads, one block, MLP 64, codebook 16 x 16, code embedding 48);
       the connectors have fixed sizes in the library, so a program loading
       them registers these widths through the test-only network override
       ("llada_image_queryformer", "llada_image_text_projection",
       "llada_image_sigvq");
       DIR/tiny-flux2-vae.safetensors, the 32-channel KL autoencoder with
       its quantisation convolutions (--vae-channels base channels).
       Tensors are F16.
"""
from .writer import renamed, write_json, write_sets
from .layers import conv, linear, norm, routed_mlp
from .encoders import char_tokenizer
from .autoencoders import kl_autoencoder, released_flux2_vae


def llada_image_transformer(ts, layers, width=256, ffn=768, channels=128, caption=2560, semantic=48, refiners=1):
    linear(ts, "x_embedder", channels, width)
    linear(ts, "t_embedder.mlp.0", 256, min(width, 1024))
    linear(ts, "t_embedder.mlp.2", min(width, 1024), 256)
    linear(ts, "cap_embedder.1", caption, width)
    linear(ts, "semantic_embedder.1", semantic, width)
    linear(ts, "sigvq_embedder.1", semantic, width)
    for group, count, modulation in (("noise_refiner", refiners, True), ("context_refiner", refiners, False),
                                     ("sigvq_refiner", refiners, False), ("layers", layers, True)):
        for i in range(count):
            p = "%s.%d" % (group, i)
            for proj in ("to_q", "to_k", "to_v", "to_out.0"):
                linear(ts, p + ".attention." + proj, width, width, False)
            linear(ts, p + ".feed_forward.w1", width, ffn, False)
            linear(ts, p + ".feed_forward.w2", ffn, width, False)
            linear(ts, p + ".feed_forward.w3", width, ffn, False)
            if modulation:
                linear(ts, p + ".adaLN_modulation.0", min(width, 256), 4 * width)
    linear(ts, "final_layer.linear", width, channels)
    linear(ts, "final_layer.adaLN_modulation.1", min(width, 256), width)
    for name in ("cap_pad_token", "x_pad_token", "sigvq_pad_token"):
        ts.add(name, (width,))


def llada2_encoder(ts, width=32, ffn=48, vocab=156900, heads=16, kv_heads=4, head=128, layers=1, expert=16,
                   experts=8):
    """Layer 0 dense, the layers after it routed over `experts` experts `expert` wide."""
    ts.add("model.embed_tokens.weight", (vocab, width))
    for i in range(layers):
        b = "model.layers.%d" % i
        ts.add(b + ".input_layernorm.weight", (width,))
        linear(ts, b + ".self_attn.query_key_value", width, (heads + 2 * kv_heads) * head, False)
        ts.add(b + ".self_attn.q_norm.weight", (head,))
        ts.add(b + ".self_attn.k_norm.weight", (head,))
        linear(ts, b + ".self_attn.o_proj", heads * head, width, False)
        ts.add(b + ".post_attention_layernorm.weight", (width,))
        if i > 0:
            routed_mlp(ts, b + ".mlp", width, expert, experts, ("gate",))
            continue
        linear(ts, b + ".mlp.gate_proj", width, ffn, False)
        linear(ts, b + ".mlp.up_proj", width, ffn, False)
        linear(ts, b + ".mlp.down_proj", ffn, width, False)
    ts.add("model.norm.weight", (width,))


def llada_connectors(ts, width=32, mlp=64, queries=256, out=2560, grid=128, codebook=16, code=16, prior=48,
                     text_mlp=None, text_layers=1, vision=None, vision_mlp=None, vision_layers=1):
    """The query former, text projection and SigVQ encoder; the text projection and the SigVQ encoder
    take `width` and `mlp` unless given their own."""
    text_mlp = text_mlp or mlp
    vision, vision_mlp = vision or width, vision_mlp or mlp
    q = "queryformer."
    ts.add(q + "meta_queries", (queries, width))
    ts.add(q + "query_blocks.0.cross_attn.in_proj_weight", (3 * width, width))
    ts.add(q + "query_blocks.0.cross_attn.in_proj_bias", (3 * width,))
    linear(ts, q + "query_blocks.0.cross_attn.out_proj", width, width)
    linear(ts, q + "query_blocks.0.mlp.fc1", width, mlp)
    linear(ts, q + "query_blocks.0.mlp.fc2", mlp, width)
    t = "text_projection."
    for i in range(text_layers):
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            linear(ts, t + "layers.%d.self_attn.%s" % (i, proj), width, width)
        linear(ts, t + "layers.%d.mlp.fc1" % i, width, text_mlp)
        linear(ts, t + "layers.%d.mlp.fc2" % i, text_mlp, width)
    linear(ts, t + "projector", width, out)
    s = "sigvq."
    conv(ts, s + "visual.patch_embed.proj", 3, vision, 16)
    ts.add(s + "visual.embeddings.position_embedding.weight", (grid * grid, vision))
    for i in range(vision_layers):
        b = s + "visual.blocks.%d." % i
        norm(ts, b + "norm1", vision)
        norm(ts, b + "norm2", vision)
        linear(ts, b + "attn.qkv", vision, 3 * vision)
        linear(ts, b + "attn.proj", vision, vision)
        linear(ts, b + "mlp.fc1", vision, vision_mlp)
        linear(ts, b + "mlp.fc2", vision_mlp, vision)
    conv(ts, s + "vqmodel.quant_conv", vision, code, 1)
    ts.add(s + "vqmodel.quantize.embedding.weight", (codebook, code))
    ts.add(s + "prior_token_embedding.weight", (codebook, prior))
    linear(ts, s + "prior_projector.net.0.proj", prior, prior)
    linear(ts, s + "prior_projector.net.2", prior, prior)


def llada_image_diffusers_name(name):
    """The diffusers files' name of a transformer tensor."""
    for stored, released in (("x_embedder.", "all_x_embedder.1-1."), ("final_layer.", "all_final_layer.1-1.")):
        if name.startswith(stored):
            return released + name[len(stored):]
    return name


def write_llada_image(args):
    files = write_sets(args, (
            ("tiny-llada-image", args.seed + 9, lambda ts: llada_image_transformer(ts, args.llada_image_layers)),
            ("tiny-llada2", args.seed + 10, llada2_encoder),
            ("tiny-llada-connectors", args.seed + 11, llada_connectors),
            ("tiny-flux2-vae", args.seed + 12, lambda ts: kl_autoencoder(ts, args.vae_channels, z=32))),
        (("tiny-llada-image", "tiny-llada-image-diffusers", renamed(llada_image_diffusers_name)),))
    return files + "\n" + write_json(args, "tiny-llada2-tokenizer.json", char_tokenizer())


SETS = {
    "llada_image": write_llada_image,
}


FILES = {
    "llada_image": ("tiny-llada-image.safetensors", "tiny-llada-image-diffusers.safetensors",
                    "tiny-llada2.safetensors", "tiny-llada-connectors.safetensors", "tiny-flux2-vae.safetensors",
                    "tiny-llada2-tokenizer.json"),
}


# The transformer at the defaults its runner detects, LLaDA2.0-mini with 256 experts of 512 in 19 routed
# layers, the connectors at their fixed widths.
RELEASED = {"llada-image": [
    ("diffusion_model_path", lambda ts: llada_image_transformer(ts, 30, width=3840, ffn=10240, caption=2560,
                                                                semantic=4096, refiners=2)),
    ("llm_path", lambda ts: llada2_encoder(ts, width=2048, ffn=5120, vocab=157184, layers=20, expert=512,
                                           experts=256)),
    ("embeddings_connectors_path", lambda ts: llada_connectors(ts, width=2048, mlp=8192, codebook=16384, code=2048,
                                                               prior=4096, text_mlp=8960, text_layers=6,
                                                               vision=1536, vision_mlp=6144, vision_layers=40)),
    ("vae_path", released_flux2_vae), ("tokenizer", char_tokenizer)]}
