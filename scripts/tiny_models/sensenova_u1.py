"""The tiny SenseNova U1.5 set.

  sensenova-u1  DIR/tiny-sensenova-u1.safetensors, a SenseNova U1.5 unified
       model in its stored naming ("language_model.model." with
       "embed_tokens", "layers.<i>" of both weight sets (the generation set
       with the "_mot_gen" suffix: "self_attn.q_proj" / "k_proj" / "v_proj" /
       "o_proj", the four split-head norms "q_norm" / "k_norm" / "q_norm_hw" /
       "k_norm_hw", two layer norms and "mlp"), "norm" and "norm_mot_gen";
       "fm_modules." with the patch embedder, the timestep and noise-scale
       embedders and the pixel head "fm_head.conv1" / "conv2"): width 128 in
       one head of 128 over one key/value head, MLP 256, --sensenova-u1-layers
       layers, vision width 32 in 16 x 16 patches merged 2 x 2, the full
       151936-token vocabulary of its tokenizer (built into the library).
       Tensors are F16.
"""
from .writer import write_sets
from .layers import conv, linear


def sensenova_u1_model(ts, layers, width=128, mlp=256, heads=1, kv_heads=1, head=128, vision=32, patch=16, merge=2,
                       vocab=151936, freq=256):
    lm = "language_model.model."
    ts.add(lm + "embed_tokens.weight", (vocab, width))
    for i in range(layers):
        p = lm + "layers.%d." % i
        for s in ("", "_mot_gen"):
            linear(ts, p + "self_attn.q_proj" + s, width, heads * head, False)
            linear(ts, p + "self_attn.k_proj" + s, width, kv_heads * head, False)
            linear(ts, p + "self_attn.v_proj" + s, width, kv_heads * head, False)
            linear(ts, p + "self_attn.o_proj" + s, heads * head, width, False)
            for n in ("q_norm", "k_norm", "q_norm_hw", "k_norm_hw"):
                ts.add(p + "self_attn." + n + s + ".weight", (head // 2,))
            ts.add(p + "input_layernorm" + s + ".weight", (width,))
            ts.add(p + "post_attention_layernorm" + s + ".weight", (width,))
            linear(ts, p + "mlp" + s + ".gate_proj", width, mlp, False)
            linear(ts, p + "mlp" + s + ".up_proj", width, mlp, False)
            linear(ts, p + "mlp" + s + ".down_proj", mlp, width, False)
    ts.add(lm + "norm.weight", (width,))
    ts.add(lm + "norm_mot_gen.weight", (width,))
    vis = "fm_modules.vision_model_mot_gen.embeddings."
    conv(ts, vis + "patch_embedding", 3, vision, patch)
    conv(ts, vis + "dense_embedding", vision, width, merge)
    for e in ("timestep_embedder", "noise_scale_embedder"):
        linear(ts, "fm_modules.%s.mlp.0" % e, freq, width)
        linear(ts, "fm_modules.%s.mlp.2" % e, width, width)
    conv(ts, "fm_modules.fm_head.conv1", width // 4, 1024, 3)
    conv(ts, "fm_modules.fm_head.conv2", 256, 192, 3)


def write_sensenova_u1(args):
    return write_sets(args, (
            ("tiny-sensenova-u1", args.seed + 48, lambda ts: sensenova_u1_model(ts, args.sensenova_u1_layers)),))


SETS = {
    "sensenova-u1": write_sensenova_u1,
}


FILES = {
    "sensenova-u1": ("tiny-sensenova-u1.safetensors",),
}


RELEASED = {
    "sensenova-u1": [("model_path", lambda ts: sensenova_u1_model(ts, 42, width=4096, mlp=12288, heads=32, kv_heads=8,
                                                                  vision=1024))],
}
