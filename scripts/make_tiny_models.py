#!/usr/bin/env python3
"""Writes tiny random-weight model files for tests, benchmarks and demos.

This is the one script of the repository that makes such files: add new model
families here (one writer function per family, registered in FAMILIES).
Files are deterministic: the same family, options and seed give the same bytes.
Needs only numpy.

  make_tiny_models.py --out DIR [--seed N] [family options] FAMILY...

Families:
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
  sd3  DIR/tiny-sd3.safetensors: a single-file SD3 checkpoint: the joint
       transformer under "model.diffusion_model." (--mmdit-depth blocks and
       heads, 24 as in the SD3 shapes; --mmdit-width wide, 96: 4 features a
       head; patch 2, 16 latent channels, a 16 x 16 positional grid,
       4096-wide text and 2048-wide pooled inputs), CLIP-L alone under
       "text_encoders.clip_l.transformer.text_model." (as sd1) and the
       16-channel KL autoencoder without its quantisation convolutions under
       "first_stage_model." (--vae-channels). Tensors are F16.
  pixart  DIR/tiny-pixart.safetensors: a single-file PixArt checkpoint: the
       transformer under "model.diffusion_model." in its stored naming (width
       64 in 16 heads, --pixart-depth blocks, patch 2, 4 latent channels in and
       8 out, MLP 128, the caption projected to 64), a T5 encoder under
       "text_encoders.t5xxl.transformer." (width 32, one head of 64, gated
       feed-forward 64 wide, --pixart-t5-blocks blocks, none at 0, the full
       32128-token vocabulary of the T5 tokenizer) and the KL autoencoder under
       "first_stage_model." (--vae-channels base channels). Tensors are F16.
       With the encoder, DIR/tiny-t5-tokenizer.json as in flux (its ids are
       rows of the same table).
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

  z-image  four files of a Z-Image model, as such models are shipped:
       DIR/tiny-z-image.safetensors, the transformer in its stored naming
       ("all_x_embedder.2-1", "all_final_layer.2-1", separate to_q / to_k /
       to_v projections with norm_q / norm_k and to_out.0): width 256 (the
       timestep embedding's) in two heads of 128 (the rotary table covers 128
       features a head), feed-forward 768, --z-image-layers main blocks, 2
       noise and 2 context refiner blocks,
       16 latent channels, a 32-wide caption;
       DIR/tiny-qwen3.safetensors, a Qwen3 text encoder ("model.layers..."):
       width 32 with the Qwen3 heads (32 query and 8 key/value heads of 128),
       feed-forward 64, --qwen3-layers layers and the full 151936-token
       vocabulary of the Qwen2 tokenizer;
       DIR/tiny-flux-vae.safetensors, the 16-channel KL autoencoder without
       its quantisation convolutions ("encoder.", "decoder.",
       --vae-channels base channels);
       DIR/tiny-z-image-control.safetensors, a control-net file for that
       transformer: "control_all_x_embedder.2-1" (33 channels in patches of
       2), 2 "control_noise_refiner." and --z-image-control-layers
       "control_layers." blocks, the first of each with "before_proj".
       Tensors are F16.
  z-image-control  DIR/tiny-z-image-control.safetensors alone, as in
       z-image, with --z-image-control-refiners refiner blocks (0 and 1 make
       files the transformer refuses, as --z-image-control-layers 0 does);
       with --z-image-control-no-embedder without the embedder, so that
       nothing in it is a control branch.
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
  krea2  three files of a Krea2 model, as such models are shipped:
       DIR/tiny-krea2.safetensors, the transformer in its stored naming
       ("first", "tmlp", "txtfusion", "txtmlp", "tproj", "blocks.<i>",
       "last"): width 128 in 4 query heads of 32 over 2 key/value heads,
       SwiGLU 256, the 256-wide time embedding, --krea2-layers blocks, 16
       latent channels in patches of 2, a text-fusion stage over the 12
       hidden layers of a 32-wide LLM in 2 heads of 16;
       DIR/tiny-qwen3-36.safetensors, the Qwen3 text encoder of z-image with
       the 36 layers whose hidden states the model reads;
       DIR/tiny-wan-vae.safetensors, a Wan 2.1 autoencoder ("encoder.",
       "decoder.", "conv1", "conv2"; 3-D convolutions) at base width 8 with
       one residual block a stage, whose width the loader takes only from a
       test's network override. Tensors are F16.
  krea2-diffusers  DIR/tiny-krea2-diffusers.safetensors: the transformer
       of krea2 (same values) under the diffusers-style names ("img_in",
       "time_embed.linear_1", "text_fusion", "transformer_blocks.<i>",
       "attn.to_q", "ff.gate", "final_layer", ...).
  flux  four files of a Flux model, as such models are shipped:
       DIR/tiny-flux.safetensors, the transformer in its stored naming
       ("img_in", "time_in", "guidance_in", "vector_in", "txt_in",
       "double_blocks.<i>.img_attn.qkv", "single_blocks.<i>.linear1",
       "final_layer"): width 128 in one head of 128 (the rotary table covers
       128 features a head), MLP 512, --flux-double-blocks double-stream and
       --flux-single-blocks single-stream blocks, patch 2 over 16 latent
       channels, a 32-wide text input and a 768-wide pooled input;
       DIR/tiny-t5.safetensors, a T5 encoder ("shared.", "encoder.block...")
       as in pixart but with the vocabulary of the tokenizer below;
       DIR/tiny-t5-tokenizer.json, a unigram tokenizer description of a few
       words ("a", "lighthouse", "at", "dusk", "bowl", "of", "ripe",
       "cherries"; any other text is <unk>), which tests hand to the
       conditioner in place of the built-in T5 tokenizer;
       DIR/tiny-flux-vae.safetensors as in z-image. Tensors are F16.
  t5-released  T5 encoders for the models that run with the build's own
       T5 tokenizer description (its ids reach 32099):
       DIR/tiny-t5-released.safetensors, the T5 encoder of flux over the full
       32128-row table, and DIR/tiny-t5-released-4096.safetensors, one at the
       4096 width SD3's conditioner takes (inner 128 in two heads, gated
       feed-forward 24, one block) over the same table. Tensors are F16.
  chroma, chroma-radiance  DIR/tiny-chroma.safetensors,
       DIR/tiny-chroma-radiance.safetensors: the transformer of flux as the
       pruned models store it: no time, guidance or pooled-text embedders and
       no per-block modulations, but the modulation approximator
       "distilled_guidance_layer." (64 inputs, 32 wide inside: tests set that
       width, which the released models fix at 5120); the pixel-space one
       with a 16 x 16 patch convolution "img_in_patch" over 3 channels and
       the pixel head ("nerf_image_embedder", four "nerf_blocks" of width 64,
       "nerf_final_layer_conv") in place of "img_in" and "final_layer". They
       use the T5 files of flux. Tensors are F16.
  ovis  DIR/tiny-ovis.safetensors: the transformer of flux as Ovis Image
       stores it: an RMS norm "txt_norm" on the 32-wide text input, gated
       feed-forward layers ("img_mlp.gate_proj / up_proj / down_proj", a
       fused gate in the single blocks' "linear1"), no guidance or pooled-text
       embedder; and DIR/tiny-qwen3.safetensors as in z-image. Tensors are F16.
  longcat  DIR/tiny-longcat.safetensors: the transformer of flux with a
       3584-wide text input, no guidance or pooled-text embedder
       (--flux-double-blocks, --flux-single-blocks); DIR/tiny-longcat-
       qwen25vl.gguf, a Qwen2.5-VL text model of width 3584 (the width the
       version is recognised by) with its 28 query and 4 key/value heads of
       128: the 151646-row embedding table (up to the chat markers) in q2_K
       (random scale and quant bytes, d and dmin 2^-9) and one layer with a
       32-wide feed-forward, its matrices in q4_0 (random nibbles, every
       block's scale 2^-7), its vectors F16. Seeds --seed + 95 and 96.
  flux2-klein  DIR/tiny-flux2-klein.safetensors: a Flux.2 klein transformer
       in its stored naming (shared modulations "double_stream_modulation_img
       / _txt", "single_stream_modulation", no biases, gated feed-forward 384
       wide): width 128 in one head, --flux-double-blocks and
       --flux-single-blocks blocks, patch 1 over 128 latent channels, a
       96-wide text input (the three stacked hidden layers of the 32-wide
       encoder);
       DIR/tiny-qwen3.safetensors as in z-image; DIR/tiny-flux2-vae.safetensors,
       the KL autoencoder with 32 latent channels and its quantisation
       convolutions (--vae-channels). Tensors are F16.
  flux2  DIR/tiny-flux2.safetensors: the transformer of flux2-klein with
       48 single-stream blocks (the released Flux.2 is told from klein by
       them); DIR/tiny-mistral.safetensors, a Mistral text encoder as the
       Qwen3 one of z-image without the query and key norms, with the full
       131072-token vocabulary of its tokenizer; DIR/tiny-flux2-vae.safetensors
       as in flux2-klein. Tensors are F16.
  sefi  DIR/tiny-sefi.safetensors: the transformer of flux2-klein over 144
       latent channels with the two timestep embedders "dual_time_embed.
       semantic_embedder / texture_embedder" (each 64 wide) in place of
       "time_in"; DIR/tiny-qwen3.safetensors and DIR/tiny-flux2-vae.safetensors
       as in flux2-klein. Tensors are F16.
  flux3  three files of a Flux.3 Image Klein model:
       DIR/tiny-flux3.safetensors, the transformer in its stored naming
       ("txt_in", "time_in", "emb_in.image / image_cond",
       "early_stream_modulations.<s>", "single_stream_modulations.<s>",
       "content_mode_blocks.image.<i>", "content_mode_blocks.image_cond.<i>",
       "txt_mode_blocks.<i>", "single_blocks.<i>" with "q_proj", "k_proj",
       "v_proj", "attn_out", "mlp_in", "mlp_out", "norm", and
       "final_layer.image"; no biases): width 256 in 2 heads of 128, SwiGLU
       384, --flux3-blocks blocks per stream and as many single blocks, 128
       latent channels, a 256-wide text input (the 8 stacked hidden layers of
       the 32-wide encoder below); DIR/tiny-qwen3-36.safetensors as in krea2;
       DIR/tiny-flux2-vae.safetensors as in flux2-klein. Tensors are F16.
  flux3-diffusers  DIR/tiny-flux3-diffusers.safetensors: the transformer of
       flux3 (same values) under the diffusers names ("mode_blocks.<s>.<i>",
       "single_transformer_blocks.<i>", "attn.to_q / to_k / to_v / to_out.0",
       "ff.linear_in / linear_out").
  flux-diffusers  DIR/tiny-flux-diffusers.safetensors: the transformer of
       flux (same values) under the diffusers names ("x_embedder",
       "transformer_blocks.<i>.attn.to_q / to_k / to_v / add_q_proj ...",
       "single_transformer_blocks.<i>.attn.to_q ... proj_mlp", "norm_out",
       "proj_out"), the fused projections split into their parts.
  pulid  two files of PuLID for the transformer of flux:
       DIR/tiny-pulid.safetensors, the identity cross-attention blocks
       "pulid_ca.<k>" ("norm1" over the 2048-wide id tokens, "norm2" over the
       128-wide image tokens, "to_q", "to_kv", "to_out" without biases, 16
       heads of 128), one after every second double-stream block and every
       fourth single-stream block of --flux-double-blocks and
       --flux-single-blocks; DIR/tiny-pulid-id.gguf, an identity embedding:
       the F16 tensor "pulid_id" of 4 id tokens 2048 wide, values uniform in
       +-1 (seed --seed + 40 for both).
  flux3-flow-map  DIR/tiny-flux3-flow-map.safetensors: the transformer of
       flux3 as a flow-map model, with the target-timestep embedder
       "ref_time_in" (in_layer 256 to the width, out_layer; no biases), its
       values drawn with --seed + 23.
  flux-fill, flux-control, flex2  DIR/tiny-flux-fill.safetensors,
       DIR/tiny-flux-control.safetensors, DIR/tiny-flex2.safetensors: the
       transformer of flux for the variants that join conditions to the
       latent's channels before the patch embedding: 80 more (the masked
       latent and the 8 x 8-packed mask), 16 more (the control latent), 33
       more (the masked latent, the mask and the control latent). They use
       the other files of flux. Tensors are F16.
  qwen-image  three files of a Qwen Image model:
       DIR/tiny-qwen-image.safetensors, the transformer in its stored naming
       ("img_in", "txt_in", "txt_norm", "transformer_blocks.<i>" with the
       image and text streams' "attn.", "img_mod.1" / "txt_mod.1" and
       "img_mlp.net." / "txt_mlp.net.", "norm_out.linear", "proj_out"):
       width 128 in four heads of 32 (the widths the tests give through the
       network override), 16 latent channels in patches of 2, a 32-wide
       text condition, --qwen-image-layers blocks;
       DIR/tiny-qwen25vl.safetensors, a Qwen2.5-VL text model
       ("model.layers..."): width 32 with the Qwen2.5-VL heads (28 query and
       4 key/value heads of 128, biased projections), feed-forward 64,
       --qwen3-layers layers, the 151936-token vocabulary;
       DIR/tiny-wan-vae.safetensors, a Wan autoencoder (causal 3-D
       convolutions, "encoder.", "decoder.", "conv1", "conv2") of base width
       --wan-vae-dim (multipliers 1, 2, 4, 4), 3 image and 16 latent
       channels. Tensors are F16; seeds --seed + 20 to 22.
  qwen-image-layered  the same for Qwen Image Layered:
       DIR/tiny-qwen-image-layered.safetensors (with
       "time_text_embed.addition_t_embedding"), DIR/tiny-qwen25vl.safetensors
       and DIR/tiny-wan-vae-rgba.safetensors (4 image channels).
  qwen-image-2-1  three files of a Qwen Image 2.1 model:
       DIR/tiny-qwen-image-2-1.safetensors, the transformer without biases
       ("txt_in.text_norm" / "in_layer" / "out_layer", the shared
       "modulation.1", blocks with "attn." and the gated "img_mlp.gate_up" /
       "img_mlp.out"): width 256 in two heads of 128, feed-forward 512, 64
       latent channels, a 32-wide text condition, --qwen-image-layers blocks;
       DIR/tiny-qwen3.safetensors as in z-image; DIR/tiny-wan-vae-2-1.safetensors,
       the 2.1 Wan autoencoder (stages nested as "downsamples.<i>.downsamples.<j>"
       and "upsamples.<i>.upsamples.<j>", multipliers 1, 2, 4, 8, 8) of base
       width --wan-vae-dim, 4 image and 64 latent channels. Tensors are F16.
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
  lens  four files of a Lens model:
       DIR/tiny-lens.safetensors, the transformer ("img_in", "txt_norm.<k>",
       "txt_in", "transformer_blocks.<i>" with fused img_qkv / txt_qkv
       projections and gated w1 / w2 / w3 feed-forwards, "norm_out",
       "proj_out"): width 128 in two heads of 64, --lens-layers blocks, 128
       latent channels in and out, four stacked 32-wide text layers (a text
       layer of the real model is 2880 wide: the file loads only where that
       width is replaced for tests);
       DIR/tiny-gpt-oss.safetensors, a GPT-OSS-shaped text encoder
       ("model.layers..." with attention sinks and 32 routed experts): width
       32 with the GPT-OSS heads (64 query and 8 key/value heads of 64), expert
       width 16, 24 layers (the conditioner reads layers 6, 12, 18 and 24)
       and the full 201088-token vocabulary;
       DIR/tiny-gpt-oss-tokenizer.json, a byte-level BPE description of the
       256 byte symbols, no merges, and the chat template's special tokens;
       DIR/tiny-flux2-vae.safetensors, the 32-channel KL autoencoder with
       its quantisation convolutions (--vae-channels base channels).
       Tensors are F16.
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
  hidream-o1  DIR/tiny-hidream-o1.safetensors, one pixel-space HiDream O1 file
       under "model.": the Qwen3-VL-type language model ("language_model.embed_tokens",
       "language_model.layers.<i>" with q_proj / k_proj / v_proj / o_proj
       without biases, q_norm / k_norm, gated mlp, "language_model.norm"):
       width 64 in one query and one key/value head of 128, feed-forward
       128, --hidream-o1-layers layers, the full 151936-token vocabulary;
       "t_embedder1.mlp.0" / "mlp.2", "x_embedder.proj1" (no bias) /
       "proj2" (32 x 32 RGB patches through a 16-wide bottleneck),
       "final_layer2.linear"; and the vision tower under "visual."
       (3-D patch embedding of 16 x 16 x 2, one block of width 16 in two
       heads, feed-forward 24, 16 position embeddings, a 2 x 2 merger out
       to 64). The widths are fixed in the library: a program loading this
       set registers them through the test-only network override
  minit2i  three files of a MiniT2I model:
       DIR/tiny-minit2i.safetensors, the pixel-space transformer under
       "model.net." ("img_embedder.proj1" / ".proj2", "txt_embedder",
       "t_embedder.mlp.0" / ".2", "pooled_embedder", "txt_preamble_blocks.<k>",
       "double_blocks.<i>", "final_layer", "mask_token"): width 64 for image
       and text in one head of 64, feed-forward 176, 16 x 16 pixel patches
       through a 16-channel bottleneck, one text block and
       --minit2i-double-blocks joint blocks, text states of 32;
       DIR/tiny-t5.safetensors and DIR/tiny-t5-tokenizer.json as in flux.
       Tensors are F16.

       ("hidream_o1", "hidream_o1_vision"). Tensors are F16.
  yolov8  DIR/tiny-yolov8.safetensors: a YOLOv8 object detector in the
       stored naming of such files ("model.<layer>...", the head under
       "model.22."): widths 8 to 32 (backbone 8, 16, 16, 16, 16, 32, 32, 32,
       32, SPPF 32; neck 16, 16, 16, 16, 32, 32), one bottleneck per C2f layer
       but two in layer 4, a 16-wide box branch with --yolov8-reg-max distance
       bins a side and an 8-wide class branch of --yolov8-classes classes;
       the metadata entry "yolov8.names" names them ("face", "hand", then
       "class<k>"). Tensors are F16.
  yolov8-square  DIR/tiny-yolov8-square.safetensors: the yolov8 layout with
       set (not drawn) weights that find bright squares: every convolution
       on the way to the stride-32 head carries the mean brightness of each
       aligned 32 x 32 block in its first channel (the stride-2 layers
       average 2 x 2 pixels, the rest pass the channel on), and the head's
       class "square" scores a block by its mean brightness, about 0.99
       for a white block, 0.88 at 0.75, 0.04 at 0.5 and 0.01 for black, so
       a white square on a black image covering one such block of the
       detector input is found alone.
       Every box is that block: the distance bins put half a block on each
       side. The stride-8 and stride-16 heads score about 2e-9. Tensors are
       F16.

  ideogram4  four files of an Ideogram 4 model:
       DIR/tiny-ideogram4.safetensors, the transformer in its stored naming
       ("input_proj", "llm_cond_norm", "llm_cond_proj", "t_embedding.mlp_in" /
       "mlp_out", "adaln_proj", "embed_image_indicator", "layers.<i>" with
       "attention.qkv", "norm_q", "norm_k", "o", "feed_forward.w1" / "w2" /
       "w3", four norms and "adaln_modulation", "final_layer"): width 256 in
       two heads of 128, SwiGLU width 512, modulation width 64, 128 latent
       channels, text tokens of 13 stacked hidden states of the text encoder
       (416 values), --ideogram4-layers layers. The widths are fixed in the
       library: a test builds it through the test-only network override
       (emb_dim 256, num_heads 2, intermediate_size 512, adaln_dim 64,
       llm_cond_dim 416);
       DIR/tiny-ideogram4-uncond.safetensors, a second transformer of the
       same tree (other values), the unconditional model;
       DIR/tiny-qwen3-vl.safetensors, the text encoder of z-image with 36
       layers (the hidden states of layers 1, 4, ..., 34 and 36 are read);
       DIR/tiny-flux2-vae.safetensors, the 32-channel KL autoencoder with its
       quantisation convolutions (--vae-channels base channels).
       Tensors are F16.

  iris  two files of an Iris-3B model:
       DIR/tiny-iris.safetensors, the pixel-space transformer in its stored
       naming ("s_embedder.proj", "t_embedder.mlp.0" / ".2", "y_embedder."
       with two "layer_blocks.<k>", "layer_pool", "refiner.proj", two
       "refiner.blocks.<k>" and "refiner.norm", "y_pos_embedding",
       "modulation_cores.adaln_img" / "adaln_txt", "blocks.<i>",
       "pixel_embedder.proj", "pixel_blocks.<i>", "final_layer"): trunk width
       128 in two heads of 64 over one key/value head, feed-forward 192,
       16 x 16 pixel patches, --iris-depth trunk blocks of which the first
       is two-stream, one pixel block on pixel tokens of 4 compressed to 64
       in one head; text tokens of 12 stacked 32-wide layers of the encoder
       below in 300 slots (a text layer of the real model is 2560 wide: the
       file loads only where that width is replaced for tests);
       DIR/tiny-qwen3-vl.safetensors as in ideogram4. Tensors are F16.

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

  lingbot-video  three files of a LingBot Video model:
       DIR/tiny-lingbot-video.safetensors, the transformer ("patch_embedder",
       "time_embedder", "time_modulation.1", "text_embedder", "blocks.<i>"
       with their "scale_shift_table", "norm_out_modulation.1", "proj_out"):
       width 256 in two heads of 128, two dense blocks with SwiGLU 256, 16
       latent channels in patches of 1 x 2 x 2, 32-wide text states;
       DIR/tiny-qwen3-36.safetensors and DIR/tiny-wan-vae.safetensors as in
       krea2. Tensors are F16.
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
  wan  the files of the Wan 2.1 and 2.2 video models:
       DIR/tiny-wan.safetensors, the text-to-video transformer (width 128 in
       one head of 128, feed-forward 256, --wan-layers blocks, 16 latent
       channels in patches of 1 x 2 x 2, 32-wide text states);
       DIR/tiny-wan-i2v.safetensors, the 2.1 image-to-video transformer of
       the same widths with 36 input channels (noise, mask and image latent)
       and the 1280-wide image-token projection "img_emb";
       DIR/tiny-wan-2-2-i2v.safetensors, the 2.2 image-to-video transformer:
       36 input channels, no "img_emb"; DIR/tiny-wan-ti2v.safetensors, the
       2.2 text-and-image-to-video transformer on 48 latent channels: widths
       that load only where a test registers them, and versions (2.2 image,
       2.2 text-and-image) that only a test's registration gives these files;
       DIR/tiny-wan-vace.safetensors, the text-to-video transformer with as
       many control blocks ("vace_blocks.<i>", "vace_patch_embedding" over
       a 96-channel control latent); DIR/tiny-wan-s2v.safetensors, the
       speech-driven transformer ("trainable_cond_mask",
       "casual_audio_encoder" over 64-wide speech features, 12 injectors
       "audio_injector"); DIR/tiny-wav2vec2.safetensors, a speech encoder of
       the large layout 64 wide (4 heads, 24 layers, 32 feature channels):
       widths that load only where a test registers them;
       DIR/tiny-umt5.safetensors, a one-block T5 encoder 32 wide over the
       words of DIR/tiny-umt5-tokenizer.json (a unigram description);
       DIR/tiny-wan-vae.safetensors as in qwen-image;
       DIR/tiny-wan-2-2-vae.safetensors, the 2.2 autoencoder (stages nested
       as in qwen-image-2-1, multipliers 1, 2, 4, 4) of base width
       --wan-vae-dim on 2 x 2 pixel patches (12 channels) and 48 latent
       channels. Tensors are F16.
  wan-high-noise  DIR/tiny-wan-high-noise.safetensors, the high-noise expert
       of a two-expert text-to-video model: tiny-wan's layout with weights of
       its own (seed --seed + 59). Tensors are F16.

  pid  the files of a PiD model: DIR/tiny-pid.safetensors, the pixel-space
       transformer under the root "net." ("s_embedder", "t_embedder",
       "y_embedder", "y_pos_embedding", "patch_blocks.<i>",
       "pixel_blocks.<i>", "final_layer", "lq_proj"): width 64 in four heads
       of 16, feed-forward 96, 16 x 16 pixel patches, --pid-depth patch
       blocks each gated by the reference latent, one pixel block on pixel
       tokens of 4 compressed to 32 in two heads, 300 text rows of 32-wide
       encoder states, a 16-channel reference latent through a 16-wide stack
       of four residual blocks: widths that load only where a test registers
       them; DIR/tiny-gemma2.safetensors, a Gemma 2-shaped text encoder of
       --gemma2-layers layers 32 wide (eight heads of 256 over four key/value
       heads, the 256000-row id table); DIR/tiny-gemma2-tokenizer.json, a
       BPE description of single characters with the model's instruction as
       one added token; DIR/tiny-flux-vae.safetensors as in z-image.
       Tensors are F16.

  anima  the files of an Anima model: DIR/tiny-anima.safetensors, the
       transformer under the root "net." (width 64 in two heads of 32,
       --anima-layers blocks, modulation rank 256, 16 latent channels in
       patches of 2) with its language-model adapter (one block, 32 wide in
       two heads of 16, over 32-wide language-model states, the 32128-row
       T5 id table): widths that load only where a test registers them;
       DIR/tiny-anima-unrooted.safetensors, the same tensors without the
       root; DIR/tiny-qwen3.safetensors as in z-image; DIR/tiny-wan-vae.safetensors
       as in qwen-image; DIR/tiny-t5-tokenizer.json as in flux with "red" and
       "apple" (ids 12 and 13) after its words. Tensors are F16.
  fibo2  four files of a Fibo 2.0 model:
       DIR/tiny-fibo2.safetensors, the transformer (width 128 in two heads
       of 64, --fibo2-layers main blocks of which block 1 cross-attends to
       the text, one noise refiner block, two perceiver layers of 128 learned
       queries, feed-forward 192, 128 latent channels, text bundles of 96:
       three layers of the encoder below) with separate to_q / to_k / to_v /
       to_out.0 projections and norm_q / norm_k;
       DIR/tiny-fibo2-reference.safetensors, the same tensors under the
       naming of the released files (the self-attention's q_norm / k_norm and
       "attention.out", "to_out" without ".0" in the perceiver's and the
       cross-attentions' output projections);
       DIR/tiny-qwen3-vl.safetensors, a Qwen3-VL language model without
       vision tower ("model.layers..."): width 32 with the Qwen3 heads,
       feed-forward 64, the 36 layers whose states the conditioner reads and
       the full 151936-token vocabulary (the conditioner takes this size only
       where a test registers it);
       DIR/tiny-flux2-vae.safetensors, the 32-channel KL autoencoder with its
       quantisation convolutions ("encoder.", "decoder.", "quant_conv",
       "post_quant_conv", --vae-channels base channels), whose latents are
       packed 2 x 2 into 128 channels. Tensors are F16.

  moss-image  five files of a MOSS-Image model:
       DIR/tiny-moss-image.safetensors, the transformer ("video_embedder",
       "text_embedder.proj" and "text_embedder.blocks.0" / ".1" with norm1 /
       norm2, q_norm / k_norm, "qkv", "proj", "ffn_up" / "ffn_gate" /
       "ffn_down", "time_embedding.0" / ".2", "shared_block_modulation",
       "video_head_modulation", "layers.<i>" with norm1 / norm2, q_norm /
       k_norm and "proj.qkv" / "proj.o" / "proj.ffn_up_gate" /
       "proj.ffn_down", "final_norm_video", "final_linear_video"): width 128
       in heads of 32, feed-forward 256, --moss-image-layers joint blocks, 128
       latent channels, a 32-wide text, 256 timestep features;
       DIR/tiny-moss-image-diffusers.safetensors, the same values with each
       joint block's "proj.qkv" stored as "proj.q" / "proj.k" / "proj.v";
       DIR/tiny-qwen3-5.safetensors, a Qwen3.5-shaped language model
       ("model.layers..."): width 32, layer 0 a gated delta-net
       ("linear_attn.": one key head and two value heads of 32, a 4-tap
       convolution, "A_log", "dt_bias"), layer 1 attention with its output
       gate (two query heads of 256 over one key/value head, q/k norms),
       feed-forward 48, the 248320-token vocabulary;
       DIR/tiny-flux2-vae.safetensors as in lens;
       DIR/tiny-qwen3-5-tokenizer.json, a byte-level BPE description of the
       256 byte symbols, no merges, with the chat markers "<|endoftext|>",
       "<|im_start|>", "<|im_end|>" (ids 248044 to 248046), "<think>" and
       "</think>" (248068, 248069). Tensors are F16; seeds --seed + 40 to 42.

  ernie-image  three files of an Ernie Image model:
       DIR/tiny-ernie-image.safetensors, the transformer ("x_embedder.proj",
       "text_proj", "time_embedding", "adaLN_modulation.1", "layers.<i>" with
       "adaLN_sa_ln", "self_attention" (to_q / to_k / to_v / to_out.0,
       norm_q / norm_k), "adaLN_mlp_ln" and the gated "mlp", "final_norm",
       "final_linear"): width 128 in one head of 128, feed-forward 256,
       --ernie-image-layers blocks, 128 latent channels in patches of 1, a
       32-wide context;
       DIR/tiny-ministral.safetensors, a Ministral-shaped language model
       ("model.layers..."): width 32 with the Ministral heads (32 query and 8
       key/value heads of 128, no query/key norms), feed-forward 64, the 26
       layers the conditioner reads (the state after layer 25) and the
       131072-token vocabulary of the built-in Mistral tokenizer;
       DIR/tiny-flux2-vae.safetensors, the 32-channel KL autoencoder with its
       quantisation convolutions (--vae-channels base channels).
       Tensors are F16.
  boogu-image  three files of a Boogu Image model:
       DIR/tiny-boogu-image.safetensors, the transformer in its stored naming
       ("x_embedder", "ref_image_patch_embedder", "image_index_embedding",
       "time_caption_embed", one "noise_refiner", "ref_image_refiner" and
       "context_refiner" block, one "double_stream_layers" block,
       --boogu-image-layers "single_stream_layers" blocks, "norm_out"): width
       96 in two heads of 48 (three rotary axes of 16) over one key/value head,
       feed-forward 512, 16 latent channels in patches of 2, a 32-wide
       caption;
       DIR/tiny-qwen3.safetensors, the Qwen3 language model of z-image
       (--qwen3-layers layers, no vision tower);
       DIR/tiny-flux-vae.safetensors, the 16-channel KL autoencoder of
       z-image. Tensors are F16.
  ming-image  five files of a Ming-Image model, and the two network files
       again in the naming the converter reads:
       DIR/tiny-ming-image.safetensors, the transformer in its stored naming
       (the Z-Image joint blocks with separate "attention.to_q" / "to_k" /
       "to_v" / "to_out.0" and "q_norm" / "k_norm", "x_embedder",
       "t_embedder.mlp.0" / ".2" with inner width 1024, "cap_embedder.0" /
       ".1", "final_layer.", no pad tokens): width 256 in two heads of 128,
       feed-forward 768, 16 latent channels in patches of 2, a 32-wide query
       condition, one block per refiner and --ming-image-layers main blocks;
       DIR/tiny-ling.safetensors, the text encoder in its stored naming
       ("backbone." with the fused "self_attn.query_key_value", q/k norms, a
       dense layer 0 and routed layers 1 to 11 with "mlp.gate", the image
       router "mlp.image_gate", 8 experts of width 16 and a shared expert;
       "connector." a 2-layer Qwen2 model without token embedding;
       "proj_in", "proj_out", "proj_directvlm.0" / ".1",
       "query_tokens_dict.16x16"): backbone and connector width 32 in two
       heads of 128 over one key/value head, feed-forward 48, 8 learned
       queries, a 32-wide query condition and a 256-wide direct condition,
       the full 157184-token vocabulary (these widths load only where a test
       registers them through the network override "ming_image_text");
       DIR/tiny-ming-image-original.safetensors and
       DIR/tiny-ling-original.safetensors, the same values under the names
       the converter maps ("all_x_embedder.2-1", "all_final_layer.2-1",
       "attention.norm_q" / "norm_k"; "thinker.", "attention.query_key_value",
       "attention.dense", "mlp.gate.proj", "query_tokens");
       DIR/tiny-wan-vae-rgba.safetensors as in qwen-image-layered (4 image
       channels); DIR/tiny-ling-tokenizer.json, a byte-level BPE description
       of the 256 byte symbols, no merges, with the chat template's markers
       "<role>", "</role>", "<|role_end|>" (ids 156900 to 156902) and
       "<|endoftext|>" (156895) in the vocabulary. Tensors are F16; seeds
       --seed + 30 to 32.
  esrgan  DIR/tiny-esrgan.safetensors: an ESRGAN-type image upscaler in the
       current naming ("conv_first", "body.<i>.rdb<r>.conv<j>", "conv_body",
       "conv_up1" / "conv_up2", "conv_hr", "conv_last"): 64 features, growth
       32, --esrgan-blocks blocks, enlarging --esrgan-scale times (1, 2 or 4).
  mosr  DIR/tiny-mosr.safetensors: a MoSR image upscaler ("gblocks.<i>",
       "shortcut.", "upsampler.0"): width 16, gate width 24, a 7 x 7 depthwise
       convolution over 16 channels, --mosr-blocks gated blocks, enlarging
       --mosr-scale times. Tensors are F16.
  h3-latent-upscaler  DIR/tiny-h3-latent-upscaler.safetensors: a ZoduRuv-U3
       latent upscaler for 24-channel latents ("conv_in", "embed.0" / ".2",
       "in_blocks.<i>", "out_blocks.<i>", "norm_out", "conv_out"): 32 working
       channels, a 16-wide scale embedding, input chain residual block 0 and
       temporal block 1 (a 3-frame depthwise filter), output chain residual
       block 0. Tensors are F16.
Weights: uniform in +-1/sqrt(fan-in) for matrices and kernels, normalisation
weights 1 +- 0.1, other vectors +- 0.1; drawn from numpy's PCG64 generator
seeded with --seed, tensor by tensor in the order they are written."""
import argparse
import json
import os
import re
import struct
import sys
import textwrap

import numpy as np


# ---- writing ---------------------------------------------------------------------------------

class TensorSet:
    """Named tensors in write order, with their values drawn as they are added."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.tensors = []

    def add(self, name, shape):
        shape = tuple(int(s) for s in shape)
        if len(shape) >= 2:
            a = 1.0 / np.sqrt(float(np.prod(shape[1:])))
            v = self.rng.uniform(-a, a, size=shape)
        elif ("norm" in name and name.endswith(".weight")) or name.endswith(".gamma"):
            v = 1.0 + self.rng.uniform(-0.1, 0.1, size=shape)
        else:
            v = self.rng.uniform(-0.1, 0.1, size=shape)
        self.tensors.append((name, v.astype(np.float16)))

    def write_safetensors(self, path, metadata=None):
        header, offset = {}, 0
        if metadata:
            header["__metadata__"] = metadata
        for name, v in self.tensors:
            header[name] = {"dtype": "F16", "shape": list(v.shape), "data_offsets": [offset, offset + v.nbytes]}
            offset += v.nbytes
        text = json.dumps(header, separators=(",", ":")).encode()
        text += b" " * (-len(text) % 8)
        with open(path, "wb") as f:
            f.write(struct.pack("<Q", len(text)))
            f.write(text)
            for _, v in self.tensors:
                f.write(np.ascontiguousarray(v).astype("<f2").tobytes())


def scaled(v, factor):
    """An F16 tensor times `factor`, computed in float64 and stored as F16 again."""
    return (v.astype(np.float64) * factor).astype(np.float16)


def linear(ts, p, fin, fout, bias=True):
    ts.add(p + ".weight", (fout, fin))
    if bias:
        ts.add(p + ".bias", (fout,))


def conv(ts, p, cin, cout, k):
    ts.add(p + ".weight", (cout, cin, k, k))
    ts.add(p + ".bias", (cout,))


def norm(ts, p, c):
    ts.add(p + ".weight", (c,))
    ts.add(p + ".bias", (c,))


# ---- SD 1.x ----------------------------------------------------------------------------------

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


def clip_l(ts, layers, width=768, vocab=49408, positions=77, p="cond_stage_model.transformer.text_model"):
    ts.add(p + ".embeddings.token_embedding.weight", (vocab, width))
    ts.add(p + ".embeddings.position_embedding.weight", (positions, width))
    for i in range(layers):
        q = "%s.encoder.layers.%d" % (p, i)
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            linear(ts, q + ".self_attn." + proj, width, width)
        norm(ts, q + ".layer_norm1", width)
        linear(ts, q + ".mlp.fc1", width, 4 * width)
        linear(ts, q + ".mlp.fc2", 4 * width, width)
        norm(ts, q + ".layer_norm2", width)
    norm(ts, p + ".final_layer_norm", width)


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


# ---- SDXL ------------------------------------------------------------------------------------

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


# ---- SD 2.x ----------------------------------------------------------------------------------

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


class ShapeSet:
    """Names and shapes of a tensor set in write order, without drawing values; a builder's own
    (name, array) entries count by their shape."""

    def __init__(self):
        self.tensors = []

    def add(self, name, shape):
        self.tensors.append((name, tuple(int(s) for s in shape)))

    def shapes(self):
        return [(n, tuple(v.shape) if hasattr(v, "shape") else v) for n, v in self.tensors]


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


# ---- AnimateDiff motion modules --------------------------------------------------------------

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


# ---- SD3 -------------------------------------------------------------------------------------

def sd3_mmdit(ts, hidden, depth, patch=2, channels=16, grid=16, context=4096, pooled=2048, freq=256, qk_norm=False):
    """The SD3 transformer: `depth` joint blocks (as many heads) of width
    `hidden`, the last one's text half reduced to its attention inputs, a
    positional table for a grid x grid patch layout."""
    p = "model.diffusion_model"
    ts.add(p + ".pos_embed", (1, grid * grid, hidden))
    conv(ts, p + ".x_embedder.proj", channels, hidden, patch)
    linear(ts, p + ".t_embedder.mlp.0", freq, hidden)
    linear(ts, p + ".t_embedder.mlp.2", hidden, hidden)
    linear(ts, p + ".y_embedder.mlp.0", pooled, hidden)
    linear(ts, p + ".y_embedder.mlp.2", hidden, hidden)
    linear(ts, p + ".context_embedder", context, hidden)
    for i in range(depth):
        for half in ("context_block", "x_block"):
            b = "%s.joint_blocks.%d.%s" % (p, i, half)
            pre_only = half == "context_block" and i == depth - 1
            linear(ts, b + ".attn.qkv", hidden, 3 * hidden)
            if qk_norm:
                ts.add(b + ".attn.ln_q.weight", (hidden // depth,))
                ts.add(b + ".attn.ln_k.weight", (hidden // depth,))
            if not pre_only:
                linear(ts, b + ".attn.proj", hidden, hidden)
                linear(ts, b + ".mlp.fc1", hidden, 4 * hidden)
                linear(ts, b + ".mlp.fc2", 4 * hidden, hidden)
            linear(ts, b + ".adaLN_modulation.1", hidden, (2 if pre_only else 6) * hidden)
    linear(ts, p + ".final_layer.linear", hidden, patch * patch * channels)
    linear(ts, p + ".final_layer.adaLN_modulation.1", hidden, 2 * hidden)


def write_sd3(args):
    ts = TensorSet(args.seed)
    sd3_mmdit(ts, args.mmdit_width, args.mmdit_depth)
    clip_l(ts, args.clip_layers, p="text_encoders.clip_l.transformer.text_model")
    kl_autoencoder(ts, args.vae_channels, z=16, quant=False)
    path = os.path.join(args.out, "tiny-sd3.safetensors")
    ts.write_safetensors(path, {"format": "pt"})
    return path


# ---- PixArt ----------------------------------------------------------------------------------

def t5_encoder(ts, width=32, inner=64, ff=64, blocks=1, vocab=32128, umt5=False):
    """`umt5`: every block has its own relative position table, as UMT5 encoders have."""
    p = "text_encoders.t5xxl.transformer"
    ts.add(p + ".shared.weight", (vocab, width))
    for i in range(blocks):
        b = "%s.encoder.block.%d" % (p, i)
        for proj in ("q", "k", "v"):
            ts.add(b + ".layer.0.SelfAttention.%s.weight" % proj, (inner, width))
        ts.add(b + ".layer.0.SelfAttention.o.weight", (width, inner))
        if i == 0 or umt5:
            ts.add(b + ".layer.0.SelfAttention.relative_attention_bias.weight", (32, inner // 64))
        ts.add(b + ".layer.0.layer_norm.weight", (width,))
        ts.add(b + ".layer.1.DenseReluDense.wi_0.weight", (ff, width))
        ts.add(b + ".layer.1.DenseReluDense.wi_1.weight", (ff, width))
        ts.add(b + ".layer.1.DenseReluDense.wo.weight", (width, ff))
        ts.add(b + ".layer.1.layer_norm.weight", (width,))
    ts.add(p + ".encoder.final_layer_norm.weight", (width,))


def pixart_transformer(ts, depth, caption, width=64, mlp=128, patch=2, cin=4, cout=8):
    p = "model.diffusion_model"
    ts.add(p + ".x_embedder.proj.weight", (width, cin, patch, patch))
    ts.add(p + ".x_embedder.proj.bias", (width,))
    linear(ts, p + ".t_embedder.mlp.0", 256, width)
    linear(ts, p + ".t_embedder.mlp.2", width, width)
    linear(ts, p + ".t_block.1", width, 6 * width)
    linear(ts, p + ".y_embedder.y_proj.fc1", caption, width)
    linear(ts, p + ".y_embedder.y_proj.fc2", width, width)
    for i in range(depth):
        b = "%s.blocks.%d" % (p, i)
        ts.add(b + ".scale_shift_table", (6, width))
        linear(ts, b + ".attn.qkv", width, 3 * width)
        linear(ts, b + ".attn.proj", width, width)
        linear(ts, b + ".cross_attn.q_linear", width, width)
        linear(ts, b + ".cross_attn.kv_linear", width, 2 * width)
        linear(ts, b + ".cross_attn.proj", width, width)
        linear(ts, b + ".mlp.fc1", width, mlp)
        linear(ts, b + ".mlp.fc2", mlp, width)
    ts.add(p + ".final_layer.scale_shift_table", (2, width))
    linear(ts, p + ".final_layer.linear", width, patch * patch * cout)


def write_pixart(args):
    ts = TensorSet(args.seed)
    pixart_transformer(ts, args.pixart_depth, caption=32)
    if args.pixart_t5_blocks > 0:
        t5_encoder(ts, width=32, blocks=args.pixart_t5_blocks)
    kl_autoencoder(ts, args.vae_channels)
    path = os.path.join(args.out, "tiny-pixart.safetensors")
    ts.write_safetensors(path, {"format": "pt"})
    if args.pixart_t5_blocks > 0:
        path += "\n" + write_json(args, "tiny-t5-tokenizer.json", flux_t5_tokenizer(), compact=False)
    return path


# ---- SD 1.x ControlNet, IP-Adapter and the CLIP vision tower ----------------------------------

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


# ---- Z-Image ---------------------------------------------------------------------------------

def z_image_attention(ts, p, width, heads, kv_heads, head):
    linear(ts, p + ".to_q", width, heads * head, False)
    linear(ts, p + ".to_k", width, kv_heads * head, False)
    linear(ts, p + ".to_v", width, kv_heads * head, False)
    linear(ts, p + ".to_out.0", heads * head, width, False)
    ts.add(p + ".norm_q.weight", (head,))
    ts.add(p + ".norm_k.weight", (head,))


def z_image_block_body(ts, p, width, ffn, modulation, heads=2, kv_heads=2, head=128):
    z_image_attention(ts, p + ".attention", width, heads, kv_heads, head)
    linear(ts, p + ".feed_forward.w1", width, ffn, False)
    linear(ts, p + ".feed_forward.w2", ffn, width, False)
    linear(ts, p + ".feed_forward.w3", width, ffn, False)
    for name in ("attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2"):
        ts.add("%s.%s.weight" % (p, name), (width,))
    if modulation:
        linear(ts, p + ".adaLN_modulation.0", min(width, 256), 4 * width)


def z_image_trunk(ts, layers, refiners, width, ffn, patch, channels, caption, heads=2):
    """The patch, timestep and caption embedders and the blocks of both Z-Image transformers."""
    linear(ts, "all_x_embedder.%d-1" % patch, channels * patch * patch, width)
    linear(ts, "t_embedder.mlp.0", 256, min(width, 1024))
    linear(ts, "t_embedder.mlp.2", min(width, 1024), 256)
    ts.add("cap_embedder.0.weight", (caption,))
    linear(ts, "cap_embedder.1", caption, width)
    for group, count, modulation in (("noise_refiner", refiners, True), ("context_refiner", refiners, False),
                                     ("layers", layers, True)):
        for i in range(count):
            z_image_block_body(ts, "%s.%d" % (group, i), width, ffn, modulation, heads, heads)


def z_image_transformer(ts, layers, refiners, width=256, ffn=768, patch=2, channels=16, caption=32, heads=2):
    z_image_trunk(ts, layers, refiners, width, ffn, patch, channels, caption, heads)
    linear(ts, "all_final_layer.2-1.linear", width, patch * patch * channels)
    linear(ts, "all_final_layer.2-1.adaLN_modulation.1", min(width, 256), width)
    ts.add("cap_pad_token", (width,))
    ts.add("x_pad_token", (width,))


def z_image_control(ts, layers, refiners, width=256, ffn=768, patch=2, embedder=True):
    if embedder:
        linear(ts, "control_all_x_embedder.2-1", 33 * patch * patch, width)
    for group, count in (("control_noise_refiner", refiners), ("control_layers", layers)):
        for i in range(count):
            p = "%s.%d" % (group, i)
            z_image_block_body(ts, p, width, ffn, True)
            if i == 0:
                linear(ts, p + ".before_proj", width, width)
            linear(ts, p + ".after_proj", width, width)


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


def qwen3_encoder(ts, layers, width=32, inner=64, vocab=151936, heads=32, kv_heads=8, head=128, qk_norm=True):
    ts.add("model.embed_tokens.weight", (vocab, width))
    for i in range(layers):
        b = "model.layers.%d" % i
        linear(ts, b + ".self_attn.q_proj", width, heads * head, False)
        linear(ts, b + ".self_attn.k_proj", width, kv_heads * head, False)
        linear(ts, b + ".self_attn.v_proj", width, kv_heads * head, False)
        linear(ts, b + ".self_attn.o_proj", heads * head, width, False)
        if qk_norm:
            ts.add(b + ".self_attn.q_norm.weight", (head,))
            ts.add(b + ".self_attn.k_norm.weight", (head,))
        linear(ts, b + ".mlp.gate_proj", width, inner, False)
        linear(ts, b + ".mlp.up_proj", width, inner, False)
        linear(ts, b + ".mlp.down_proj", inner, width, False)
        ts.add(b + ".input_layernorm.weight", (width,))
        ts.add(b + ".post_attention_layernorm.weight", (width,))
    ts.add("model.norm.weight", (width,))


# Component prefixes that stand-alone files (an autoencoder, a text encoder) do not carry.
STANDALONE_PREFIXES = ("first_stage_model.", "text_encoders.t5xxl.transformer.")


def standalone_name(name):
    """`name` without the component prefixes of stand-alone files."""
    for prefix in STANDALONE_PREFIXES:
        name = name[len(prefix):] if name.startswith(prefix) else name
    return name


def renamed(rename):
    """The conversion of a tensor list that renames each tensor by `rename`."""
    return lambda tensors: [(rename(n), v) for n, v in tensors]


def write_sets(args, sets, copies=()):
    """Writes each (name, seed, make) as DIR/<name>.safetensors, without the component prefixes of
    stand-alone files; `copies` holds (name, copy name, convert): the same tensors again, as
    `convert` turns the list of (name, tensor) pairs (other names, split tensors)."""
    copies = {name: (other, convert) for name, other, convert in copies}
    paths = []
    for name, seed, make in sets:
        ts = TensorSet(seed)
        make(ts)
        ts.tensors = [(standalone_name(n), v) for n, v in ts.tensors]
        for out, convert in [(name, None)] + ([copies[name]] if name in copies else []):
            if convert is not None:
                ts.tensors = convert(ts.tensors)
            path = os.path.join(args.out, out + ".safetensors")
            ts.write_safetensors(path, {"format": "pt"})
            paths.append(path)
    return "\n".join(paths)


def write_json(args, name, value, compact=True):
    """Writes `value` as DIR/<name> and returns its path."""
    path = os.path.join(args.out, name)
    with open(path, "w", encoding="utf-8") as f:
        if compact:
            json.dump(value, f, ensure_ascii=False, separators=(",", ":"))
        else:
            json.dump(value, f, ensure_ascii=False)
    return path


def write_z_image(args):
    return write_sets(args, (
            ("tiny-z-image", args.seed, lambda ts: z_image_transformer(ts, args.z_image_layers, 2)),
            ("tiny-qwen3", args.seed + 5, lambda ts: qwen3_encoder(ts, args.qwen3_layers)),
            ("tiny-flux-vae", args.seed + 6, lambda ts: kl_autoencoder(ts, args.vae_channels, z=16, quant=False)),
            ("tiny-z-image-control", args.seed + 7, lambda ts: z_image_control(ts, args.z_image_control_layers, 2))))


def write_z_image_control(args):
    ts = TensorSet(args.seed + 7)
    z_image_control(ts, args.z_image_control_layers, args.z_image_control_refiners,
                    embedder=not args.z_image_control_no_embedder)
    path = os.path.join(args.out, "tiny-z-image-control.safetensors")
    ts.write_safetensors(path, {"format": "pt"})
    return path


def write_z_image_l2p(args):
    return write_sets(args, (
            ("tiny-z-image-l2p", args.seed + 8,
             lambda ts: z_image_l2p_transformer(ts, args.z_image_layers, 2, decoder_gain=args.z_image_l2p_decoder_gain)),
            ("tiny-qwen3", args.seed + 5, lambda ts: qwen3_encoder(ts, args.qwen3_layers))))


# ---- Lens ------------------------------------------------------------------------------------

def lens_transformer(ts, layers, width=128, heads=2, head=64, channels=128, text=32, text_layers=4):
    ts.add("time_text_embed.timestep_embedder.linear_1.weight", (width, 256))
    ts.add("time_text_embed.timestep_embedder.linear_1.bias", (width,))
    linear(ts, "time_text_embed.timestep_embedder.linear_2", width, width)
    linear(ts, "img_in", channels, width)
    for k in range(text_layers):
        ts.add("txt_norm.%d.weight" % k, (text,))
    linear(ts, "txt_in", text_layers * text, width)
    ff = width // 3 * 8
    for i in range(layers):
        b = "transformer_blocks.%d." % i
        for s in ("img", "txt"):
            linear(ts, b + s + "_mod.1", width, 6 * width)
            ts.add(b + s + "_norm1.weight", (width,))
            ts.add(b + s + "_norm2.weight", (width,))
            linear(ts, b + s + "_mlp.w1", width, ff, False)
            linear(ts, b + s + "_mlp.w2", ff, width, False)
            linear(ts, b + s + "_mlp.w3", width, ff, False)
        linear(ts, b + "attn.img_qkv", width, 3 * heads * head)
        linear(ts, b + "attn.txt_qkv", width, 3 * heads * head)
        for n in ("norm_q", "norm_k", "norm_added_q", "norm_added_k"):
            ts.add(b + "attn." + n + ".weight", (head,))
        linear(ts, b + "attn.to_out.0", heads * head, width)
        linear(ts, b + "attn.to_add_out", heads * head, width)
    linear(ts, "norm_out.linear", width, 2 * width)
    linear(ts, "proj_out", width, channels)


def gpt_oss_encoder(ts, layers=24, width=32, expert=16, experts=32, vocab=201088, heads=64, kv_heads=8, head=64):
    ts.add("model.embed_tokens.weight", (vocab, width))
    for i in range(layers):
        b = "model.layers.%d" % i
        ts.add(b + ".input_layernorm.weight", (width,))
        linear(ts, b + ".self_attn.q_proj", width, heads * head)
        linear(ts, b + ".self_attn.k_proj", width, kv_heads * head)
        linear(ts, b + ".self_attn.v_proj", width, kv_heads * head)
        linear(ts, b + ".self_attn.o_proj", heads * head, width)
        ts.add(b + ".self_attn.sinks", (heads,))
        ts.add(b + ".post_attention_norm.weight", (width,))
        linear(ts, b + ".mlp.router", width, experts)
        for proj in ("gate_proj", "up_proj"):
            ts.add(b + ".mlp.experts.%s.weight" % proj, (experts, expert, width))
            ts.add(b + ".mlp.experts.%s.bias" % proj, (experts, expert))
        ts.add(b + ".mlp.experts.down_proj.weight", (experts, width, expert))
        ts.add(b + ".mlp.experts.down_proj.bias", (experts, width))
    ts.add("model.norm.weight", (width,))


GPT_OSS_SPECIAL = ("<|start|>", "<|message|>", "<|end|>", "<|channel|>", "<|return|>", "<|endoftext|>")


def byte_symbols():
    """The 256 printable symbols byte-level BPE uses for the bytes, in byte order."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    symbols, extra = {}, 0
    for b in range(256):
        if b in keep:
            symbols[b] = chr(b)
        else:
            symbols[b] = chr(256 + extra)
            extra += 1
    return [symbols[b] for b in range(256)]


def gpt_oss_tokenizer():
    vocab = {sym: i for i, sym in enumerate(byte_symbols())}
    added = [{"id": 256 + k, "content": t, "special": True, "normalized": False}
             for k, t in enumerate(GPT_OSS_SPECIAL)]
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": added, "normalizer": None,
            "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True,
                              "use_regex": True},
            "post_processor": None,
            "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                      "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False,
                      "vocab": vocab, "merges": []}}


def write_lens(args):
    files = write_sets(args, (
            ("tiny-lens", args.seed + 9, lambda ts: lens_transformer(ts, args.lens_layers)),
            ("tiny-gpt-oss", args.seed + 10, lambda ts: gpt_oss_encoder(ts)),
            ("tiny-flux2-vae", args.seed + 11, lambda ts: kl_autoencoder(ts, args.vae_channels, z=32))))
    return files + "\n" + write_json(args, "tiny-gpt-oss-tokenizer.json", gpt_oss_tokenizer())


# ---- LLaDA-Image ------------------------------------------------------------------------------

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


def routed_mlp(ts, m, width, expert, experts, routers):
    """A mixture-of-experts feed-forward layer: the routers, the stacked experts and one shared expert."""
    for router in routers:
        ts.add("%s.%s.weight" % (m, router), (experts, width))
        ts.add("%s.%s.expert_bias" % (m, router), (experts,))
    ts.add(m + ".experts.gate_proj.weight", (experts, expert, width))
    ts.add(m + ".experts.up_proj.weight", (experts, expert, width))
    ts.add(m + ".experts.down_proj.weight", (experts, width, expert))
    linear(ts, m + ".shared_experts.gate_proj", width, expert, False)
    linear(ts, m + ".shared_experts.up_proj", width, expert, False)
    linear(ts, m + ".shared_experts.down_proj", expert, width, False)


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


def char_tokenizer():
    vocab = {"\n": 0}
    for c in range(ord(" "), ord("~") + 1):
        vocab[chr(c)] = len(vocab)
    return {"version": "1.0", "truncation": None, "padding": None, "added_tokens": [], "normalizer": None,
            "pre_tokenizer": None, "post_processor": None, "decoder": None,
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                      "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False,
                      "vocab": vocab, "merges": []}}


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


# ---- Ideogram 4 -------------------------------------------------------------------------------

def ideogram4_transformer(ts, layers, width=256, ffn=512, adaln=64, channels=128, cond=13 * 32, head=128):
    linear(ts, "input_proj", channels, width)
    ts.add("llm_cond_norm.weight", (cond,))
    linear(ts, "llm_cond_proj", cond, width)
    linear(ts, "t_embedding.mlp_in", width, width)
    linear(ts, "t_embedding.mlp_out", width, width)
    linear(ts, "adaln_proj", width, adaln)
    ts.add("embed_image_indicator.weight", (2, width))
    for i in range(layers):
        p = "layers.%d" % i
        linear(ts, p + ".attention.qkv", width, 3 * width, False)
        ts.add(p + ".attention.norm_q.weight", (head,))
        ts.add(p + ".attention.norm_k.weight", (head,))
        linear(ts, p + ".attention.o", width, width, False)
        linear(ts, p + ".feed_forward.w1", width, ffn, False)
        linear(ts, p + ".feed_forward.w2", ffn, width, False)
        linear(ts, p + ".feed_forward.w3", width, ffn, False)
        for name in ("attention_norm1", "attention_norm2", "ffn_norm1", "ffn_norm2"):
            ts.add("%s.%s.weight" % (p, name), (width,))
        linear(ts, p + ".adaln_modulation", adaln, 4 * width)
    linear(ts, "final_layer.linear", width, channels)
    linear(ts, "final_layer.adaln_modulation", adaln, width)


def write_ideogram4(args):
    return write_sets(args, (
            ("tiny-ideogram4", args.seed + 9, lambda ts: ideogram4_transformer(ts, args.ideogram4_layers)),
            ("tiny-ideogram4-uncond", args.seed + 10, lambda ts: ideogram4_transformer(ts, args.ideogram4_layers)),
            ("tiny-qwen3-vl", args.seed + 11, lambda ts: qwen3_encoder(ts, 36)),
            ("tiny-flux2-vae", args.seed + 12, lambda ts: kl_autoencoder(ts, args.vae_channels, z=32))))


# ---- Iris-3B ---------------------------------------------------------------------------------

def iris_text_block(ts, p, width, heads, mlp, gated):
    ts.add(p + ".norm1.weight", (width,))
    ts.add(p + ".norm2.weight", (width,))
    linear(ts, p + ".attn.qkv", width, 3 * width, False)
    linear(ts, p + ".attn.proj", width, width)
    if gated:
        ts.add(p + ".attn.q_norm.weight", (width // heads,))
        ts.add(p + ".attn.k_norm.weight", (width // heads,))
        for name, fin, fout in (("w1", width, mlp), ("w2", mlp, width), ("w3", width, mlp)):
            linear(ts, "%s.mlp.%s" % (p, name), fin, fout, False)
    else:
        linear(ts, p + ".mlp.0", width, mlp)
        linear(ts, p + ".mlp.2", mlp, width)


def iris_transformer(ts, depth, dual=1, width=128, heads=2, kv_heads=1, head=64, mlp=192, patch=16, text=32,
                     text_layers=12, text_len=300, text_heads=2, text_mlp=48, pixel=4, pixel_hidden=64,
                     pixel_heads=1, pixel_depth=1):
    linear(ts, "s_embedder.proj", 3 * patch * patch, width)
    linear(ts, "t_embedder.mlp.0", 256, width)
    linear(ts, "t_embedder.mlp.2", width, width)
    for k in range(2):
        iris_text_block(ts, "y_embedder.layer_blocks.%d" % k, text, text_heads, text_mlp, False)
    linear(ts, "y_embedder.layer_pool", text_layers, 1)
    linear(ts, "y_embedder.refiner.proj", text, width)
    for k in range(2):
        iris_text_block(ts, "y_embedder.refiner.blocks.%d" % k, width, heads, mlp, True)
    ts.add("y_embedder.refiner.norm.weight", (width,))
    ts.add("y_pos_embedding", (1, text_len, width))
    linear(ts, "modulation_cores.adaln_img", width, 6 * width)
    linear(ts, "modulation_cores.adaln_txt", width, 6 * width)
    for i in range(depth):
        b = "blocks.%d." % i
        streams = (("_x", "attn."), ("_y", "attn.")) if i < dual else (("", ""),)
        for bias in (("adaln_img", "adaln_txt") if i < dual else ("adaln",)):
            ts.add(b + bias + ".bias", (6 * width,))
        for s, attn in streams:
            linear(ts, b + attn + "q_proj" + s, width, width, False)
            linear(ts, b + attn + "k_proj" + s, width, kv_heads * head, False)
            linear(ts, b + attn + "v_proj" + s, width, kv_heads * head, False)
            ts.add(b + attn + "q_norm" + s + ".weight", (head,))
            ts.add(b + attn + "k_norm" + s + ".weight", (head,))
            linear(ts, b + ("attn.proj" + s if s else "attn_proj"), width, width)
            linear(ts, b + "attn_gate" + s, width, width, False)
            for name in ("norm%s1" % s, "norm%s2" % s, "attn_post_norm" + s, "mlp_post_norm" + s):
                ts.add(b + name + ".weight", (width,))
            for name, fin, fout in (("w1", width, mlp), ("w2", mlp, width), ("w3", width, mlp)):
                linear(ts, "%smlp%s.%s" % (b, s, name), fin, fout, False)
    linear(ts, "pixel_embedder.proj", 3, pixel)
    P = patch * patch * pixel
    for i in range(pixel_depth):
        b = "pixel_blocks.%d." % i
        ts.add(b + "norm1.weight", (pixel,))
        ts.add(b + "norm2.weight", (pixel,))
        linear(ts, b + "compress", P, pixel_hidden)
        linear(ts, b + "expand", pixel_hidden, P)
        linear(ts, b + "adaln", width, 4 * P)
        linear(ts, b + "attn.qkv", pixel_hidden, 3 * pixel_hidden, False)
        linear(ts, b + "attn.proj", pixel_hidden, pixel_hidden)
        ts.add(b + "attn.q_norm.weight", (pixel_hidden // pixel_heads,))
        ts.add(b + "attn.k_norm.weight", (pixel_hidden // pixel_heads,))
        linear(ts, b + "mlp.fc1", pixel, 4 * pixel)
        linear(ts, b + "mlp.fc2", 4 * pixel, pixel)
    ts.add("final_layer.norm.weight", (pixel,))
    linear(ts, "final_layer.linear", pixel, 3)


# ---- MiniT2I --------------------------------------------------------------------------------

def minit2i_transformer(ts, double_blocks, width=64, context=32, patch=16, bottleneck=16, ffn=176, head=None):
    """`head`: the query/key norm width (the tiny set's one head spans the width)."""
    head = head or width
    p = "model.net."
    ts.add(p + "img_embedder.proj1.weight", (bottleneck, 3, patch, patch))
    conv(ts, p + "img_embedder.proj2", bottleneck, width, 1)
    linear(ts, p + "txt_embedder", context, width, False)
    linear(ts, p + "t_embedder.mlp.0", 256, width)
    linear(ts, p + "t_embedder.mlp.2", width, width)
    linear(ts, p + "pooled_embedder", context, width, False)

    def feed_forward(b):
        for name, fin, fout in (("w1", width, ffn), ("w2", ffn, width), ("w3", width, ffn)):
            linear(ts, "%s.%s" % (b, name), fin, fout, False)

    b = p + "txt_preamble_blocks.0."
    for name in ("norm1", "norm2", "q_norm", "k_norm"):
        ts.add(b + name + ".weight", (head if name in ("q_norm", "k_norm") else width,))
    linear(ts, b + "qkv", width, 3 * width)
    linear(ts, b + "attn_proj", width, width)
    feed_forward(b + "mlp")
    for i in range(double_blocks):
        b = p + "double_blocks.%d." % i
        for name in ("img_norm1", "img_norm2", "txt_norm1", "txt_norm2", "q_norm", "k_norm"):
            ts.add(b + name + ".weight", (head if name in ("q_norm", "k_norm") else width,))
        for s in ("img", "txt"):
            linear(ts, b + s + "_qkv", width, 3 * width)
            linear(ts, b + s + "_attn_proj", width, width)
            feed_forward(b + s + "_mlp")
    ts.add(p + "final_layer.norm_final.weight", (width,))
    linear(ts, p + "final_layer.linear", width, patch * patch * 3)
    ts.add(p + "mask_token", (1, 1, context))


def write_t5_released(args):
    return write_sets(args, (
        ("tiny-t5-released", args.seed + 96, lambda ts: t5_encoder(ts, width=32)),
        ("tiny-t5-released-4096", args.seed + 97, lambda ts: t5_encoder(ts, width=4096, inner=128, ff=24))))


def write_minit2i(args):
    tokenizer = flux_t5_tokenizer()
    files = write_sets(args, (
            ("tiny-minit2i", args.seed + 41, lambda ts: minit2i_transformer(ts, args.minit2i_double_blocks)),
            ("tiny-t5", args.seed + 10, lambda ts: t5_encoder(ts, width=32, vocab=len(tokenizer["model"]["vocab"])))))
    return files + "\n" + write_json(args, "tiny-t5-tokenizer.json", tokenizer, compact=False)


def write_iris(args):
    return write_sets(args, (
            ("tiny-iris", args.seed + 13, lambda ts: iris_transformer(ts, args.iris_depth)),
            ("tiny-qwen3-vl", args.seed + 11, lambda ts: qwen3_encoder(ts, 36))))


# ---- SenseNova U1.5 --------------------------------------------------------------------------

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


# ---- PiD --------------------------------------------------------------------------------------

def pid_transformer(ts, depth, width=64, heads=4, mlp=96, patch=16, context=32, text_len=300, pixel=4,
                    pixel_attn=32, pixel_heads=2, pixel_depth=1, lq=16, lq_width=16, res_blocks=4, lq_gates=None):
    r = "net."
    ts.add(r + "y_pos_embedding", (1, text_len, width))
    linear(ts, r + "pixel_embedder.proj", 3, pixel)
    linear(ts, r + "s_embedder.proj", 3 * patch * patch, width)
    linear(ts, r + "t_embedder.mlp.0", 256, width)
    linear(ts, r + "t_embedder.mlp.2", width, width)
    linear(ts, r + "y_embedder.proj", context, width)
    ts.add(r + "y_embedder.norm.weight", (width,))
    head = width // heads
    for i in range(depth):
        b = r + "patch_blocks.%d." % i
        for s in ("x", "y"):
            ts.add(b + "norm_%s1.weight" % s, (width,))
            ts.add(b + "norm_%s2.weight" % s, (width,))
            linear(ts, b + "attn.qkv_" + s, width, 3 * width, False)
            ts.add(b + "attn.q_norm_%s.weight" % s, (head,))
            ts.add(b + "attn.k_norm_%s.weight" % s, (head,))
            linear(ts, b + "attn.proj_" + s, width, width)
            for name, fin, fout in (("w1", width, mlp), ("w2", mlp, width), ("w3", width, mlp)):
                linear(ts, "%smlp_%s.%s" % (b, s, name), fin, fout, False)
        linear(ts, b + "adaLN_modulation_img.0", width, 6 * width)
        linear(ts, b + "adaLN_modulation_txt.0", width, 6 * width)
    P = patch * patch * pixel
    for i in range(pixel_depth):
        b = r + "pixel_blocks.%d." % i
        linear(ts, b + "compress_to_attn", P, pixel_attn)
        linear(ts, b + "expand_from_attn", pixel_attn, P)
        ts.add(b + "norm1.weight", (pixel,))
        ts.add(b + "norm2.weight", (pixel,))
        linear(ts, b + "attn.qkv", pixel_attn, 3 * pixel_attn, False)
        ts.add(b + "attn.q_norm.weight", (pixel_attn // pixel_heads,))
        ts.add(b + "attn.k_norm.weight", (pixel_attn // pixel_heads,))
        linear(ts, b + "attn.proj", pixel_attn, pixel_attn)
        linear(ts, b + "mlp.fc1", pixel, 4 * pixel)
        linear(ts, b + "mlp.fc2", 4 * pixel, pixel)
        linear(ts, b + "adaLN_modulation.0", width, 6 * P)
    ts.add(r + "final_layer.norm.weight", (pixel,))
    linear(ts, r + "final_layer.linear", pixel, 3)
    q = r + "lq_proj."
    conv(ts, q + "latent_proj.0", lq, lq_width, 3)
    conv(ts, q + "latent_proj.2", lq_width, lq_width, 3)
    for j in range(res_blocks):
        b = q + "latent_proj.%d.block." % (3 + j)
        norm(ts, b + "0", lq_width)
        conv(ts, b + "2", lq_width, lq_width, 3)
        norm(ts, b + "3", lq_width)
        conv(ts, b + "5", lq_width, lq_width, 3)
    for k in range(depth if lq_gates is None else lq_gates):
        linear(ts, q + "output_heads.%d" % k, lq_width, width)
        linear(ts, q + "gate_modules.%d.content_proj" % k, 2 * width, width)
        ts.add(q + "gate_modules.%d.log_alpha" % k, (1,))


def gemma2_encoder(ts, layers, width=32, inner=64):
    qwen3_encoder(ts, layers, width, inner, vocab=256000, heads=8, kv_heads=4, head=256, qk_norm=False)
    for i in range(layers):
        for name in ("pre_feedforward_layernorm", "post_feedforward_layernorm"):
            ts.add("model.layers.%d.%s.weight" % (i, name), (width,))


PID_INSTRUCTION = (
    "Given a user prompt, generate an \"Enhanced prompt\" that provides detailed visual descriptions suitable for "
    "image generation. Evaluate the level of detail in the user prompt:\n- If the prompt is simple, focus on adding "
    "specifics about colors, shapes, sizes, textures, and spatial relationships to create vivid and concrete scenes."
    "\n- If the prompt is already detailed, refine and enhance the existing details slightly without "
    "overcomplicating.\nHere are examples of how to transform or refine prompts:\n- User Prompt: A cat sleeping -> "
    "Enhanced: A small, fluffy white cat curled up in a round shape, sleeping peacefully on a warm sunny windowsill, "
    "surrounded by pots of blooming red flowers.\n- User Prompt: A busy city street -> Enhanced: A bustling city "
    "street scene at dusk, featuring glowing street lamps, a diverse crowd of people in colorful clothing, and a "
    "double-decker bus passing by towering glass skyscrapers.\nPlease generate only the enhanced description for "
    "the prompt below and avoid including any additional commentary or evaluations:\nUser Prompt: ")


def pid_tokenizer():
    """Single characters, and the model's instruction as one token: the prompt rows stay few."""
    t = char_tokenizer()
    t["added_tokens"] = [{"id": len(t["model"]["vocab"]), "content": PID_INSTRUCTION, "special": False,
                          "normalized": False}]
    return t


def write_pid(args):
    files = write_sets(args, (
            ("tiny-pid", args.seed + 14, lambda ts: pid_transformer(ts, args.pid_depth)),
            ("tiny-gemma2", args.seed + 15, lambda ts: gemma2_encoder(ts, args.gemma2_layers)),
            ("tiny-flux-vae", args.seed + 6, lambda ts: kl_autoencoder(ts, args.vae_channels, z=16, quant=False))))
    return files + "\n" + write_json(args, "tiny-gemma2-tokenizer.json", pid_tokenizer())


# ---- Fibo 2.0 --------------------------------------------------------------------------------

def fibo2_attention(ts, p, width, kv_width, head):
    linear(ts, p + ".to_q", width, width, False)
    linear(ts, p + ".to_k", kv_width, width, False)
    linear(ts, p + ".to_v", kv_width, width, False)
    linear(ts, p + ".to_out.0", width, width, False)
    ts.add(p + ".norm_q.weight", (head,))
    ts.add(p + ".norm_k.weight", (head,))


def fibo2_feed_forward(ts, p, width, ffn):
    linear(ts, p + ".w1", width, ffn, False)
    linear(ts, p + ".w2", ffn, width, False)
    linear(ts, p + ".w3", width, ffn, False)


def fibo2_block(ts, p, width, ffn, head, text, gated):
    fibo2_attention(ts, p + ".attention", width, width, head)
    fibo2_feed_forward(ts, p + ".feed_forward", width, ffn)
    for name in ("attention_norm1", "attention_norm2", "ffn_norm1", "ffn_norm2"):
        ts.add("%s.%s.weight" % (p, name), (width,))
    linear(ts, p + ".adaLN_modulation.0", min(width, 256), 4 * width)
    if gated:
        fibo2_attention(ts, p + ".cross_attention", width, text, head)
        ts.add(p + ".cross_attn_norm1.weight", (width,))
        ts.add(p + ".cross_attn_norm2.weight", (width,))
        ts.add(p + ".cross_attn_gate", (1,))


def fibo2_transformer(ts, layers, gated=(1,), refiners=1, perceiver=2, queries=128, width=128, head=64, ffn=192,
                      channels=128, text=96):
    linear(ts, "x_embedder", channels, width)
    linear(ts, "t_embedder.mlp.0", 256, 1024)
    linear(ts, "t_embedder.mlp.2", 1024, min(width, 256))
    ts.add("perceiver.latent_queries", (queries, width))
    for i in range(perceiver):
        p = "perceiver.layers.%d" % i
        for name in ("cross_attn_norm", "self_attn_norm", "ffn_norm"):
            ts.add("%s.%s.weight" % (p, name), (width,))
        fibo2_attention(ts, p + ".cross_attention", width, text, head)
        fibo2_attention(ts, p + ".self_attention", width, width, head)
        fibo2_feed_forward(ts, p + ".ffn", width, ffn)
    ts.add("perceiver.norm_out.weight", (width,))
    for i in range(refiners):
        fibo2_block(ts, "noise_refiner.%d" % i, width, ffn, head, text, False)
    for i in range(layers):
        fibo2_block(ts, "layers.%d" % i, width, ffn, head, text, i in gated)
    linear(ts, "final_layer.linear", width, channels)
    linear(ts, "final_layer.adaLN_modulation.1", min(width, 256), width)


def fibo2_reference_name(name):
    """The released files' name of a transformer tensor."""
    for stored, released in ((".attention.norm_q.", ".attention.q_norm."), (".attention.norm_k.", ".attention.k_norm."),
                             (".attention.to_out.0.", ".attention.out."),
                             (".cross_attention.to_out.0.", ".cross_attention.to_out."),
                             (".self_attention.to_out.0.", ".self_attention.to_out.")):
        if stored in name and not (stored.startswith(".attention") and
                                   ("cross_attention" in name or "self_attention" in name)):
            return name.replace(stored, released)
    return name


def write_fibo2(args):
    return write_sets(args, (
            ("tiny-fibo2", args.seed + 9, lambda ts: fibo2_transformer(ts, args.fibo2_layers)),
            ("tiny-qwen3-vl", args.seed + 10, lambda ts: qwen3_encoder(ts, 36)),
            ("tiny-flux2-vae", args.seed + 11, lambda ts: kl_autoencoder(ts, args.vae_channels, z=32, quant=True))),
        (("tiny-fibo2", "tiny-fibo2-reference", renamed(fibo2_reference_name)),))


# ---- Ernie Image ------------------------------------------------------------------------------

def ernie_image_transformer(ts, layers, width=128, heads=1, ffn=256, channels=128, text=32):
    conv(ts, "x_embedder.proj", channels, width, 1)
    linear(ts, "text_proj", text, width, False)
    linear(ts, "time_embedding.linear_1", width, width)
    linear(ts, "time_embedding.linear_2", width, width)
    linear(ts, "adaLN_modulation.1", width, 6 * width)
    head = width // heads
    for i in range(layers):
        b = "layers.%d." % i
        ts.add(b + "adaLN_sa_ln.weight", (width,))
        for n in ("to_q", "to_k", "to_v"):
            linear(ts, b + "self_attention." + n, width, width, False)
        ts.add(b + "self_attention.norm_q.weight", (head,))
        ts.add(b + "self_attention.norm_k.weight", (head,))
        linear(ts, b + "self_attention.to_out.0", width, width, False)
        ts.add(b + "adaLN_mlp_ln.weight", (width,))
        linear(ts, b + "mlp.gate_proj", width, ffn, False)
        linear(ts, b + "mlp.up_proj", width, ffn, False)
        linear(ts, b + "mlp.linear_fc2", ffn, width, False)
    linear(ts, "final_norm.linear", width, 2 * width)
    linear(ts, "final_linear", width, channels)


def ministral_encoder(ts, layers=26, width=32, inner=64, vocab=131072, heads=32, kv_heads=8, head=128):
    ts.add("model.embed_tokens.weight", (vocab, width))
    for i in range(layers):
        qwen2_layer(ts, "model.layers.%d" % i, width, inner, heads, kv_heads, head, qkv_bias=False)
    ts.add("model.norm.weight", (width,))


def write_ernie_image(args):
    return write_sets(args, (
            ("tiny-ernie-image", args.seed + 9, lambda ts: ernie_image_transformer(ts, args.ernie_image_layers)),
            ("tiny-ministral", args.seed + 10, lambda ts: ministral_encoder(ts)),
            ("tiny-flux2-vae", args.seed + 11, lambda ts: kl_autoencoder(ts, args.vae_channels, z=32))))


# ---- MOSS-Image ------------------------------------------------------------------------------

def moss_image_transformer(ts, layers, width=128, head=32, ffn=256, channels=128, text=32, freq=256):
    linear(ts, "video_embedder", channels, width)
    linear(ts, "text_embedder.proj", text, width)
    for i in range(2):
        b = "text_embedder.blocks.%d." % i
        for n in ("norm1", "norm2"):
            ts.add(b + n + ".weight", (width,))
        for n in ("q_norm", "k_norm"):
            ts.add(b + n + ".weight", (head,))
        linear(ts, b + "qkv", width, 3 * width)
        linear(ts, b + "proj", width, width)
        linear(ts, b + "ffn_up", width, ffn)
        linear(ts, b + "ffn_gate", width, ffn)
        linear(ts, b + "ffn_down", ffn, width)
    linear(ts, "time_embedding.0", freq, width)
    linear(ts, "time_embedding.2", width, width)
    linear(ts, "shared_block_modulation", width, 6 * width)
    linear(ts, "video_head_modulation", width, 2 * width)
    for i in range(layers):
        b = "layers.%d." % i
        for n in ("norm1", "norm2"):
            ts.add(b + n + ".weight", (width,))
        for n in ("q_norm", "k_norm"):
            ts.add(b + n + ".weight", (head,))
        linear(ts, b + "proj.qkv", width, 3 * width, False)
        linear(ts, b + "proj.o", width, width, False)
        linear(ts, b + "proj.ffn_up_gate", width, 2 * ffn, False)
        linear(ts, b + "proj.ffn_down", ffn, width, False)
    ts.add("final_norm_video.weight", (width,))
    linear(ts, "final_linear_video", width, channels, False)


def split_qkv(name, v, fused, parts):
    """The (name, tensor) pairs of a tensor whose name ends in `fused`: a fused query/key/value
    weight split by rows into three, the ending replaced by `parts` % "q", "k" and "v"; any other
    tensor as it is."""
    if not name.endswith(fused):
        return [(name, v)]
    rows = v.shape[0] // 3
    return [(name[:-len(fused)] + parts % n, v[i * rows:(i + 1) * rows]) for i, n in enumerate("qkv")]


def moss_image_diffusers_tensors(tensors):
    """The joint blocks' fused projections stored as three, split by rows."""
    return [t for name, v in tensors for t in split_qkv(name, v, ".proj.qkv.weight", ".proj.%s.weight")]


def qwen3_5_encoder(ts, width=32, ffn=48, vocab=248320, heads=2, kv_heads=1, head=256, linear_head=32,
                    k_heads=1, v_heads=2, kernel=4, layers=2, full_every=2):
    """Every `full_every`-th layer attends in full, the others are gated delta-nets."""
    ts.add("model.embed_tokens.weight", (vocab, width))
    for i in range(layers):
        b = "model.layers.%d" % i
        ts.add(b + ".input_layernorm.weight", (width,))
        if (i + 1) % full_every != 0:
            conv_dim = linear_head * (v_heads + 2 * k_heads)
            linear(ts, b + ".linear_attn.in_proj_qkv", width, conv_dim, False)
            linear(ts, b + ".linear_attn.in_proj_z", width, v_heads * linear_head, False)
            linear(ts, b + ".linear_attn.in_proj_a", width, v_heads, False)
            linear(ts, b + ".linear_attn.in_proj_b", width, v_heads, False)
            linear(ts, b + ".linear_attn.out_proj", v_heads * linear_head, width, False)
            ts.add(b + ".linear_attn.norm.weight", (linear_head,))
            ts.add(b + ".linear_attn.conv1d.weight", (conv_dim, 1, kernel))
            ts.add(b + ".linear_attn.A_log", (v_heads,))
            ts.add(b + ".linear_attn.dt_bias", (v_heads,))
        else:
            linear(ts, b + ".self_attn.q_proj", width, 2 * heads * head, False)
            linear(ts, b + ".self_attn.k_proj", width, kv_heads * head, False)
            linear(ts, b + ".self_attn.v_proj", width, kv_heads * head, False)
            linear(ts, b + ".self_attn.o_proj", heads * head, width, False)
            ts.add(b + ".self_attn.q_norm.weight", (head,))
            ts.add(b + ".self_attn.k_norm.weight", (head,))
        ts.add(b + ".post_attention_layernorm.weight", (width,))
        linear(ts, b + ".mlp.gate_proj", width, ffn, False)
        linear(ts, b + ".mlp.up_proj", width, ffn, False)
        linear(ts, b + ".mlp.down_proj", ffn, width, False)
    ts.add("model.norm.weight", (width,))


def qwen3_5_tokenizer():
    vocab = {sym: i for i, sym in enumerate(byte_symbols())}
    special = (("<|endoftext|>", 248044), ("<|im_start|>", 248045), ("<|im_end|>", 248046), ("<think>", 248068),
               ("</think>", 248069))
    added = []
    for text, i in special:
        vocab[text] = i
        added.append({"id": i, "content": text, "special": True, "normalized": False})
    doc = gpt_oss_tokenizer()
    doc["added_tokens"] = added
    doc["model"]["vocab"] = vocab
    return doc


def write_moss_image(args):
    files = write_sets(args, (
            ("tiny-moss-image", args.seed + 40, lambda ts: moss_image_transformer(ts, args.moss_image_layers)),
            ("tiny-qwen3-5", args.seed + 41, qwen3_5_encoder),
            ("tiny-flux2-vae", args.seed + 42, lambda ts: kl_autoencoder(ts, args.vae_channels, z=32))),
        (("tiny-moss-image", "tiny-moss-image-diffusers", moss_image_diffusers_tensors),))
    return files + "\n" + write_json(args, "tiny-qwen3-5-tokenizer.json", qwen3_5_tokenizer())


# ---- Boogu Image ------------------------------------------------------------------------------

def boogu_image_transformer(ts, layers, width=96, heads=2, kv_heads=1, channels=16, patch=2, caption=32, double=1,
                            refiners=1):
    head, adaln = width // heads, min(width, 1024)
    ffn = (4 * width + 255) // 256 * 256

    def attention(p, q_names, kv_names, out_names):
        for n in q_names:
            linear(ts, p + n, width, heads * head, False)
        for n in kv_names:
            linear(ts, p + n, width, kv_heads * head, False)
        for n in out_names:
            linear(ts, p + n, heads * head, width, False)
        ts.add(p + "norm_q.weight", (head,))
        ts.add(p + "norm_k.weight", (head,))

    def feed_forward(p):
        linear(ts, p + "linear_1", width, ffn, False)
        linear(ts, p + "linear_2", ffn, width, False)
        linear(ts, p + "linear_3", width, ffn, False)

    def norm_zero(p):
        linear(ts, p + "linear", adaln, 4 * width)
        ts.add(p + "norm.weight", (width,))

    def block(p, modulation):
        attention(p + "attn.", ("to_q",), ("to_k", "to_v"), ("to_out.0",))
        feed_forward(p + "feed_forward.")
        if modulation:
            norm_zero(p + "norm1.")
        else:
            ts.add(p + "norm1.weight", (width,))
        for n in ("ffn_norm1", "norm2", "ffn_norm2"):
            ts.add(p + n + ".weight", (width,))

    linear(ts, "x_embedder", patch * patch * channels, width)
    linear(ts, "ref_image_patch_embedder", patch * patch * channels, width)
    ts.add("image_index_embedding", (5, width))
    linear(ts, "time_caption_embed.timestep_embedder.linear_1", 256, adaln)
    linear(ts, "time_caption_embed.timestep_embedder.linear_2", adaln, adaln)
    ts.add("time_caption_embed.caption_embedder.0.weight", (caption,))
    linear(ts, "time_caption_embed.caption_embedder.1", caption, width)
    for r in range(refiners):
        block("noise_refiner.%d." % r, True)
    for r in range(refiners):
        block("ref_image_refiner.%d." % r, True)
    for r in range(refiners):
        block("context_refiner.%d." % r, False)
    for k in range(double):
        d = "double_stream_layers.%d." % k
        attention(d + "img_instruct_attn.", ("processor.img_to_q", "processor.instruct_to_q"),
                  ("processor.img_to_k", "processor.img_to_v", "processor.instruct_to_k", "processor.instruct_to_v"),
                  ("processor.img_out", "processor.instruct_out", "to_out.0"))
        attention(d + "img_self_attn.", ("to_q",), ("to_k", "to_v"), ("to_out.0",))
        feed_forward(d + "img_feed_forward.")
        feed_forward(d + "instruct_feed_forward.")
        for n in ("img_norm1", "img_norm2", "img_norm3", "instruct_norm1", "instruct_norm2"):
            norm_zero(d + n + ".")
        for n in ("img_attn_norm", "img_self_attn_norm", "img_ffn_norm1", "img_ffn_norm2", "instruct_attn_norm",
                  "instruct_ffn_norm1", "instruct_ffn_norm2"):
            ts.add(d + n + ".weight", (width,))
    for i in range(layers):
        block("single_stream_layers.%d." % i, True)
    linear(ts, "norm_out.linear_1", adaln, width)
    linear(ts, "norm_out.linear_2", width, patch * patch * channels)


def write_boogu_image(args):
    return write_sets(args, (
            ("tiny-boogu-image", args.seed + 42, lambda ts: boogu_image_transformer(ts, args.boogu_image_layers)),
            ("tiny-qwen3", args.seed + 5, lambda ts: qwen3_encoder(ts, args.qwen3_layers)),
            ("tiny-flux-vae", args.seed + 6, lambda ts: kl_autoencoder(ts, args.vae_channels, z=16, quant=False))))


# ---- Mage Flow -------------------------------------------------------------------------------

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


# ---- Qwen Image ------------------------------------------------------------------------------

def qwen2_layer(ts, b, width, inner, heads, kv_heads, head, qkv_bias=True):
    """One Qwen2-style block: query, key and value projections (biased unless told), no query/key norms."""
    linear(ts, b + ".self_attn.q_proj", width, heads * head, qkv_bias)
    linear(ts, b + ".self_attn.k_proj", width, kv_heads * head, qkv_bias)
    linear(ts, b + ".self_attn.v_proj", width, kv_heads * head, qkv_bias)
    linear(ts, b + ".self_attn.o_proj", heads * head, width, False)
    linear(ts, b + ".mlp.gate_proj", width, inner, False)
    linear(ts, b + ".mlp.up_proj", width, inner, False)
    linear(ts, b + ".mlp.down_proj", inner, width, False)
    ts.add(b + ".input_layernorm.weight", (width,))
    ts.add(b + ".post_attention_layernorm.weight", (width,))


def qwen25vl_encoder(ts, layers, width=32, inner=64, vocab=151936, heads=28, kv_heads=4, head=128):
    """A Qwen2.5-VL text model: biased query, key and value projections, no query/key norms."""
    ts.add("model.embed_tokens.weight", (vocab, width))
    for i in range(layers):
        qwen2_layer(ts, "model.layers.%d" % i, width, inner, heads, kv_heads, head)
    ts.add("model.norm.weight", (width,))


def qwen_image_transformer(ts, layers, layered, width=128, head=32, channels=16, patch=2, context=32):
    """The Qwen Image (or Layered) transformer: width 128 in heads of 32 (the test override's widths)."""
    linear(ts, "img_in", channels * patch * patch, width)
    linear(ts, "txt_in", context, width)
    ts.add("txt_norm.weight", (context,))
    linear(ts, "time_text_embed.timestep_embedder.linear_1", 256, width)
    linear(ts, "time_text_embed.timestep_embedder.linear_2", width, width)
    if layered:
        ts.add("time_text_embed.addition_t_embedding.weight", (2, width))
    for i in range(layers):
        b = "transformer_blocks.%d" % i
        for name in ("to_q", "to_k", "to_v", "add_q_proj", "add_k_proj", "add_v_proj", "to_out.0", "to_add_out"):
            linear(ts, "%s.attn.%s" % (b, name), width, width)
        for name in ("norm_q", "norm_k", "norm_added_q", "norm_added_k"):
            ts.add("%s.attn.%s.weight" % (b, name), (head,))
        for stream in ("img", "txt"):
            linear(ts, "%s.%s_mod.1" % (b, stream), width, 6 * width)
            linear(ts, "%s.%s_mlp.net.0.proj" % (b, stream), width, 4 * width)
            linear(ts, "%s.%s_mlp.net.2" % (b, stream), 4 * width, width)
    linear(ts, "norm_out.linear", width, 2 * width)
    linear(ts, "proj_out", width, channels * patch * patch)


def qwen_image_2_1_transformer(ts, layers, width=256, head=128, channels=64, context=32, mlp=512):
    """The Qwen Image 2.1 transformer: width 256 in heads of 128, gated feed-forward, no biases."""
    linear(ts, "img_in", channels, width, False)
    ts.add("txt_in.text_norm.weight", (context,))
    linear(ts, "txt_in.in_layer", context, width, False)
    linear(ts, "txt_in.out_layer", width, width, False)
    linear(ts, "time_text_embed.timestep_embedder.linear_1", 256, width, False)
    linear(ts, "time_text_embed.timestep_embedder.linear_2", width, width, False)
    linear(ts, "modulation.1", width, 4 * width, False)
    for i in range(layers):
        b = "transformer_blocks.%d" % i
        for name in ("to_q", "to_k", "to_v", "to_out.0"):
            linear(ts, "%s.attn.%s" % (b, name), width, width, False)
        ts.add(b + ".attn.norm_q.weight", (head,))
        ts.add(b + ".attn.norm_k.weight", (head,))
        linear(ts, b + ".img_mlp.gate_up", width, 2 * mlp, False)
        linear(ts, b + ".img_mlp.out", mlp, width, False)
    linear(ts, "norm_out.linear", width, width, False)
    linear(ts, "proj_out", width, channels, False)


def conv3d(ts, p, cin, cout, k=3):
    kt, kh, kw = k if isinstance(k, tuple) else (k, k, k)
    ts.add(p + ".weight", (cout, cin, kt, kh, kw))
    ts.add(p + ".bias", (cout,))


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


def write_qwen_image(args):
    return write_sets(args, (
        ("tiny-qwen-image", args.seed + 20, lambda ts: qwen_image_transformer(ts, args.qwen_image_layers, False)),
        ("tiny-qwen25vl", args.seed + 21, lambda ts: qwen25vl_encoder(ts, args.qwen3_layers)),
        ("tiny-wan-vae", args.seed + 22, wan_vae_for(26, args.wan_vae_dim))))


def write_qwen_image_layered(args):
    return write_sets(args, (
        ("tiny-qwen-image-layered", args.seed + 23, lambda ts: qwen_image_transformer(ts, args.qwen_image_layers, True)),
        ("tiny-qwen25vl", args.seed + 21, lambda ts: qwen25vl_encoder(ts, args.qwen3_layers)),
        ("tiny-wan-vae-rgba", args.seed + 24, wan_vae_for(27, args.wan_vae_dim))))


def write_qwen_image_2_1(args):
    return write_sets(args, (
        ("tiny-qwen-image-2-1", args.seed + 25, lambda ts: qwen_image_2_1_transformer(ts, args.qwen_image_layers)),
        ("tiny-qwen3", args.seed + 5, lambda ts: qwen3_encoder(ts, args.qwen3_layers)),
        ("tiny-wan-vae-2-1", args.seed + 26, wan_vae_for(28, args.wan_vae_dim))))


# ---- Wan -------------------------------------------------------------------------------------

WAN_WORDS = ("a", "red", "cube", "turning", "slowly", "on", "the", "sea")


def wan_tokenizer():
    """A unigram description: <pad> 0, </s> 1, <unk> 2, the word marker 3, then the words."""
    vocab = [["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0], ["\u2581", -2.0]]
    vocab += [["\u2581" + w, -1.0] for w in WAN_WORDS]
    return {"model": {"type": "Unigram", "unk_id": 2, "vocab": vocab},
            "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True}}


def wan_attention(ts, p, width):
    for proj in ("q", "k", "v", "o"):
        linear(ts, p + proj, width, width)
    ts.add(p + "norm_q.weight", (width,))
    ts.add(p + "norm_k.weight", (width,))


def wan_block(ts, b, width, ffn, image):
    ts.add(b + "modulation", (1, 6, width))
    for attn in ("self_attn", "cross_attn"):
        wan_attention(ts, b + attn + ".", width)
    if image:
        linear(ts, b + "cross_attn.k_img", width, width)
        linear(ts, b + "cross_attn.v_img", width, width)
        ts.add(b + "cross_attn.norm_k_img.weight", (width,))
    norm(ts, b + "norm3", width)
    linear(ts, b + "ffn.0", width, ffn)
    linear(ts, b + "ffn.2", ffn, width)


def wan_transformer(ts, layers, image, width=128, ffn=256, channels=16, context=32, freq=256, image_width=1280,
                    concat=False, vace_layers=0, vace_channels=96, speech_width=0):
    """The Wan transformer (the test override's widths); `image` adds the image-token path; `image` or `concat`
    widen the input by the 20 channels of the mask and image latent; `vace_layers` adds the control blocks on a
    `vace_channels` control latent, `speech_width` the speech conditioning of that feature width (12 injectors)."""
    cin = channels + 20 if image or concat else channels
    ts.add("patch_embedding.weight", (width, cin, 1, 2, 2))
    ts.add("patch_embedding.bias", (width,))
    linear(ts, "text_embedding.0", context, width)
    linear(ts, "text_embedding.2", width, width)
    linear(ts, "time_embedding.0", freq, width)
    linear(ts, "time_embedding.2", width, width)
    linear(ts, "time_projection.1", width, 6 * width)
    for i in range(layers):
        wan_block(ts, "blocks.%d." % i, width, ffn, image)
    for n in range(vace_layers):
        b = "vace_blocks.%d." % n
        wan_block(ts, b, width, ffn, False)
        if n == 0:
            linear(ts, b + "before_proj", width, width)
        linear(ts, b + "after_proj", width, width)
    if vace_layers > 0:
        ts.add("vace_patch_embedding.weight", (width, vace_channels, 1, 2, 2))
        ts.add("vace_patch_embedding.bias", (width,))
    if speech_width > 0:
        q = width // 4
        ts.add("trainable_cond_mask.weight", (3, width))
        # one positive weight per speech-encoder plane
        ts.tensors.append(("casual_audio_encoder.weights", np.ones((1, 25, 1, 1), dtype=np.float16)))
        e = "casual_audio_encoder.encoder."
        for name, cin_, cout in (("conv1_local", speech_width, 4 * q), ("conv1_global", speech_width, q),
                                 ("conv2", q, width // 2), ("conv3", width // 2, width)):
            ts.add(e + name + ".conv.weight", (cout, cin_, 3))
            ts.add(e + name + ".conv.bias", (cout,))
        linear(ts, e + "final_linear", width, width)
        ts.add(e + "padding_tokens", (width,))
        for i in range(12):
            wan_attention(ts, "audio_injector.injector.%d." % i, width)
            linear(ts, "audio_injector.injector_adain_layers.%d.linear" % i, width, 2 * width)
    ts.add("head.modulation", (1, 2, width))
    linear(ts, "head.head", width, channels * 4)
    if image:
        norm(ts, "img_emb.proj.0", image_width)
        linear(ts, "img_emb.proj.1", image_width, image_width)
        linear(ts, "img_emb.proj.3", image_width, width)
        norm(ts, "img_emb.proj.4", width)


def lingbot_video_transformer(ts, layers=2, width=256, heads=2, ffn=256, channels=16, text=32, patch=4):
    linear(ts, "patch_embedder", channels * patch, width)
    linear(ts, "time_embedder.linear_1", 256, width)
    linear(ts, "time_embedder.linear_2", width, width)
    linear(ts, "time_modulation.1", width, 6 * width)
    ts.add("text_embedder.norm.weight", (text,))
    linear(ts, "text_embedder.linear_1", text, width)
    linear(ts, "text_embedder.linear_2", width, width)
    head = width // heads
    for i in range(layers):
        b = "blocks.%d." % i
        ts.add(b + "scale_shift_table", (1, 6 * width))
        for n in ("norm1", "norm_post_attn", "norm2", "norm_post_ffn"):
            ts.add(b + n + ".weight", (width,))
        for proj in ("to_q", "to_k", "to_v"):
            linear(ts, b + "attn." + proj, width, width, False)
        ts.add(b + "attn.norm_q.weight", (head,))
        ts.add(b + "attn.norm_k.weight", (head,))
        linear(ts, b + "attn.to_out", width, width)
        linear(ts, b + "ffn.gate_proj", width, ffn, False)
        linear(ts, b + "ffn.up_proj", width, ffn, False)
        linear(ts, b + "ffn.down_proj", ffn, width, False)
    linear(ts, "norm_out_modulation.1", width, 2 * width)
    linear(ts, "proj_out", width, channels * patch)


def write_lingbot_video(args):
    return write_sets(args, (
            ("tiny-lingbot-video", args.seed + 9, lambda ts: lingbot_video_transformer(ts)),
            ("tiny-qwen3-36", args.seed + 10, lambda ts: qwen3_encoder(ts, 36)),
            ("tiny-wan-vae", args.seed + 11,
             lambda ts: wan_autoencoder(ts, 8, 3, 16, [1, 2, 4, 4], [False, True, True], [True, True, False], False,
                                        res_blocks=1))))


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


def vocoder_activation(ts, p, c):
    """A vocoder's anti-aliased activation: its `c` alphas and betas and the 12-tap resampling filters."""
    ts.add(p + ".act.alpha", (c,))
    ts.add(p + ".act.beta", (c,))
    ts.add(p + ".upsample.filter", (1, 1, 12))
    ts.add(p + ".downsample.lowpass.filter", (1, 1, 12))


# ---- ZoduRuv-U3 ------------------------------------------------------------------------------

def set_values(ts, name, values):
    """Replaces the drawn values of `name` (keeping its place and the generator's state)."""
    if isinstance(ts, ShapeSet):  # shapes only: nothing drawn to replace
        return
    ts.tensors = [(n, np.asarray(values, dtype=np.float16).reshape(v.shape) if n == name else v)
                  for n, v in ts.tensors]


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


# ---- LTX-AV ----------------------------------------------------------------------------------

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


def wav2vec2_encoder(ts, width=64, conv_dim=32, layers=24):
    """The large speech-encoder layout (layer-normed convolutions with biases, pre-norm layers) at
    the test override's widths; 24 layers give the 25 planes the speech model weighs."""
    kernels = (10, 3, 3, 3, 3, 2, 2)
    for i, k in enumerate(kernels):
        p = "feature_extractor.conv_layers.%d." % i
        ts.add(p + "conv.weight", (conv_dim, 1 if i == 0 else conv_dim, k))
        ts.add(p + "conv.bias", (conv_dim,))
        norm(ts, p + "layer_norm", conv_dim)
    norm(ts, "feature_projection.layer_norm", conv_dim)
    linear(ts, "feature_projection.projection", conv_dim, width)
    ts.add("encoder.pos_conv_embed.conv.weight_g", (1, 1, 128))
    ts.add("encoder.pos_conv_embed.conv.weight_v", (width, width // 16, 128))
    ts.add("encoder.pos_conv_embed.conv.bias", (width,))
    for i in range(layers):
        p = "encoder.layers.%d." % i
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            linear(ts, p + "attention." + proj, width, width)
        norm(ts, p + "layer_norm", width)
        linear(ts, p + "feed_forward.intermediate_dense", width, 4 * width)
        linear(ts, p + "feed_forward.output_dense", 4 * width, width)
        norm(ts, p + "final_layer_norm", width)
    norm(ts, "encoder.layer_norm", width)


def write_wan(args):
    tokenizer = wan_tokenizer()
    files = write_sets(args, (
        ("tiny-wan", args.seed + 50, lambda ts: wan_transformer(ts, args.wan_layers, False)),
        ("tiny-wan-i2v", args.seed + 51, lambda ts: wan_transformer(ts, args.wan_layers, True)),
        ("tiny-wan-2-2-i2v", args.seed + 53, lambda ts: wan_transformer(ts, args.wan_layers, False, concat=True)),
        ("tiny-wan-ti2v", args.seed + 54, lambda ts: wan_transformer(ts, args.wan_layers, False, channels=48)),
        ("tiny-wan-vace", args.seed + 56,
         lambda ts: wan_transformer(ts, args.wan_layers, False, vace_layers=args.wan_layers)),
        ("tiny-wan-s2v", args.seed + 57, lambda ts: wan_transformer(ts, args.wan_layers, False, speech_width=64)),
        ("tiny-wav2vec2", args.seed + 58, wav2vec2_encoder),
        ("tiny-umt5", args.seed + 52, lambda ts: t5_encoder(ts, width=32, vocab=len(tokenizer["model"]["vocab"]))),
        ("tiny-wan-vae", args.seed + 22, wan_vae_for(26, args.wan_vae_dim)),
        ("tiny-wan-2-2-vae", args.seed + 55,
         lambda ts: wan_autoencoder(ts, args.wan_vae_dim, 12, 48, [1, 2, 4, 4], [False, True, True],
                                    [True, True, False], True))))
    return files + "\n" + write_json(args, "tiny-umt5-tokenizer.json", tokenizer, compact=False)


def write_wan_high_noise(args):
    """The high-noise expert of a two-expert text-to-video model: the tiny 2.1 text-to-video layout
    with weights of its own (the low-noise expert is tiny-wan of the wan family)."""
    return write_sets(args, (("tiny-wan-high-noise", args.seed + 59,
                              lambda ts: wan_transformer(ts, args.wan_layers, False)),))


# ---- Flux ------------------------------------------------------------------------------------

FLUX_T5_WORDS = ("a", "lighthouse", "at", "dusk", "bowl", "of", "ripe", "cherries")


def flux_t5_tokenizer():
    """A unigram description: <pad> 0, </s> 1, <unk> 2, the word marker 3, then the words."""
    vocab = [["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0], ["\u2581", -2.0]]
    vocab += [["\u2581" + w, -1.0] for w in FLUX_T5_WORDS]
    return {"model": {"type": "Unigram", "unk_id": 2, "vocab": vocab},
            "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True}}


def flux_transformer(ts, double, single, width=128, head=128, mlp=512, patch=2, channels=16, context=32,
                     pooled=768, guidance=True, concat=0, chroma=False, gated=False, approximator=32):
    if chroma == "radiance":
        ts.add("img_in_patch.weight", (width, 3, 16, 16))
        ts.add("img_in_patch.bias", (width,))
    else:
        linear(ts, "img_in", (channels + concat) * patch * patch, width)
    if chroma:
        a = "distilled_guidance_layer."
        h = approximator
        linear(ts, a + "in_proj", 64, h)
        for i in range(5):
            linear(ts, a + "layers.%d.in_layer" % i, h, h)
            linear(ts, a + "layers.%d.out_layer" % i, h, h)
            ts.add(a + "norms.%d.scale" % i, (h,))
        linear(ts, a + "out_proj", h, width)
        guidance, pooled = False, 0
    else:
        linear(ts, "time_in.in_layer", 256, width)
        linear(ts, "time_in.out_layer", width, width)
    if guidance:
        linear(ts, "guidance_in.in_layer", 256, width)
        linear(ts, "guidance_in.out_layer", width, width)
    if pooled:
        linear(ts, "vector_in.in_layer", pooled, width)
        linear(ts, "vector_in.out_layer", width, width)
    if gated:
        ts.add("txt_norm.scale", (context,))
    linear(ts, "txt_in", context, width)
    for i in range(double):
        for stream in ("img", "txt"):
            b = "double_blocks.%d.%s_" % (i, stream)
            if not chroma:
                linear(ts, b + "mod.lin", width, 6 * width)
            linear(ts, b + "attn.qkv", width, 3 * width)
            ts.add(b + "attn.norm.query_norm.scale", (head,))
            ts.add(b + "attn.norm.key_norm.scale", (head,))
            linear(ts, b + "attn.proj", width, width)
            if gated:
                linear(ts, b + "mlp.gate_proj", width, mlp)
                linear(ts, b + "mlp.up_proj", width, mlp)
                linear(ts, b + "mlp.down_proj", mlp, width)
            else:
                linear(ts, b + "mlp.0", width, mlp)
                linear(ts, b + "mlp.2", mlp, width)
    for i in range(single):
        b = "single_blocks.%d." % i
        linear(ts, b + "linear1", width, 3 * width + (2 * mlp if gated else mlp))
        linear(ts, b + "linear2", width + mlp, width)
        if not chroma:
            linear(ts, b + "modulation.lin", width, 3 * width)
        ts.add(b + "norm.query_norm.scale", (head,))
        ts.add(b + "norm.key_norm.scale", (head,))
    if chroma == "radiance":
        nerf, freqs = 64, 8
        linear(ts, "nerf_image_embedder.embedder.0", 3 + freqs * freqs, nerf)
        for i in range(4):
            ts.add("nerf_blocks.%d.norm.scale" % i, (nerf,))
            linear(ts, "nerf_blocks.%d.param_generator" % i, width, 3 * 4 * nerf * nerf)
        ts.add("nerf_final_layer_conv.norm.scale", (nerf,))
        conv(ts, "nerf_final_layer_conv.conv", nerf, 3, 3)
        return
    linear(ts, "final_layer.linear", width, patch * patch * channels)
    if not chroma:
        linear(ts, "final_layer.adaLN_modulation.1", width, 2 * width)


def write_flux(args):
    tokenizer = flux_t5_tokenizer()
    files = write_sets(args, (
            ("tiny-flux", args.seed + 9,
             lambda ts: flux_transformer(ts, args.flux_double_blocks, args.flux_single_blocks)),
            ("tiny-t5", args.seed + 10, lambda ts: t5_encoder(ts, width=32, vocab=len(tokenizer["model"]["vocab"]))),
            ("tiny-flux-vae", args.seed + 6, lambda ts: kl_autoencoder(ts, args.vae_channels, z=16, quant=False))))
    return files + "\n" + write_json(args, "tiny-t5-tokenizer.json", tokenizer, compact=False)


FLUX_DIFFUSERS_NAMES = (
    ("img_in.", "x_embedder."), ("txt_in.", "context_embedder."),
    ("time_in.in_layer.", "time_text_embed.timestep_embedder.linear_1."),
    ("time_in.out_layer.", "time_text_embed.timestep_embedder.linear_2."),
    ("guidance_in.in_layer.", "time_text_embed.guidance_embedder.linear_1."),
    ("guidance_in.out_layer.", "time_text_embed.guidance_embedder.linear_2."),
    ("vector_in.in_layer.", "time_text_embed.text_embedder.linear_1."),
    ("vector_in.out_layer.", "time_text_embed.text_embedder.linear_2."),
    ("final_layer.linear.", "proj_out."), ("final_layer.adaLN_modulation.1.", "norm_out.linear."),
)
FLUX_DIFFUSERS_DOUBLE = (
    ("img_mod.lin.", "norm1.linear."), ("txt_mod.lin.", "norm1_context.linear."),
    ("img_attn.norm.query_norm.scale", "attn.norm_q.weight"), ("img_attn.norm.key_norm.scale", "attn.norm_k.weight"),
    ("txt_attn.norm.query_norm.scale", "attn.norm_added_q.weight"),
    ("txt_attn.norm.key_norm.scale", "attn.norm_added_k.weight"),
    ("img_attn.proj.", "attn.to_out.0."), ("txt_attn.proj.", "attn.to_add_out."),
    ("img_mlp.0.", "ff.net.0.proj."), ("img_mlp.2.", "ff.net.2."),
    ("txt_mlp.0.", "ff_context.net.0.proj."), ("txt_mlp.2.", "ff_context.net.2."),
)
FLUX_DIFFUSERS_SINGLE = (
    ("modulation.lin.", "norm.linear."), ("norm.query_norm.scale", "attn.norm_q.weight"),
    ("norm.key_norm.scale", "attn.norm_k.weight"), ("linear2.", "proj_out."),
)


def flux_diffusers_tensors(tensors, width=128):
    """The stored Flux tensors renamed as diffusers stores them; fused projections split by rows."""
    out = []
    for name, v in tensors:
        kind = name.rsplit(".", 1)[1]
        parts = name.split(".")
        if parts[0] == "double_blocks":
            block, rest = "transformer_blocks.%s." % parts[1], ".".join(parts[2:])
            if rest.startswith(("img_attn.qkv.", "txt_attn.qkv.")):
                names = ("to_q", "to_k", "to_v") if rest.startswith("img") else \
                    ("add_q_proj", "add_k_proj", "add_v_proj")
                for i, n in enumerate(names):
                    out.append(("%sattn.%s.%s" % (block, n, kind), v[i * width:(i + 1) * width]))
                continue
            table = FLUX_DIFFUSERS_DOUBLE
        elif parts[0] == "single_blocks":
            block, rest = "single_transformer_blocks.%s." % parts[1], ".".join(parts[2:])
            if rest.startswith("linear1."):
                for i, n in enumerate(("attn.to_q", "attn.to_k", "attn.to_v")):
                    out.append(("%s%s.%s" % (block, n, kind), v[i * width:(i + 1) * width]))
                out.append(("%sproj_mlp.%s" % (block, kind), v[3 * width:]))
                continue
            table = FLUX_DIFFUSERS_SINGLE
        else:
            block, rest, table = "", name, FLUX_DIFFUSERS_NAMES
        for old, new in table:
            if rest.startswith(old):
                rest = new + rest[len(old):]
                break
        else:
            raise ValueError("no diffusers name for " + name)
        out.append((block + rest, v))
    return out


def write_flux_diffusers(args):
    ts = TensorSet(args.seed + 9)
    flux_transformer(ts, args.flux_double_blocks, args.flux_single_blocks)
    ts.tensors = flux_diffusers_tensors(ts.tensors)
    path = os.path.join(args.out, "tiny-flux-diffusers.safetensors")
    ts.write_safetensors(path, {"format": "pt"})
    return path


def write_ovis(args):
    return write_sets(args, (
            ("tiny-ovis", args.seed + 16,
             lambda ts: flux_transformer(ts, args.flux_double_blocks, args.flux_single_blocks, pooled=0,
                                         guidance=False, gated=True)),
            ("tiny-qwen3", args.seed + 5, lambda ts: qwen3_encoder(ts, args.qwen3_layers))))


LONGCAT_TEXT_WIDTH, LONGCAT_VOCAB = 3584, 151646  # the text width the version is told by; rows up to the chat markers


def write_longcat(args):
    """The Flux-type transformer with the 3584-wide text input, and its Qwen2.5-VL text model as GGUF:
    the embedding table in q2_K and the layer's matrices in q4_0 (random bytes, fixed scales), one
    layer with a 32-wide MLP, its vectors F16."""
    files = write_sets(args, (
            ("tiny-longcat", args.seed + 95,
             lambda ts: flux_transformer(ts, args.flux_double_blocks, args.flux_single_blocks, pooled=0,
                                         guidance=False, context=LONGCAT_TEXT_WIDTH)),))
    ts = TensorSet(args.seed + 96)
    qwen25vl_encoder(ts, 1, width=LONGCAT_TEXT_WIDTH, inner=32, vocab=1)
    entries = [("model.embed_tokens.weight", (LONGCAT_TEXT_WIDTH, LONGCAT_VOCAB), Q2_K,
                q2_k_random(ts.rng, LONGCAT_VOCAB, LONGCAT_TEXT_WIDTH))]
    entries += [(name, tuple(reversed(v.shape)), Q4_0, q4_0_random(ts.rng, *v.shape)) if v.ndim == 2 else
                (name, v.shape, 1, v.astype("<f2").tobytes()) for name, v in ts.tensors[1:]]
    path = write_gguf_data(os.path.join(args.out, "tiny-longcat-qwen25vl.gguf"), entries)
    return files + "\n" + path


def flux2_transformer(ts, double, single, width=128, head=128, mlp=384, channels=128, context=96, dual_time=False):
    linear(ts, "img_in", channels, width, False)
    if dual_time:
        for part in ("semantic", "texture"):
            linear(ts, "dual_time_embed.%s_embedder.linear_1" % part, 256, width // 2, False)
            linear(ts, "dual_time_embed.%s_embedder.linear_2" % part, width // 2, width // 2, False)
    else:
        linear(ts, "time_in.in_layer", 256, width, False)
        linear(ts, "time_in.out_layer", width, width, False)
    linear(ts, "txt_in", context, width, False)
    linear(ts, "double_stream_modulation_img.lin", width, 6 * width, False)
    linear(ts, "double_stream_modulation_txt.lin", width, 6 * width, False)
    linear(ts, "single_stream_modulation.lin", width, 3 * width, False)
    for i in range(double):
        for stream in ("img", "txt"):
            b = "double_blocks.%d.%s_" % (i, stream)
            linear(ts, b + "attn.qkv", width, 3 * width, False)
            ts.add(b + "attn.norm.query_norm.scale", (head,))
            ts.add(b + "attn.norm.key_norm.scale", (head,))
            linear(ts, b + "attn.proj", width, width, False)
            linear(ts, b + "mlp.0", width, 2 * mlp, False)
            linear(ts, b + "mlp.2", mlp, width, False)
    for i in range(single):
        b = "single_blocks.%d." % i
        linear(ts, b + "linear1", width, 3 * width + 2 * mlp, False)
        linear(ts, b + "linear2", width + mlp, width, False)
        ts.add(b + "norm.query_norm.scale", (head,))
        ts.add(b + "norm.key_norm.scale", (head,))
    linear(ts, "final_layer.linear", width, channels, False)
    linear(ts, "final_layer.adaLN_modulation.1", width, 2 * width, False)


def write_flux2_set(args, klein):
    if klein == "sefi":
        transformer = ("tiny-sefi", args.seed + 21,
                       lambda ts: flux2_transformer(ts, args.flux_double_blocks, args.flux_single_blocks,
                                                    channels=144, dual_time=True))
        encoder = ("tiny-qwen3", args.seed + 5, lambda ts: qwen3_encoder(ts, args.qwen3_layers))
    elif klein:
        transformer = ("tiny-flux2-klein", args.seed + 17,
                       lambda ts: flux2_transformer(ts, args.flux_double_blocks, args.flux_single_blocks))
        encoder = ("tiny-qwen3", args.seed + 5, lambda ts: qwen3_encoder(ts, args.qwen3_layers))
    else:
        transformer = ("tiny-flux2", args.seed + 19, lambda ts: flux2_transformer(ts, args.flux_double_blocks, 48))
        encoder = ("tiny-mistral", args.seed + 20,
                   lambda ts: qwen3_encoder(ts, args.qwen3_layers, vocab=131072, qk_norm=False))
    return write_sets(args, (
            transformer, encoder,
            ("tiny-flux2-vae", args.seed + 18, lambda ts: kl_autoencoder(ts, args.vae_channels, z=32, quant=True))))


def flux_variant_writer(name, seed_offset, concat, chroma=False):
    def write(args):
        ts = TensorSet(args.seed + seed_offset)
        flux_transformer(ts, args.flux_double_blocks, args.flux_single_blocks, concat=concat, chroma=chroma)
        path = os.path.join(args.out, name + ".safetensors")
        ts.write_safetensors(path, {"format": "pt"})
        return path
    return write


def flux3_block(ts, p, width, mlp, head=128):
    for name in ("q_proj", "k_proj", "v_proj", "attn_out"):
        linear(ts, p + name, width, width, False)
    linear(ts, p + "mlp_in", width, 2 * mlp, False)
    linear(ts, p + "mlp_out", mlp, width, False)
    ts.add(p + "norm.query_norm.scale", (head,))
    ts.add(p + "norm.key_norm.scale", (head,))


def flux3_transformer(ts, blocks, width=256, mlp=384, channels=128, context=256, flow_map=False, single=None):
    linear(ts, "txt_in", context, width, False)
    linear(ts, "time_in.in_layer", 256, width, False)
    linear(ts, "time_in.out_layer", width, width, False)
    if flow_map:
        linear(ts, "ref_time_in.in_layer", 256, width, False)
        linear(ts, "ref_time_in.out_layer", width, width, False)
    for s in ("image", "image_cond", "txt"):
        linear(ts, "early_stream_modulations.%s.lin" % s, width, 3 * width, False)
        linear(ts, "single_stream_modulations.%s.lin" % s, width, 3 * width, False)
        for i in range(blocks):
            flux3_block(ts, ("txt_mode_blocks.%d." % i) if s == "txt" else ("content_mode_blocks.%s.%d." % (s, i)),
                        width, mlp)
        if s != "txt":
            linear(ts, "emb_in." + s, channels, width, False)
    for i in range(blocks if single is None else single):
        flux3_block(ts, "single_blocks.%d." % i, width, mlp)
    linear(ts, "final_layer.image.linear", width, channels, False)
    linear(ts, "final_layer.image.adaLN_modulation.1", width, 2 * width, False)


# The diffusers name of each stored Flux.3 name (the rest keep theirs).
FLUX3_DIFFUSERS_PREFIXES = [("content_mode_blocks.", "mode_blocks."), ("single_blocks.", "single_transformer_blocks.")]
FLUX3_DIFFUSERS_PARTS = [(".q_proj.", ".attn.to_q."), (".k_proj.", ".attn.to_k."), (".v_proj.", ".attn.to_v."),
                         (".attn_out.", ".attn.to_out.0."), (".mlp_in.", ".ff.linear_in."),
                         (".mlp_out.", ".ff.linear_out.")]


def flux3_diffusers_name(name):
    for old, new in FLUX3_DIFFUSERS_PREFIXES:
        if name.startswith(old):
            name = new + name[len(old):]
            break
    for old, new in FLUX3_DIFFUSERS_PARTS:
        name = name.replace(old, new)
    return name


def write_flux3_flow_map(args):
    return write_sets(args, (("tiny-flux3-flow-map", args.seed + 23,
                              lambda ts: flux3_transformer(ts, args.flux3_blocks, flow_map=True)),))


def write_flux3(args, diffusers=False):
    transformer = ("tiny-flux3", args.seed + 22, lambda ts: flux3_transformer(ts, args.flux3_blocks))
    if diffusers:
        return write_sets(args, (transformer,), (("tiny-flux3", "tiny-flux3-diffusers", renamed(flux3_diffusers_name)),))
    return write_sets(args, (
            transformer,
            ("tiny-qwen3-36", args.seed + 10, lambda ts: qwen3_encoder(ts, 36)),
            ("tiny-flux2-vae", args.seed + 18, lambda ts: kl_autoencoder(ts, args.vae_channels, z=32, quant=True))))


# ---- PuLID -----------------------------------------------------------------------------------

def write_gguf(path, tensors, alignment=32):
    """A GGUF (version 3) file of (name, F32 or F16 array) pairs without metadata; array axes in
    numpy order (the file's extents are reversed)."""
    types = {np.dtype("float32"): 0, np.dtype("float16"): 1}
    return write_gguf_data(path, [(name, tuple(reversed(v.shape)), types[v.dtype],
                                   np.ascontiguousarray(v).astype(v.dtype.newbyteorder("<")).tobytes())
                                  for name, v in tensors], alignment)


def write_gguf_data(path, entries, alignment=32):
    """A GGUF (version 3) file without metadata of (name, extents innermost first, type id, stored
    bytes) entries."""
    text = lambda v: struct.pack("<Q", len(v.encode())) + v.encode()
    head = b"GGUF" + struct.pack("<IQQ", 3, len(entries), 0)
    offset, pads = 0, []
    for name, ne, kind, data in entries:
        head += text(name) + struct.pack("<I", len(ne)) + struct.pack("<%dQ" % len(ne), *ne)
        head += struct.pack("<IQ", kind, offset)
        pads.append(b"\0" * (-len(data) % alignment))
        offset += len(data) + len(pads[-1])
    with open(path, "wb") as f:
        f.write(head + b"\0" * (-len(head) % alignment))
        for (_, _, _, data), pad in zip(entries, pads):
            f.write(data)
            f.write(pad)
    return path


Q4_0 = 2  # the tensor library's type id of 4-bit blocks: an F16 scale d, then 32 nibbles (value (q - 8) d)
Q4_0_SCALE = 2.0 ** -7


Q2_K = 10  # 256 values a block: 16 scale bytes (scale and minimum nibbles), 64 bytes of 2-bit quants, F16 d, dmin
Q2_K_SCALE = 2.0 ** -9


def q2_k_random(rng, rows, cols):
    """Stored bytes of a (rows, cols) q2_K tensor: random scale and quant bytes, every block's d and
    dmin Q2_K_SCALE."""
    blocks = np.empty((rows * (cols // 256), 84), dtype=np.uint8)
    blocks[:, :80] = rng.integers(0, 256, size=(blocks.shape[0], 80), dtype=np.uint8)
    blocks[:, 80:] = np.frombuffer(np.array([Q2_K_SCALE] * 2, dtype="<f2").tobytes(), dtype=np.uint8)
    return blocks.tobytes()


def q4_0_random(rng, rows, cols):
    """Stored bytes of a (rows, cols) q4_0 tensor: random nibbles, every block's scale Q4_0_SCALE."""
    blocks = np.empty((rows * (cols // 32), 18), dtype=np.uint8)
    blocks[:, :2] = np.frombuffer(np.float16(Q4_0_SCALE).astype("<f2").tobytes(), dtype=np.uint8)
    blocks[:, 2:] = rng.integers(0, 256, size=(blocks.shape[0], 16), dtype=np.uint8)
    return blocks.tobytes()


def pulid_blocks(ts, count, width=128, ids=2048, heads=16, head=128):
    for k in range(count):
        p = "pulid_ca.%d." % k
        norm(ts, p + "norm1", ids)
        norm(ts, p + "norm2", width)
        linear(ts, p + "to_q", width, heads * head, False)
        linear(ts, p + "to_kv", ids, 2 * heads * head, False)
        linear(ts, p + "to_out", heads * head, width, False)


def write_pulid(args, tokens=4, ids=2048):
    count = -(-args.flux_double_blocks // 2) + -(-args.flux_single_blocks // 4)
    files = write_sets(args, (("tiny-pulid", args.seed + 40, lambda ts: pulid_blocks(ts, count)),))
    embedding = np.random.default_rng(args.seed + 40).uniform(-1.0, 1.0, size=(tokens, ids)).astype(np.float16)
    return files + "\n" + write_gguf(os.path.join(args.out, "tiny-pulid-id.gguf"), [("pulid_id", embedding)])


# ---- Ming-Image -------------------------------------------------------------------------------

def ming_image_transformer(ts, layers, width=256, ffn=768, patch=2, channels=16, caption=32, heads=2, head=128,
                           refiners=1):
    def block(p, modulation):
        a = p + ".attention"
        linear(ts, a + ".to_q", width, heads * head, False)
        linear(ts, a + ".to_k", width, heads * head, False)
        linear(ts, a + ".to_v", width, heads * head, False)
        linear(ts, a + ".to_out.0", heads * head, width, False)
        ts.add(a + ".q_norm.weight", (head,))
        ts.add(a + ".k_norm.weight", (head,))
        linear(ts, p + ".feed_forward.w1", width, ffn, False)
        linear(ts, p + ".feed_forward.w2", ffn, width, False)
        linear(ts, p + ".feed_forward.w3", width, ffn, False)
        for name in ("attention_norm1", "ffn_norm1", "attention_norm2", "ffn_norm2"):
            ts.add("%s.%s.weight" % (p, name), (width,))
        if modulation:
            linear(ts, p + ".adaLN_modulation.0", min(width, 256), 4 * width)

    linear(ts, "x_embedder", channels * patch * patch, width)
    linear(ts, "t_embedder.mlp.0", 256, 1024)
    linear(ts, "t_embedder.mlp.2", 1024, min(width, 256))
    ts.add("cap_embedder.0.weight", (caption,))
    linear(ts, "cap_embedder.1", caption, width)
    for group, count, modulation in (("noise_refiner", refiners, True), ("context_refiner", refiners, False),
                                     ("layers", layers, True)):
        for i in range(count):
            block("%s.%d" % (group, i), modulation)
    linear(ts, "final_layer.linear", width, patch * patch * channels)
    linear(ts, "final_layer.adaLN_modulation.1", min(width, 256), width)


def ling_encoder(ts, layers=12, width=32, inner=48, expert=16, experts=8, vocab=157184, heads=2, kv_heads=1, head=128,
                 connector_layers=2, queries=8, caption=32, direct=256, connector=None, connector_inner=None,
                 connector_heads=None, connector_kv_heads=None):
    """The backbone, and the connector at the backbone's widths unless given its own."""
    cw, ci = connector or width, connector_inner or inner
    ch, ckv = connector_heads or heads, connector_kv_heads or kv_heads
    b = "backbone."
    ts.add(b + "embed_tokens.weight", (vocab, width))
    for i in range(layers):
        p = b + "layers.%d" % i
        linear(ts, p + ".self_attn.query_key_value", width, (heads + 2 * kv_heads) * head, False)
        linear(ts, p + ".self_attn.o_proj", heads * head, width, False)
        ts.add(p + ".self_attn.q_norm.weight", (head,))
        ts.add(p + ".self_attn.k_norm.weight", (head,))
        ts.add(p + ".input_layernorm.weight", (width,))
        ts.add(p + ".post_attention_layernorm.weight", (width,))
        m = p + ".mlp"
        if i == 0:
            linear(ts, m + ".gate_proj", width, inner, False)
            linear(ts, m + ".up_proj", width, inner, False)
            linear(ts, m + ".down_proj", inner, width, False)
            continue
        routed_mlp(ts, m, width, expert, experts, ("gate", "image_gate"))
    ts.add(b + "norm.weight", (width,))
    c = "connector."
    for i in range(connector_layers):
        qwen2_layer(ts, c + "layers.%d" % i, cw, ci, ch, ckv, head)
    ts.add(c + "norm.weight", (cw,))
    linear(ts, "proj_in", width, cw)
    linear(ts, "proj_out", cw, caption)
    ts.add("proj_directvlm.0.weight", (3 * width,))
    linear(ts, "proj_directvlm.1", 3 * width, direct)
    ts.add("query_tokens_dict.16x16", (queries, width))


def ming_image_original_name(name):
    """The transformer's name as the converter reads it."""
    for stored, original in (("x_embedder.", "all_x_embedder.2-1."), ("final_layer.", "all_final_layer.2-1."),
                             ("attention.q_norm.", "attention.norm_q."), ("attention.k_norm.", "attention.norm_k.")):
        if name.startswith(stored) or stored.startswith("attention.") and stored in name:
            return name.replace(stored, original, 1)
    return name


def ling_original_name(name):
    """The text encoder's name as the converter reads it."""
    if name == "query_tokens_dict.16x16":
        return "query_tokens"
    name = name.replace("backbone.", "thinker.", 1) if name.startswith("backbone.") else name
    if name.startswith("thinker."):
        name = name.replace("self_attn.query_key_value.", "attention.query_key_value.")
        name = name.replace("self_attn.o_proj.", "attention.dense.")
        name = name.replace("mlp.gate.weight", "mlp.gate.proj.weight")
        name = name.replace("mlp.image_gate.weight", "mlp.image_gate.proj.weight")
    return name


def ling_tokenizer():
    vocab = {sym: i for i, sym in enumerate(byte_symbols())}
    special = (("<role>", 156900), ("</role>", 156901), ("<|role_end|>", 156902), ("<|endoftext|>", 156895))
    added = []
    for text, i in special:
        vocab[text] = i
        added.append({"id": i, "content": text, "special": True, "normalized": False})
    doc = gpt_oss_tokenizer()
    doc["added_tokens"] = added
    doc["model"]["vocab"] = vocab
    return doc


def write_ming_image(args):
    files = write_sets(args, (
            ("tiny-ming-image", args.seed + 30, lambda ts: ming_image_transformer(ts, args.ming_image_layers)),
            ("tiny-ling", args.seed + 31, ling_encoder),
            ("tiny-wan-vae-rgba", args.seed + 32, wan_vae_for(27, args.wan_vae_dim))),
        (("tiny-ming-image", "tiny-ming-image-original", renamed(ming_image_original_name)),
         ("tiny-ling", "tiny-ling-original", renamed(ling_original_name))))
    return files + "\n" + write_json(args, "tiny-ling-tokenizer.json", ling_tokenizer())


# ---- Krea2 ----------------------------------------------------------------------------------

def krea2_attention(ts, p, width, heads, kv_heads, head):
    linear(ts, p + "wq", width, heads * head, False)
    linear(ts, p + "wk", width, kv_heads * head, False)
    linear(ts, p + "wv", width, kv_heads * head, False)
    linear(ts, p + "gate", width, width, False)
    ts.add(p + "qknorm.qnorm.scale", (head,))
    ts.add(p + "qknorm.knorm.scale", (head,))
    linear(ts, p + "wo", width, width, False)


def krea2_block(ts, p, width, heads, kv_heads, head, mult=4):
    hidden = ((2 * width) // 3 * mult + 127) // 128 * 128
    ts.add(p + "prenorm.scale", (width,))
    ts.add(p + "postnorm.scale", (width,))
    krea2_attention(ts, p + "attn.", width, heads, kv_heads, head)
    linear(ts, p + "mlp.gate", width, hidden, False)
    linear(ts, p + "mlp.up", width, hidden, False)
    linear(ts, p + "mlp.down", hidden, width, False)


def krea2_transformer(ts, layers, width=128, heads=4, kv_heads=2, text=32, text_layers=12, text_heads=2,
                      channels=16, patch=2, time=256):
    head, text_head = width // heads, text // text_heads
    linear(ts, "first", channels * patch * patch, width)
    linear(ts, "tmlp.0", time, width)
    linear(ts, "tmlp.2", width, width)
    for stage in ("layerwise_blocks", "refiner_blocks"):
        for i in range(2):
            krea2_block(ts, "txtfusion.%s.%d." % (stage, i), text, text_heads, text_heads, text_head)
        if stage == "layerwise_blocks":
            linear(ts, "txtfusion.projector", text_layers, 1, False)
    ts.add("txtmlp.0.scale", (text,))
    linear(ts, "txtmlp.1", text, width)
    linear(ts, "txtmlp.3", width, width)
    linear(ts, "tproj.1", width, 6 * width)
    for i in range(layers):
        ts.add("blocks.%d.mod.lin" % i, (6 * width,))
        krea2_block(ts, "blocks.%d." % i, width, heads, kv_heads, head)
    ts.add("last.norm.scale", (width,))
    linear(ts, "last.linear", width, channels * patch * patch)
    ts.add("last.modulation.lin", (2, width))


# The diffusers-style name of each stored Krea2 name (the rest keep theirs).
KREA2_DIFFUSERS_PREFIXES = [("first.", "img_in."), ("tmlp.0.", "time_embed.linear_1."),
                            ("tmlp.2.", "time_embed.linear_2."), ("tproj.1.", "time_mod_proj."),
                            ("txtmlp.0.", "txt_in.norm."), ("txtmlp.1.", "txt_in.linear_1."),
                            ("txtmlp.3.", "txt_in.linear_2."), ("txtfusion.", "text_fusion."),
                            ("blocks.", "transformer_blocks."), ("last.norm.scale", "final_layer.norm.weight"),
                            ("last.modulation.lin", "final_layer.modulation.weight"), ("last.", "final_layer.")]
KREA2_DIFFUSERS_PARTS = [("attn.wo.", "attn.to_out.0."), ("attn.gate.", "attn.to_gate."), ("attn.wq.", "attn.to_q."),
                         ("attn.wk.", "attn.to_k."), ("attn.wv.", "attn.to_v."), ("mlp.gate.", "ff.gate."),
                         ("mlp.up.", "ff.up."), ("mlp.down.", "ff.down.")]


def krea2_diffusers_name(name):
    for old, new in KREA2_DIFFUSERS_PREFIXES:
        if name.startswith(old):
            name = new + name[len(old):]
            break
    for old, new in KREA2_DIFFUSERS_PARTS:
        name = name.replace(old, new)
    return name


def write_krea2(args):
    return write_sets(args, (
            ("tiny-krea2", args.seed + 9, lambda ts: krea2_transformer(ts, args.krea2_layers)),
            ("tiny-qwen3-36", args.seed + 10, lambda ts: qwen3_encoder(ts, 36)),
            ("tiny-wan-vae", args.seed + 11,
             lambda ts: wan_autoencoder(ts, 8, 3, 16, [1, 2, 4, 4], [False, True, True], [True, True, False], False,
                                        res_blocks=1))))


def write_krea2_diffusers(args):
    ts = TensorSet(args.seed + 9)
    krea2_transformer(ts, args.krea2_layers)
    ts.tensors = [(krea2_diffusers_name(n), v) for n, v in ts.tensors]
    path = os.path.join(args.out, "tiny-krea2-diffusers.safetensors")
    ts.write_safetensors(path, {"format": "pt"})
    return path


# ---- image upscalers -------------------------------------------------------------------------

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


def write_mosr(args):
    ts = TensorSet(args.seed + 10)
    mosr(ts, args.mosr_blocks, args.mosr_scale)
    path = os.path.join(args.out, "tiny-mosr.safetensors")
    ts.write_safetensors(path, {"format": "pt"})
    return path


# ---- object detector -------------------------------------------------------------------------

def yolo_conv(ts, p, cin, cout, k):
    ts.add(p + ".conv.weight", (cout, cin, k, k))
    ts.add(p + ".conv.bias", (cout,))


def yolo_c2f(ts, p, cin, cout, c, n):
    yolo_conv(ts, p + ".cv1", cin, 2 * c, 1)
    yolo_conv(ts, p + ".cv2", (n + 2) * c, cout, 1)
    for j in range(n):
        yolo_conv(ts, "%s.m.%d.cv1" % (p, j), c, c, 3)
        yolo_conv(ts, "%s.m.%d.cv2" % (p, j), c, c, 3)


def yolov8_detector(ts, reg_max, classes, box=16, cls=8):
    ch = {0: 8, 1: 16, 2: 16, 3: 16, 4: 16, 5: 32, 6: 32, 7: 32, 8: 32, 9: 32, 12: 16, 15: 16, 16: 16, 18: 16,
          19: 32, 21: 32}
    c2f = {2: (ch[1], 8, 1), 4: (ch[3], 8, 2), 6: (ch[5], 16, 1), 8: (ch[7], 16, 1), 12: (ch[9] + ch[6], 8, 1),
           15: (ch[12] + ch[4], 8, 1), 18: (ch[16] + ch[12], 8, 1), 21: (ch[19] + ch[9], 16, 1)}
    convs = {0: 3, 1: ch[0], 3: ch[2], 5: ch[4], 7: ch[6], 16: ch[15], 19: ch[18]}
    for layer in sorted(list(ch) + [22]):
        p = "model.%d" % layer
        if layer in convs:
            yolo_conv(ts, p, convs[layer], ch[layer], 3)
        elif layer in c2f:
            cin, c, n = c2f[layer]
            yolo_c2f(ts, p, cin, ch[layer], c, n)
        elif layer == 9:
            yolo_conv(ts, p + ".cv1", ch[8], ch[8] // 2, 1)
            yolo_conv(ts, p + ".cv2", 2 * ch[8], ch[9], 1)
        elif layer == 22:
            for i, cin in enumerate((ch[15], ch[18], ch[21])):
                for branch, width, out in (("cv2", box, 4 * reg_max), ("cv3", cls, classes)):
                    q = "%s.%s.%d" % (p, branch, i)
                    yolo_conv(ts, q + ".0", cin, width, 3)
                    yolo_conv(ts, q + ".1", width, width, 3)
                    ts.add(q + ".2.weight", (out, width, 1, 1))
                    ts.add(q + ".2.bias", (out,))


def write_yolov8(args):
    ts = TensorSet(args.seed + 9)
    yolov8_detector(ts, args.yolov8_reg_max, args.yolov8_classes)
    names = {str(k): (["face", "hand"][k] if k < 2 else "class%d" % k) for k in range(args.yolov8_classes)}
    path = os.path.join(args.out, "tiny-yolov8.safetensors")
    ts.write_safetensors(path, {"format": "pt", "yolov8.names": json.dumps(names)})
    return path


class SetTensors:
    """A tensor set whose values are zeros until set by hand (no generator)."""

    def __init__(self):
        self.tensors = []

    def add(self, name, shape):
        self.tensors.append((name, np.zeros(tuple(int(s) for s in shape), dtype=np.float16)))

    def get(self, name):
        return next(v for n, v in self.tensors if n == name)

    write_safetensors = TensorSet.write_safetensors


def yolov8_square_detector(ts, reg_max=16):
    yolov8_detector(ts, reg_max, 1)
    w = ts.get
    # Layer 0: eight times the RGB mean of the 2 x 2 pixels at (2i, 2j) (taps 1 and 2 of the padded 3 x 3
    # window); at that size SiLU passes a white block almost unchanged.
    w("model.0.conv.weight")[0, :, 1:3, 1:3] = 2.0 / 3.0
    for layer in (1, 3, 5, 7, 19):
        w("model.%d.conv.weight" % layer)[0, 0, 1:3, 1:3] = 0.25
    for layer in (2, 4, 6, 8):  # first half of the split straight through; the bottlenecks see zeros
        w("model.%d.cv1.conv.weight" % layer)[0, 0] = 1.0
        w("model.%d.cv2.conv.weight" % layer)[0, 0] = 1.0
    w("model.9.cv1.conv.weight")[0, 0] = 1.0
    w("model.9.cv2.conv.weight")[0, 0] = 1.0  # the unpooled map only
    # Layer 21 reads layer 9's first channel, which follows layer 19's 32 in the concatenation.
    w("model.21.cv1.conv.weight")[0, 32] = 1.0
    w("model.21.cv2.conv.weight")[0, 0] = 1.0
    w("model.22.cv3.2.0.conv.weight")[0, 0, 1, 1] = 1.0
    w("model.22.cv3.2.1.conv.weight")[0, 0, 1, 1] = 1.0
    # A white block reaches the class layer at about 7.95 (19 SiLUs), a block of mean 0.5 at about 1.2.
    w("model.22.cv3.2.2.weight")[0, 0] = 1.16
    w("model.22.cv3.2.2.bias")[0] = -4.6
    for i in (0, 1):
        w("model.22.cv3.%d.2.bias" % i)[0] = -20.0
    for i in (0, 1, 2):
        bias = w("model.22.cv2.%d.2.bias" % i)
        bias[:] = -60000.0  # exp() of it is 0: only bins 0 and 1 count, each at one half
        for side in range(4):
            bias[side * reg_max:side * reg_max + 2] = 0.0


def write_yolov8_square(args):
    ts = SetTensors()
    yolov8_square_detector(ts, args.yolov8_reg_max)
    path = os.path.join(args.out, "tiny-yolov8-square.safetensors")
    ts.write_safetensors(path, {"format": "pt", "yolov8.names": json.dumps({"0": "square"})})
    return path


# ---- HiDream O1 ------------------------------------------------------------------------------

def hidream_o1_model(ts, layers, width=64, heads=1, kv_heads=1, head=128, ffn=128, vocab=151936, patch=32,
                     v_width=16, v_ffn=24, v_heads=2, v_positions=16, v_patch=16, v_temporal=2, v_merge=2, v_layers=1):
    m = "model."
    ts.add(m + "language_model.embed_tokens.weight", (vocab, width))
    for i in range(layers):
        b = m + "language_model.layers.%d." % i
        ts.add(b + "input_layernorm.weight", (width,))
        linear(ts, b + "self_attn.q_proj", width, heads * head, False)
        linear(ts, b + "self_attn.k_proj", width, kv_heads * head, False)
        linear(ts, b + "self_attn.v_proj", width, kv_heads * head, False)
        linear(ts, b + "self_attn.o_proj", heads * head, width, False)
        ts.add(b + "self_attn.q_norm.weight", (head,))
        ts.add(b + "self_attn.k_norm.weight", (head,))
        ts.add(b + "post_attention_layernorm.weight", (width,))
        linear(ts, b + "mlp.gate_proj", width, ffn, False)
        linear(ts, b + "mlp.up_proj", width, ffn, False)
        linear(ts, b + "mlp.down_proj", ffn, width, False)
    ts.add(m + "language_model.norm.weight", (width,))
    linear(ts, m + "t_embedder1.mlp.0", 256, width)
    linear(ts, m + "t_embedder1.mlp.2", width, width)
    pixels = 3 * patch * patch
    linear(ts, m + "x_embedder.proj1", pixels, width // 4, False)
    linear(ts, m + "x_embedder.proj2", width // 4, width)
    linear(ts, m + "final_layer2.linear", width, pixels)
    v = m + "visual."
    ts.add(v + "patch_embed.proj.weight", (v_width, 3, v_temporal, v_patch, v_patch))
    ts.add(v + "patch_embed.proj.bias", (v_width,))
    ts.add(v + "pos_embed.weight", (v_positions, v_width))
    for k in range(v_layers):
        b = v + "blocks.%d." % k
        for n in ("norm1", "norm2"):
            ts.add(b + n + ".weight", (v_width,))
            ts.add(b + n + ".bias", (v_width,))
        linear(ts, b + "attn.qkv", v_width, 3 * v_width)
        linear(ts, b + "attn.proj", v_width, v_width)
        linear(ts, b + "mlp.linear_fc1", v_width, v_ffn)
        linear(ts, b + "mlp.linear_fc2", v_ffn, v_width)
    merged = v_width * v_merge * v_merge
    ts.add(v + "merger.norm.weight", (v_width,))
    ts.add(v + "merger.norm.bias", (v_width,))
    linear(ts, v + "merger.linear_fc1", merged, merged)
    linear(ts, v + "merger.linear_fc2", merged, width)


def write_hidream_o1(args):
    ts = TensorSet(args.seed + 40)
    hidream_o1_model(ts, args.hidream_o1_layers)
    path = os.path.join(args.out, "tiny-hidream-o1.safetensors")
    ts.write_safetensors(path, {"format": "pt"})
    return path


# ---- Anima -----------------------------------------------------------------------------------

def anima_attention(ts, p, width, source, inner, head, out):
    linear(ts, p + ".q_proj", width, inner, False)
    linear(ts, p + ".k_proj", source, inner, False)
    linear(ts, p + ".v_proj", source, inner, False)
    ts.add(p + ".q_norm.weight", (head,))
    ts.add(p + ".k_norm.weight", (head,))
    linear(ts, p + "." + out, inner, width, False)


def anima_transformer(ts, layers, root="net.", width=64, heads=2, head=32, context=32, llm=32, adapter_heads=2,
                      channels=16, patch=2, rank=256, vocab=32128, adapter_blocks=1):
    n = root
    linear(ts, n + "x_embedder.proj.1", (channels + 1) * patch * patch, width, False)
    linear(ts, n + "t_embedder.1.linear_1", width, width, False)
    linear(ts, n + "t_embedder.1.linear_2", width, 3 * width, False)
    ts.add(n + "t_embedding_norm.weight", (width,))
    for i in range(layers):
        b = n + "blocks.%d." % i
        for m in ("adaln_modulation_self_attn", "adaln_modulation_cross_attn", "adaln_modulation_mlp"):
            linear(ts, b + m + ".1", width, rank, False)
            linear(ts, b + m + ".2", rank, 3 * width, False)
        anima_attention(ts, b + "self_attn", width, width, heads * head, head, "output_proj")
        anima_attention(ts, b + "cross_attn", width, context, heads * head, head, "output_proj")
        linear(ts, b + "mlp.layer1", width, 4 * width, False)
        linear(ts, b + "mlp.layer2", 4 * width, width, False)
    linear(ts, n + "final_layer.adaln_modulation.1", width, rank, False)
    linear(ts, n + "final_layer.adaln_modulation.2", rank, 2 * width, False)
    linear(ts, n + "final_layer.linear", width, patch * patch * channels, False)
    a = n + "llm_adapter."
    ts.add(a + "embed.weight", (vocab, context))
    for k in range(adapter_blocks):
        b = a + "blocks.%d." % k
        ts.add(b + "norm_self_attn.weight", (context,))
        anima_attention(ts, b + "self_attn", context, context, context, context // adapter_heads, "o_proj")
        ts.add(b + "norm_cross_attn.weight", (context,))
        anima_attention(ts, b + "cross_attn", context, llm, context, context // adapter_heads, "o_proj")
        ts.add(b + "norm_mlp.weight", (context,))
        linear(ts, b + "mlp.0", context, 4 * context)
        linear(ts, b + "mlp.2", 4 * context, context)
    linear(ts, a + "out_proj", context, context)
    ts.add(a + "norm.weight", (context,))


def write_anima(args):
    paths = write_sets(args, (
        ("tiny-anima", args.seed + 40, lambda ts: anima_transformer(ts, args.anima_layers)),
        ("tiny-anima-unrooted", args.seed + 40, lambda ts: anima_transformer(ts, args.anima_layers, root="")),
        ("tiny-qwen3", args.seed + 5, lambda ts: qwen3_encoder(ts, args.qwen3_layers)),
        ("tiny-wan-vae", args.seed + 22, wan_vae_for(26, args.wan_vae_dim))))
    path = os.path.join(args.out, "tiny-t5-tokenizer.json")
    with open(path, "w") as f:
        json.dump(anima_t5_tokenizer(), f)
    return paths + "\n" + path


def anima_t5_tokenizer():
    """The Flux description with "red" and "apple" after its words (ids 12 and 13), so that a
    prompt of known Qwen2 ids reads as words on the T5 side too."""
    description = flux_t5_tokenizer()
    description["model"]["vocab"] += [["\u2581red", -1.0], ["\u2581apple", -1.0]]
    return description


FAMILIES = {"sd1": write_sd1, "sd1-lora": write_sd1_lora, "sd1-merged": write_sd1_merged}
FAMILIES["pixart"] = write_pixart
FAMILIES.update({"sd1-controlnet": write_sd1_controlnet, "sd1-ip-adapter": write_sd1_ip_adapter,
                 "clip-vision-h": write_clip_vision_h})
FAMILIES["sd1-motion"] = write_sd1_motion
FAMILIES["sd3"] = write_sd3
FAMILIES["sdxl"] = write_sdxl
FAMILIES["sd2"] = write_sd2
FAMILIES["z-image"] = write_z_image
FAMILIES["z-image-control"] = write_z_image_control
FAMILIES["z-image-l2p"] = write_z_image_l2p
FAMILIES["flux"] = write_flux
FAMILIES["anima"] = write_anima
FAMILIES["t5-released"] = write_t5_released
FAMILIES["flux-diffusers"] = write_flux_diffusers
FAMILIES["ovis"] = write_ovis
FAMILIES["longcat"] = write_longcat
FAMILIES["flux2-klein"] = lambda args: write_flux2_set(args, True)
FAMILIES["flux2"] = lambda args: write_flux2_set(args, False)
FAMILIES["sefi"] = lambda args: write_flux2_set(args, "sefi")
FAMILIES.update({"flux3": write_flux3, "flux3-diffusers": lambda args: write_flux3(args, True)})
FAMILIES["flux3-flow-map"] = write_flux3_flow_map
FAMILIES.update({"flux-fill": flux_variant_writer("tiny-flux-fill", 11, 80),
                 "flux-control": flux_variant_writer("tiny-flux-control", 12, 16),
                 "flex2": flux_variant_writer("tiny-flex2", 13, 33),
                 "chroma": flux_variant_writer("tiny-chroma", 14, 0, True),
                 "chroma-radiance": flux_variant_writer("tiny-chroma-radiance", 15, 0, "radiance")})
FAMILIES.update({"qwen-image": write_qwen_image, "qwen-image-layered": write_qwen_image_layered,
                 "qwen-image-2-1": write_qwen_image_2_1})
FAMILIES["mage-flow"] = write_mage_flow
FAMILIES["lens"] = write_lens
FAMILIES.update({"krea2": write_krea2, "krea2-diffusers": write_krea2_diffusers})
FAMILIES["llada_image"] = write_llada_image
FAMILIES["ming-image"] = write_ming_image
FAMILIES["ideogram4"] = write_ideogram4
FAMILIES["moss-image"] = write_moss_image
FAMILIES["fibo2"] = write_fibo2
FAMILIES["iris"] = write_iris
FAMILIES["pid"] = write_pid
FAMILIES["sensenova-u1"] = write_sensenova_u1
FAMILIES["minit2i"] = write_minit2i
FAMILIES["ernie-image"] = write_ernie_image
FAMILIES["boogu-image"] = write_boogu_image
FAMILIES.update({"esrgan": write_esrgan, "mosr": write_mosr})
FAMILIES["h3-latent-upscaler"] = write_h3_latent_upscaler
FAMILIES["yolov8"] = write_yolov8
FAMILIES["hidream-o1"] = write_hidream_o1
FAMILIES["yolov8-square"] = write_yolov8_square
FAMILIES["wan"] = write_wan
FAMILIES["wan-high-noise"] = write_wan_high_noise
FAMILIES["lingbot-video"] = write_lingbot_video
FAMILIES["hunyuan-video"] = write_hunyuan_video
FAMILIES.update({"minimax-h3": write_minimax_h3, "minimax-h3-image": write_minimax_h3_image})
FAMILIES["ltxav"] = write_ltxav
FAMILIES["pulid"] = write_pulid

# The files each family's set writes into --out, in the order it writes them. A name followed by
# " (with ...)" is written only under that option. Every run checks what a writer wrote against its
# entry, and --help lists the sets from here.
FILES = {
    "anima": ("tiny-anima.safetensors", "tiny-anima-unrooted.safetensors", "tiny-qwen3.safetensors",
              "tiny-wan-vae.safetensors", "tiny-t5-tokenizer.json"),
    "boogu-image": ("tiny-boogu-image.safetensors", "tiny-qwen3.safetensors", "tiny-flux-vae.safetensors"),
    "chroma": ("tiny-chroma.safetensors",),
    "chroma-radiance": ("tiny-chroma-radiance.safetensors",),
    "clip-vision-h": ("tiny-clip-vision-h.safetensors",),
    "ernie-image": ("tiny-ernie-image.safetensors", "tiny-ministral.safetensors", "tiny-flux2-vae.safetensors"),
    "esrgan": ("tiny-esrgan.safetensors",),
    "fibo2": ("tiny-fibo2.safetensors", "tiny-fibo2-reference.safetensors", "tiny-qwen3-vl.safetensors",
              "tiny-flux2-vae.safetensors"),
    "flex2": ("tiny-flex2.safetensors",),
    "flux": ("tiny-flux.safetensors", "tiny-t5.safetensors", "tiny-flux-vae.safetensors", "tiny-t5-tokenizer.json"),
    "flux-control": ("tiny-flux-control.safetensors",),
    "flux-diffusers": ("tiny-flux-diffusers.safetensors",),
    "flux-fill": ("tiny-flux-fill.safetensors",),
    "flux2": ("tiny-flux2.safetensors", "tiny-mistral.safetensors", "tiny-flux2-vae.safetensors"),
    "flux2-klein": ("tiny-flux2-klein.safetensors", "tiny-qwen3.safetensors", "tiny-flux2-vae.safetensors"),
    "flux3": ("tiny-flux3.safetensors", "tiny-qwen3-36.safetensors", "tiny-flux2-vae.safetensors"),
    "flux3-diffusers": ("tiny-flux3.safetensors", "tiny-flux3-diffusers.safetensors"),
    "flux3-flow-map": ("tiny-flux3-flow-map.safetensors",),
    "h3-latent-upscaler": ("tiny-h3-latent-upscaler.safetensors",),
    "hidream-o1": ("tiny-hidream-o1.safetensors",),
    "hunyuan-video": ("tiny-hunyuan-video.safetensors", "tiny-hunyuan-video-diffusers.safetensors",
                      "tiny-qwen25vl-28.safetensors", "tiny-hunyuan-video-vae.safetensors"),
    "ideogram4": ("tiny-ideogram4.safetensors", "tiny-ideogram4-uncond.safetensors", "tiny-qwen3-vl.safetensors",
                  "tiny-flux2-vae.safetensors"),
    "iris": ("tiny-iris.safetensors", "tiny-qwen3-vl.safetensors"),
    "krea2": ("tiny-krea2.safetensors", "tiny-qwen3-36.safetensors", "tiny-wan-vae.safetensors"),
    "krea2-diffusers": ("tiny-krea2-diffusers.safetensors",),
    "lens": ("tiny-lens.safetensors", "tiny-gpt-oss.safetensors", "tiny-flux2-vae.safetensors",
             "tiny-gpt-oss-tokenizer.json"),
    "lingbot-video": ("tiny-lingbot-video.safetensors", "tiny-qwen3-36.safetensors", "tiny-wan-vae.safetensors"),
    "llada_image": ("tiny-llada-image.safetensors", "tiny-llada-image-diffusers.safetensors",
                    "tiny-llada2.safetensors", "tiny-llada-connectors.safetensors", "tiny-flux2-vae.safetensors",
                    "tiny-llada2-tokenizer.json"),
    "longcat": ("tiny-longcat.safetensors", "tiny-longcat-qwen25vl.gguf"),
    "ltxav": ("tiny-ltxav.safetensors", "tiny-ltxav-audio-vae.safetensors", "tiny-ltxav-latent-upsampler.safetensors"),
    "mage-flow": ("tiny-mage-flow.safetensors", "tiny-qwen3.safetensors", "tiny-mage-vae.safetensors"),
    "ming-image": ("tiny-ming-image.safetensors", "tiny-ming-image-original.safetensors", "tiny-ling.safetensors",
                   "tiny-ling-original.safetensors", "tiny-wan-vae-rgba.safetensors", "tiny-ling-tokenizer.json"),
    "minimax-h3": ("tiny-minimax-h3.safetensors", "tiny-minimax-h3-diffusers.safetensors",
                   "tiny-qwen3-vl-50.safetensors", "tiny-minimax-h3-vae.safetensors",
                   "tiny-minimax-h3-audio-vae.safetensors"),
    "minimax-h3-image": ("tiny-rororuv-a3-vedid.safetensors", "tiny-rororuv-a3-vedid-diffusers.safetensors",
                         "tiny-rororuv-a3-vedid-vae.safetensors", "tiny-r-e3-ravav.safetensors",
                         "tiny-r-e3-ravav-diffusers.safetensors", "tiny-r-e3-ravav-vae.safetensors",
                         "tiny-qwen3-vl-50.safetensors"),
    "minit2i": ("tiny-minit2i.safetensors", "tiny-t5.safetensors", "tiny-t5-tokenizer.json"),
    "mosr": ("tiny-mosr.safetensors",),
    "moss-image": ("tiny-moss-image.safetensors", "tiny-moss-image-diffusers.safetensors", "tiny-qwen3-5.safetensors",
                   "tiny-flux2-vae.safetensors", "tiny-qwen3-5-tokenizer.json"),
    "ovis": ("tiny-ovis.safetensors", "tiny-qwen3.safetensors"),
    "pid": ("tiny-pid.safetensors", "tiny-gemma2.safetensors", "tiny-flux-vae.safetensors",
            "tiny-gemma2-tokenizer.json"),
    "pixart": ("tiny-pixart.safetensors", "tiny-t5-tokenizer.json (with --pixart-t5-blocks above 0)"),
    "pulid": ("tiny-pulid.safetensors", "tiny-pulid-id.gguf"),
    "qwen-image": ("tiny-qwen-image.safetensors", "tiny-qwen25vl.safetensors", "tiny-wan-vae.safetensors"),
    "qwen-image-2-1": ("tiny-qwen-image-2-1.safetensors", "tiny-qwen3.safetensors", "tiny-wan-vae-2-1.safetensors"),
    "qwen-image-layered": ("tiny-qwen-image-layered.safetensors", "tiny-qwen25vl.safetensors",
                           "tiny-wan-vae-rgba.safetensors"),
    "sd1": ("tiny-sd1.safetensors",),
    "sd1-controlnet": ("tiny-sd1-controlnet.safetensors",),
    "sd1-ip-adapter": ("tiny-sd1-ip-adapter.safetensors",),
    "sd1-lora": ("tiny-sd1-lora.safetensors",),
    "sd1-merged": ("tiny-sd1-merged.safetensors",),
    "sd1-motion": ("tiny-sd1-motion.safetensors",),
    "sd2": ("tiny-sd2.safetensors",),
    "sd3": ("tiny-sd3.safetensors",),
    "sdxl": ("tiny-sdxl.safetensors",),
    "sefi": ("tiny-sefi.safetensors", "tiny-qwen3.safetensors", "tiny-flux2-vae.safetensors"),
    "sensenova-u1": ("tiny-sensenova-u1.safetensors",),
    "t5-released": ("tiny-t5-released.safetensors", "tiny-t5-released-4096.safetensors"),
    "wan": ("tiny-wan.safetensors", "tiny-wan-i2v.safetensors", "tiny-wan-2-2-i2v.safetensors",
            "tiny-wan-ti2v.safetensors", "tiny-wan-vace.safetensors", "tiny-wan-s2v.safetensors",
            "tiny-wav2vec2.safetensors", "tiny-umt5.safetensors", "tiny-wan-vae.safetensors",
            "tiny-wan-2-2-vae.safetensors", "tiny-umt5-tokenizer.json"),
    "wan-high-noise": ("tiny-wan-high-noise.safetensors",),
    "yolov8": ("tiny-yolov8.safetensors",),
    "yolov8-square": ("tiny-yolov8-square.safetensors",),
    "z-image": ("tiny-z-image.safetensors", "tiny-qwen3.safetensors", "tiny-flux-vae.safetensors",
                "tiny-z-image-control.safetensors"),
    "z-image-control": ("tiny-z-image-control.safetensors",),
    "z-image-l2p": ("tiny-z-image-l2p.safetensors", "tiny-qwen3.safetensors"),
}


# Which T5 encoder file goes with which tokenizer.
T5_HELP = """T5 encoders: tiny-t5-released.safetensors (t5-released) holds the full 32128-row table of the
released T5 tokenizer, so it runs with the build's own T5 tokenizer: give it as the "t5xxl" of a
Flux or MiniT2I entry (tiny-t5-released-4096.safetensors, 4096 wide, as the one of an SD3 entry).
tiny-t5.safetensors (flux, minit2i) indexes the rows of its own small tiny-t5-tokenizer.json, which
only the tests hand to the library: with the built-in tokenizer a prompt's ids fall outside its
table and the job fails."""


def file_name(entry):
    """The file name of a FILES entry, without its condition."""
    return entry.split(" (", 1)[0]


def check_written(family, written):
    """Fails unless `written` (the writer's paths, one a line) holds the family's FILES entry: every
    unconditional file and no file the entry does not name."""
    names = [os.path.basename(path) for path in written.split("\n") if path]
    entries = FILES.get(family)
    if entries is None:
        sys.exit("make_tiny_models.py: the %s set has no FILES entry (it wrote %s)" % (family, " ".join(names)))
    required = [e for e in entries if " (" not in e]
    allowed = [file_name(e) for e in entries]
    if any(name not in names for name in required) or any(name not in allowed for name in names):
        sys.exit("make_tiny_models.py: the %s set wrote %s, its FILES entry names %s"
                 % (family, " ".join(names), " ".join(entries)))


def sets_help():
    """The --help text of the sets: each family with the files it writes."""
    width = max(len(f) for f in FAMILIES) + 2
    lines = ["sets (FAMILY: the files it writes into --out):"]
    for family in sorted(FAMILIES):
        text = ", ".join(FILES.get(family, ("(no FILES entry)",)))
        lines += textwrap.wrap(text, 100, initial_indent="  " + family.ljust(width),
                               subsequent_indent=" " * (width + 2), break_on_hyphens=False)
    return "\n".join(lines)


# ---- released sizes --------------------------------------------------------------------------
# Names and shapes (no values) of each family's largest released version, file by file, written by
# the builders above at the released widths; bench/bench_released_sizes writes the files from them.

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


def released_t5xxl(ts, vocab=32128, umt5=False):
    t5_encoder(ts, width=4096, inner=4096, ff=10240, blocks=24, vocab=vocab, umt5=umt5)


def released_clip_l(ts):
    clip_l(ts, 12, p="text_model")
    ts.add("text_projection.weight", (768, 768))


def released_clip_g(ts):
    clip_l(ts, 32, width=1280, p="text_model")
    ts.add("text_projection.weight", (1280, 1280))


def released_flux_vae(ts):
    kl_autoencoder(ts, 128, z=16, quant=False)


def released_sdxl(ts):
    sdxl_unet(ts, 320, 2048)
    clip_l(ts, 12, p="conditioner.embedders.0.transformer.text_model")
    openclip_g(ts, "conditioner.embedders.1.model.")
    kl_autoencoder(ts, 128)


def released_qwen25vl_7b(ts):
    qwen25vl_encoder(ts, 28, width=3584, inner=18944, vocab=152064)


def released_qwen3_4b(ts):
    qwen3_encoder(ts, 36, width=2560, inner=9728)


def released_umt5_xxl(ts):
    released_t5xxl(ts, vocab=256384, umt5=True)


def released_wan_14b(ts):
    wan_transformer(ts, 40, False, width=5120, ffn=13824, context=4096)


def released_qwen3_06b(ts):
    qwen3_encoder(ts, 28, width=1024, inner=3072, heads=16, kv_heads=8)


def released_qwen3_17b(ts):
    qwen3_encoder(ts, 28, width=2048, inner=6144, heads=16, kv_heads=8)


def released_qwen3_8b(ts):
    qwen3_encoder(ts, 36, width=4096, inner=12288)


def released_qwen3_32b(ts):
    qwen3_encoder(ts, 64, width=5120, inner=25600, heads=64, kv_heads=8)


def released_mistral_small_24b(ts):
    qwen3_encoder(ts, 40, width=5120, inner=32768, vocab=131072, qk_norm=False)


def released_gemma3_12b(ts):
    """Gemma 3 12B: the norms after attention and after the feed-forward are "post_attention_norm" and
    "post_ffw_norm" ("post_attention_layernorm" is the one before the feed-forward)."""
    qwen3_encoder(ts, 48, width=3840, inner=15360, vocab=262208, heads=16, kv_heads=8, head=256)
    for i in range(48):
        for name in ("post_attention_norm", "post_ffw_norm"):
            ts.add("model.layers.%d.%s.weight" % (i, name), (3840,))


def released_flux2_vae(ts):
    kl_autoencoder(ts, 128, z=32)


released_wan21_vae = wan_vae_for(26, 96)


# family: [(context option of the file, builder), ...]; a "json" entry names a tokenizer description
# that the benchmark hands to the family's T5 conditioner, a "tokenizer" entry one that the context
# reads from its "tokenizer" option.
RELEASED = {
    "sd1": [("model_path", lambda ts: (sd1_unet(ts, 320), clip_l(ts, 12), kl_autoencoder(ts, 128)))],
    "sdxl": [("model_path", released_sdxl)],
    "sd3": [("diffusion_model_path", lambda ts: sd3_mmdit(ts, 2432, 38, grid=192, qk_norm=True)),
            ("clip_l_path", released_clip_l), ("clip_g_path", released_clip_g), ("t5xxl_path", released_t5xxl),
            ("vae_path", released_flux_vae), ("json", flux_t5_tokenizer)],
    "flux": [("diffusion_model_path", lambda ts: flux_transformer(ts, 19, 38, width=3072, mlp=12288, context=4096)),
             ("clip_l_path", released_clip_l), ("t5xxl_path", released_t5xxl), ("vae_path", released_flux_vae),
             ("json", flux_t5_tokenizer)],
    "chroma": [("diffusion_model_path",
                lambda ts: flux_transformer(ts, 19, 38, width=3072, mlp=12288, context=4096, chroma=True,
                                            approximator=5120)),
               ("t5xxl_path", released_t5xxl), ("vae_path", released_flux_vae), ("json", flux_t5_tokenizer)],
    "z-image": [("diffusion_model_path",
                 lambda ts: z_image_transformer(ts, 30, 2, width=3840, ffn=10240, caption=2560, heads=30)),
                ("llm_path", released_qwen3_4b), ("vae_path", released_flux_vae)],
    "qwen-image": [("diffusion_model_path",
                    lambda ts: qwen_image_transformer(ts, 60, False, width=3072, head=128, context=3584)),
                   ("llm_path", released_qwen25vl_7b),
                   ("vae_path", wan_vae_for(26, 96))],
    "wan": [("diffusion_model_path", released_wan_14b), ("t5xxl_path", released_umt5_xxl),
            ("vae_path", wan_vae_for(26, 96)), ("json", wan_tokenizer)],
    # the two 14B experts
    "wan2.2-a14b": [("high_noise_diffusion_model_path", released_wan_14b), ("diffusion_model_path", released_wan_14b),
                    ("t5xxl_path", released_umt5_xxl), ("vae_path", wan_vae_for(26, 96)), ("json", wan_tokenizer)],
    # the 5B text-and-image model on the 48-channel autoencoder
    "wan2.2-5b": [("diffusion_model_path", lambda ts: wan_transformer(ts, 30, False, width=3072, ffn=14336,
                                                                      channels=48, context=4096)),
                  ("t5xxl_path", released_umt5_xxl),
                  ("vae_path", lambda ts: wan_autoencoder(ts, 160, 12, 48, [1, 2, 4, 4], [False, True, True],
                                                          [True, True, False], True, dec_dim=256)),
                  ("json", wan_tokenizer)],
    # PixArt-Sigma XL in one checkpoint with its T5 encoder and autoencoder
    "pixart": [("model_path", lambda ts: (pixart_transformer(ts, 28, 4096, width=1152, mlp=4608),
                                          released_t5xxl(ts), kl_autoencoder(ts, 128))),
               ("json", flux_t5_tokenizer)],
    "chroma-radiance": [("diffusion_model_path",
                         lambda ts: flux_transformer(ts, 19, 38, width=3072, mlp=12288, context=4096,
                                                     chroma="radiance", approximator=5120)),
                        ("t5xxl_path", released_t5xxl), ("json", flux_t5_tokenizer)],
    "ovis": [("diffusion_model_path", lambda ts: flux_transformer(ts, 6, 27, width=3072, mlp=12288, context=2048,
                                                                  pooled=0, guidance=False, gated=True)),
             ("llm_path", released_qwen3_17b), ("vae_path", released_flux_vae)],
    "longcat": [("diffusion_model_path", lambda ts: flux_transformer(ts, 10, 20, width=3072, mlp=12288, context=3584,
                                                                     pooled=0, guidance=False)),
                ("llm_path", released_qwen25vl_7b), ("vae_path", released_flux_vae)],
    # klein 9B on Qwen3-8B
    "flux2-klein": [("diffusion_model_path", lambda ts: flux2_transformer(ts, 8, 24, width=4096, mlp=12288,
                                                                          context=3 * 4096)),
                    ("llm_path", released_qwen3_8b), ("vae_path", released_flux2_vae)],
    # the 32B dev model on Mistral Small 3.2
    "flux2": [("diffusion_model_path", lambda ts: flux2_transformer(ts, 8, 48, width=6144, mlp=18432,
                                                                    context=3 * 5120)),
              ("llm_path", released_mistral_small_24b), ("vae_path", released_flux2_vae)],
    "flux3": [("diffusion_model_path", lambda ts: flux3_transformer(ts, 5, width=3072, mlp=9216, context=8 * 2560,
                                                                    single=28)),
              ("llm_path", released_qwen3_4b), ("vae_path", released_flux2_vae)],
    "krea2": [("diffusion_model_path", lambda ts: krea2_transformer(ts, 28, width=6144, heads=48, kv_heads=12,
                                                                    text=2560, text_heads=20)),
              ("llm_path", released_qwen3_4b), ("vae_path", released_wan21_vae)],
    "lens": [("diffusion_model_path", lambda ts: lens_transformer(ts, 48, width=1536, heads=24, text=2880)),
             ("llm_path", lambda ts: gpt_oss_encoder(ts, width=2880, expert=2880)),
             ("vae_path", released_flux2_vae), ("tokenizer", gpt_oss_tokenizer)],
    "ideogram4": [("diffusion_model_path", lambda ts: ideogram4_transformer(ts, 34, width=4608, ffn=12288, adaln=512,
                                                                            cond=13 * 4096, head=256)),
                  ("llm_path", released_qwen3_8b), ("vae_path", released_flux2_vae)],
    "fibo2": [("diffusion_model_path", lambda ts: fibo2_transformer(ts, 44, gated=(6, 14, 22, 30, 38), refiners=2,
                                                                    queries=512, width=3584, head=128, ffn=9536,
                                                                    text=3 * 2560)),
              ("llm_path", released_qwen3_4b),
              ("vae_path", lambda ts: kl_autoencoder(ts, 128, z=32, quant=True))],
    "qwen-image-2-1": [("diffusion_model_path", lambda ts: qwen_image_2_1_transformer(ts, 32, width=4096, context=4096,
                                                                                      mlp=12288)),
                       ("llm_path", released_qwen3_8b),
                       ("vae_path", lambda ts: wan_autoencoder(ts, 96, 4, 64, [1, 2, 4, 8, 8], [False, True, True, True],
                                                               [True, True, True, False], True, dec_dim=144))],
    "mage-flow": [("diffusion_model_path", lambda ts: mage_flow_transformer(ts, 12, width=3072, text=2560)),
                  ("llm_path", released_qwen3_4b),
                  ("vae_path", lambda ts: mage_vae(ts, hidden=384, head=768, head_blocks=2, depth=21, noise=128))],
    "iris": [("diffusion_model_path", lambda ts: iris_transformer(ts, 24, dual=8, width=2560, heads=20, kv_heads=5,
                                                                  head=128, mlp=6826, text=2560, text_heads=32,
                                                                  text_mlp=3328, pixel=16, pixel_hidden=1280,
                                                                  pixel_heads=10, pixel_depth=4)),
             ("llm_path", released_qwen3_4b)],
    "ernie-image": [("diffusion_model_path", lambda ts: ernie_image_transformer(ts, 36, width=4096, heads=32, ffn=12288,
                                                                                text=3072)),
                    ("llm_path", lambda ts: ministral_encoder(ts, 26, width=3072, inner=9216)),
                    ("vae_path", released_flux2_vae)],
    "boogu-image": [("diffusion_model_path", lambda ts: boogu_image_transformer(ts, 32, width=3360, heads=28, kv_heads=7,
                                                                                caption=4096, double=8, refiners=2)),
                    ("llm_path", released_qwen3_8b), ("vae_path", released_flux_vae)],
    "anima": [("diffusion_model_path", lambda ts: anima_transformer(ts, 28, width=2048, heads=16, head=128,
                                                                    context=1024, llm=1024, adapter_heads=16,
                                                                    adapter_blocks=6)),
              ("llm_path", released_qwen3_06b), ("vae_path", released_wan21_vae), ("json", anima_t5_tokenizer)],
    "minit2i": [("diffusion_model_path", lambda ts: minit2i_transformer(ts, 12, width=768, context=1024, bottleneck=128,
                                                                        ffn=2048, head=64)),
                ("t5xxl_path", lambda ts: t5_encoder(ts, width=1024, inner=1024, ff=2816, blocks=24)),
                ("json", flux_t5_tokenizer)],
    "sensenova-u1": [("model_path", lambda ts: sensenova_u1_model(ts, 42, width=4096, mlp=12288, heads=32, kv_heads=8,
                                                                  vision=1024))],
    "hidream-o1": [("model_path", lambda ts: hidream_o1_model(ts, 36, width=4096, heads=32, kv_heads=8, ffn=12288,
                                                              v_width=1152, v_ffn=4304, v_heads=16, v_positions=2304,
                                                              v_layers=27))],
    "moss-image": [("diffusion_model_path", lambda ts: moss_image_transformer(ts, 42, width=3072, head=128, ffn=8192,
                                                                              text=4096)),
                   ("llm_path", lambda ts: qwen3_5_encoder(ts, width=4096, ffn=12288, heads=16, kv_heads=4,
                                                           linear_head=128, k_heads=16, v_heads=32, layers=32,
                                                           full_every=4)),
                   ("vae_path", released_flux2_vae), ("tokenizer", qwen3_5_tokenizer)],
    "pid": [("diffusion_model_path", lambda ts: pid_transformer(ts, 14, width=1536, heads=24, mlp=4096, context=2304,
                                                                pixel=16, pixel_attn=1152, pixel_heads=16,
                                                                pixel_depth=2, lq_width=512, lq_gates=7)),
            ("llm_path", lambda ts: gemma2_encoder(ts, 26, width=2304, inner=9216)),
            ("vae_path", released_flux_vae), ("tokenizer", pid_tokenizer)],
    # HunyuanVideo 1.5 (text-to-video) on Qwen2.5-VL 7B
    "hunyuan-video": [("diffusion_model_path", lambda ts: hunyuan_video_transformer(ts, 54, 0, width=2048, heads=16,
                                                                                    text=3584)),
                      ("llm_path", released_qwen25vl_7b),
                      ("vae_path", lambda ts: hunyuan_video_autoencoder(ts, levels=(128, 256, 512, 1024, 1024)))],
    "lingbot-video": [("diffusion_model_path", lambda ts: lingbot_video_transformer(ts, 24, width=2048, heads=16,
                                                                                    ffn=6144, text=2560)),
                      ("llm_path", released_qwen3_4b), ("vae_path", released_wan21_vae)],
    # the 19B audio-video model on Gemma 3 12B (sizes only: it does not fit)
    "ltxav": [("model_path", lambda ts: (ltxav_transformer(ts, video=4096, audio=2048, heads=32, blocks=48,
                                                           connector_layers=2),
                                         ltxav_text_projection(ts, states=49, state_width=3840, video=4096,
                                                               audio=2048))),
              ("llm_path", released_gemma3_12b)],
    # sizes only: the transformer alone does not fit
    "zoduruv-u3": [("diffusion_model_path", lambda ts: minimax_h3_transformer(ts, 50, 2, width=5376, heads=42,
                                                                              ffn=14336, text=5120, time_hidden=5376,
                                                                              time_width=2688, rope=16)),
                   ("llm_path", released_qwen3_32b)],
}

# The LTX video autoencoder of the 19B audio-video model: the nine-stage encoder from 128 channels
# and the timestep-conditioned decoder from 1024 channels down to 128 (five layers a stage).
def released_ltx_video_vae(ts):
    ltx_video_autoencoder(ts, encoder=(128, [("res", 4), ("space", 2), ("res", 6), ("time", 2), ("res", 6), ("all", 2),
                                             ("res", 2), ("all", 2), ("res", 2)]),
                          decoder=(1024, [("res", 5), ("all", 2)] * 3 + [("res", 5)]), timestep=True, prefix="")


# The video autoencoders at their released widths, for decoding alone: the other files are the
# family's released ones (written as headers over unwritten data, never loaded).
RELEASED["ltx-vae"] = RELEASED["ltxav"] + [("vae_path", released_ltx_video_vae)]
# the full-attention decoder: 36 blocks 2048 wide
RELEASED["zoduruv-u3-vae"] = RELEASED["zoduruv-u3"] + [("vae_path", lambda ts: minimax_h3_autoencoder(ts, 2048, 36,
                                                                                                      base=128))]

# The Hunyuan video autoencoder at its released widths, for decoding alone: the transformer and text
# encoder files are the tiny ones (read for their names, never loaded).
RELEASED["hunyuan-vae"] = [("diffusion_model_path", hunyuan_video_transformer),
                           ("llm_path", lambda ts: qwen25vl_encoder(ts, 28)),
                           ("vae_path", lambda ts: hunyuan_video_autoencoder(ts, levels=(128, 256, 512, 1024, 1024)))]


# LLaDA-Image (its transformer at the defaults its runner detects, LLaDA2.0-mini with 256 experts of 512 in
# 19 routed layers, the connectors at their fixed widths), Ming-Image (the Z-Image widths its text encoder's
# 3840-wide condition gives; Ling-mini with the Qwen2-1.5B-wide connector the encoder accepts) and SeFi-Image
# (the Flux.2 klein 4B widths on Qwen3-4B: the release's own are not known here).
RELEASED["llada-image"] = [
    ("diffusion_model_path", lambda ts: llada_image_transformer(ts, 30, width=3840, ffn=10240, caption=2560,
                                                                semantic=4096, refiners=2)),
    ("llm_path", lambda ts: llada2_encoder(ts, width=2048, ffn=5120, vocab=157184, layers=20, expert=512,
                                           experts=256)),
    ("embeddings_connectors_path", lambda ts: llada_connectors(ts, width=2048, mlp=8192, codebook=16384, code=2048,
                                                               prior=4096, text_mlp=8960, text_layers=6,
                                                               vision=1536, vision_mlp=6144, vision_layers=40)),
    ("vae_path", released_flux2_vae), ("tokenizer", char_tokenizer)]
RELEASED["ming-image"] = [
    ("diffusion_model_path", lambda ts: ming_image_transformer(ts, 30, width=3840, ffn=10240, caption=2560,
                                                               heads=30, refiners=2)),
    ("llm_path", lambda ts: ling_encoder(ts, 20, width=2048, inner=5120, expert=512, experts=256, heads=16,
                                         kv_heads=4, connector_layers=28, queries=256, caption=2560, direct=3840,
                                         connector=1536, connector_inner=8960, connector_heads=12,
                                         connector_kv_heads=2)),
    ("vae_path", wan_vae_for(27, 96)), ("tokenizer", ling_tokenizer)]
RELEASED["sefi"] = [
    ("diffusion_model_path", lambda ts: flux2_transformer(ts, 5, 20, width=3072, mlp=9216, channels=144,
                                                          context=3 * 2560, dual_time=True)),
    ("llm_path", released_qwen3_4b), ("vae_path", released_flux2_vae)]


def write_released(argv):
    """released --out DIR FAMILY: DIR/shapes.txt holds "file <option>" and then one
    "<name> <extent>..." line per tensor (outermost extent first); "json <path>" names a description."""
    parser = argparse.ArgumentParser(prog="make_tiny_models.py released")
    parser.add_argument("--out", required=True)
    parser.add_argument("family", choices=sorted(RELEASED))
    args = parser.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    lines = []
    for option, make in RELEASED[args.family]:
        if option == "json":
            lines.append("json " + write_json(args, "tokenizer.json", make(), compact=False))
            continue
        if option == "tokenizer":  # a description the context is given as its "tokenizer" option
            lines.append("option tokenizer " + write_json(args, "tokenizer-option.json", make()))
            continue
        ts = ShapeSet()
        make(ts)
        lines.append("file " + option)
        for name, shape in ts.shapes():
            name = name if option == "model_path" else standalone_name(name)
            lines.append(" ".join([name] + [str(s) for s in shape]))
    path = os.path.join(args.out, "shapes.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(path)
    return 0


def main(argv):
    if argv[:1] == ["released"]:
        return write_released(argv[1:])
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0] + " Needs numpy: Debian's /usr/bin/python3 has it (python3-numpy).",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=sets_help() + "\n\n" + T5_HELP + "\n\nHow to serve them: docs/tiny_models.md.")
    parser.add_argument("--out", required=True, help="folder for the files (created when missing)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--unet-channels", type=int, default=32,
                        help="sd1, sd1-lora, sd1-motion, sdxl: UNet base channels (multiple of 32)")
    parser.add_argument("--clip-layers", type=int, default=1, help="sd1, sd3, sdxl: CLIP-L encoder layers")
    parser.add_argument("--motion-gain", type=float, default=1.0,
                        help="sd1-motion: output projection gain, positional tables at unit scale (1: as drawn)")
    parser.add_argument("--clip-h-layers", type=int, default=3, help="sd2: CLIP ViT-H text encoder layers")
    parser.add_argument("--vae-channels", type=int, default=128,
                        help="autoencoder base channels (multiple of 32; the loaders take 128)")
    parser.add_argument("--lora-rank", type=int, default=4, help="sd1-lora, sd1-merged: LoRA rank")
    parser.add_argument("--lora-multiplier", type=float, default=1.0, help="sd1-merged: LoRA multiplier")
    parser.add_argument("--mmdit-width", type=int, default=96, help="sd3: transformer width (multiple of the depth)")
    parser.add_argument("--mmdit-depth", type=int, default=24,
                        help="sd3: joint blocks, also the head count (the loader builds at least 24)")
    parser.add_argument("--pixart-depth", type=int, default=2, help="pixart: transformer blocks")
    parser.add_argument("--pixart-t5-blocks", type=int, default=1, help="pixart: T5 encoder blocks (0: no encoder)")
    parser.add_argument("--hidream-o1-layers", type=int, default=2, help="hidream-o1: language-model layers")
    parser.add_argument("--ip-tokens", type=int, default=4, help="sd1-ip-adapter: image tokens")
    parser.add_argument("--qwen-image-layers", type=int, default=2,
                        help="qwen-image, qwen-image-layered, qwen-image-2-1: transformer blocks")
    parser.add_argument("--wan-vae-dim", type=int, default=8,
                        help="qwen-image, qwen-image-layered, qwen-image-2-1, wan: Wan autoencoder base width")
    parser.add_argument("--wan-layers", type=int, default=2, help="wan, wan-high-noise: transformer blocks")
    parser.add_argument("--clip-vision-layers", type=int, default=1, help="clip-vision-h: encoder layers")
    parser.add_argument("--z-image-layers", type=int, default=4, help="z-image, z-image-l2p: main transformer blocks")
    parser.add_argument("--z-image-control-layers", type=int, default=2, help="z-image: control layers")
    parser.add_argument("--qwen3-layers", type=int, default=36,
                        help="z-image, z-image-l2p, mage-flow, ovis, boogu-image: Qwen3 encoder layers (at least "
                             "the deepest hidden layer the family's conditioner reads)")
    parser.add_argument("--z-image-l2p-decoder-gain", type=float, default=1.0,
                        help="z-image-l2p: factor on the local decoder's kernels (its deep path, through the "
                             "transformer's features, fades at 1)")
    parser.add_argument("--mage-flow-layers", type=int, default=2, help="mage-flow: transformer blocks")
    parser.add_argument("--z-image-control-refiners", type=int, default=2,
                        help="z-image-control: control refiner blocks")
    parser.add_argument("--z-image-control-no-embedder", action="store_true",
                        help="z-image-control: leave out the control embedder")
    parser.add_argument("--ming-image-layers", type=int, default=2, help="ming-image: main transformer blocks")
    parser.add_argument("--flux-double-blocks", type=int, default=1, help="flux: double-stream blocks")
    parser.add_argument("--flux-single-blocks", type=int, default=1, help="flux: single-stream blocks")
    parser.add_argument("--flux3-blocks", type=int, default=2,
                        help="flux3, flux3-diffusers: blocks per stream and single blocks")
    parser.add_argument("--krea2-layers", type=int, default=2, help="krea2, krea2-diffusers: single-stream blocks")
    parser.add_argument("--lens-layers", type=int, default=2, help="lens: transformer blocks")
    parser.add_argument("--llada-image-layers", type=int, default=2, help="llada_image: transformer blocks")
    parser.add_argument("--ideogram4-layers", type=int, default=2, help="ideogram4: transformer layers")
    parser.add_argument("--minit2i-double-blocks", type=int, default=2, help="minit2i: joint blocks (at least 1)")
    parser.add_argument("--iris-depth", type=int, default=2,
                        help="iris: trunk blocks (at least 2: one two-stream, then single-stream)")
    parser.add_argument("--pid-depth", type=int, default=2, help="pid: patch blocks")
    parser.add_argument("--gemma2-layers", type=int, default=2, help="pid: Gemma 2 encoder layers")
    parser.add_argument("--sensenova-u1-layers", type=int, default=2, help="sensenova-u1: language-model layers")
    parser.add_argument("--fibo2-layers", type=int, default=3, help="fibo2: main transformer blocks (at least 2)")
    parser.add_argument("--anima-layers", type=int, default=2, help="anima: transformer blocks")
    parser.add_argument("--ernie-image-layers", type=int, default=2, help="ernie-image: transformer blocks")
    parser.add_argument("--boogu-image-layers", type=int, default=1, help="boogu-image: single-stream blocks")
    parser.add_argument("--moss-image-layers", type=int, default=3, help="moss-image: joint blocks")
    parser.add_argument("--esrgan-blocks", type=int, default=1, help="esrgan: residual-in-residual blocks")
    parser.add_argument("--esrgan-scale", type=int, default=4, choices=(1, 2, 4), help="esrgan: enlargement")
    parser.add_argument("--mosr-blocks", type=int, default=2, help="mosr: gated blocks")
    parser.add_argument("--mosr-scale", type=int, default=2, help="mosr: enlargement")
    parser.add_argument("--yolov8-reg-max", type=int, default=16, help="yolov8, yolov8-square: distance bins a box side (at least 2 for yolov8-square)")
    parser.add_argument("--yolov8-classes", type=int, default=2, help="yolov8: classes")
    parser.add_argument("families", nargs="+", choices=sorted(FAMILIES), metavar="FAMILY",
                        help="the sets to write (listed below)")
    args = parser.parse_args(argv)
    for name, value in (("--unet-channels", args.unet_channels), ("--vae-channels", args.vae_channels)):
        if value <= 0 or value % 32 != 0:
            parser.error("%s must be a positive multiple of 32" % name)
    if args.clip_layers < 0:
        parser.error("--clip-layers must not be negative")
    if min(args.flux_double_blocks, args.flux_single_blocks) < 0:
        parser.error("--flux-double-blocks and --flux-single-blocks must not be negative")
    if args.ip_tokens <= 0 or args.clip_vision_layers <= 0:
        parser.error("--ip-tokens and --clip-vision-layers must be positive")
    if args.lora_rank <= 0:
        parser.error("--lora-rank must be positive")
    if args.mmdit_depth <= 0 or args.mmdit_width <= 0 or args.mmdit_width % args.mmdit_depth != 0:
        parser.error("--mmdit-width must be a positive multiple of the positive --mmdit-depth")
    if args.pixart_depth <= 0:
        parser.error("--pixart-depth must be positive")
    if args.pixart_t5_blocks < 0:
        parser.error("--pixart-t5-blocks must not be negative")
    if min(args.z_image_layers, args.qwen3_layers, args.mage_flow_layers) <= 0:
        parser.error("--z-image-layers, --qwen3-layers and --mage-flow-layers must be positive")
    if min(args.z_image_control_layers, args.z_image_control_refiners) < 0:
        parser.error("--z-image-control-layers and --z-image-control-refiners must not be negative")
    if args.flux3_blocks <= 0:
        parser.error("--flux3-blocks must be positive")
    if args.krea2_layers <= 0:
        parser.error("--krea2-layers must be positive")
    if min(args.qwen_image_layers, args.wan_vae_dim) <= 0:
        parser.error("--qwen-image-layers and --wan-vae-dim must be positive")
    if args.wan_layers <= 0:
        parser.error("--wan-layers must be positive")
    if args.lens_layers <= 0:
        parser.error("--lens-layers must be positive")
    if args.hidream_o1_layers <= 0:
        parser.error("--hidream-o1-layers must be positive")
    if args.llada_image_layers <= 0:
        parser.error("--llada-image-layers must be positive")
    if args.ideogram4_layers <= 0:
        parser.error("--ideogram4-layers must be positive")
    if args.minit2i_double_blocks < 1:
        parser.error("--minit2i-double-blocks must be at least 1")
    if args.iris_depth < 2:
        parser.error("--iris-depth must be at least 2")
    if min(args.pid_depth, args.gemma2_layers) <= 0:
        parser.error("--pid-depth and --gemma2-layers must be positive")
    if args.sensenova_u1_layers <= 0:
        parser.error("--sensenova-u1-layers must be positive")
    if args.fibo2_layers < 2:
        parser.error("--fibo2-layers must be at least 2 (block 1 cross-attends to the text)")
    if args.ernie_image_layers <= 0:
        parser.error("--ernie-image-layers must be positive")
    if args.boogu_image_layers <= 0:
        parser.error("--boogu-image-layers must be positive")
    if args.moss_image_layers <= 0:
        parser.error("--moss-image-layers must be positive")
    if min(args.esrgan_blocks, args.mosr_blocks, args.mosr_scale) <= 0:
        parser.error("--esrgan-blocks, --mosr-blocks and --mosr-scale must be positive")
    if args.yolov8_reg_max <= 0 or args.yolov8_classes <= 0:
        parser.error("--yolov8-reg-max and --yolov8-classes must be positive")
    if "yolov8-square" in args.families and args.yolov8_reg_max < 2:
        parser.error("yolov8-square needs --yolov8-reg-max 2 or more")
    os.makedirs(args.out, exist_ok=True)
    for family in args.families:
        written = FAMILIES[family](args)
        check_written(family, written)
        print(written)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
