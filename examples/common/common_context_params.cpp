// The option table of the context parameters.
#include <string>

#include "common.h"

namespace {

// A function option that stores the next argument, whatever it is.
ManualCallback store_next(std::optional<std::string>* target) {
    // The callback keeps only the pointer, so the target must outlive the returned option. The
    // next argument is not inspected: "--rng --type" stores "--type" as the generator name, and a
    // name that does not exist is stored just the same. When no argument follows, the negative
    // result makes the parse fail and the target keeps its value.
    return ManualFunction::make_function([target](int argc, const char* const* argv, int index) -> int32_t {
        if (index + 1 >= argc) {
            return -1;
        }
        *target = argv_to_utf8(index + 1, argv);
        return 1;
    });
}

// A deprecated switch: warns and sets the flag; consumes nothing.
ManualCallback deprecated_switch(const char* warning, std::function<void()> apply) {
    // The callback holds its own copy of `apply`, but only the pointer to the warning, so the text
    // must stay alive as long as the option; string literals do. The warning is logged each time
    // the switch appears.
    return ManualFunction::make_function([warning, apply](int, const char* const*, int) -> int32_t {
        // The text is passed as an argument to "%s" and not as the format itself, so a percent
        // sign in a warning would be printed as it is.
        EX_LOG_WARN("%s", warning);
        apply();
        return 0;
    });
}

} // namespace

// Builds a new table on each call, tied to this object: the rows hold addresses of its members,
// and the callbacks hold those addresses or a pointer to the object. The object must therefore
// stay alive and in place while the table is in use. Parsing with the table of one object never
// fills in a copy of it.
ArgOptions VXContextParams::get_options() {
    ArgOptions options;
    // Each row gives short name, long name, help text, append separator, plain target and optional
    // target, with exactly one of the two targets set. Separator 0 makes a repeated option replace
    // the earlier value, while ',' collects them: "--backend te=cpu --backend vae=cpu" gives
    // "te=cpu,vae=cpu". Rows that share a target are aliases, such as --llm and --qwen2vl or
    // --taesd and --tae, so the last one given wins. An optional target keeps "not given" apart
    // from an empty text. A new row must keep this field order, since the initialisers are
    // positional.
    options.string_options = {
        {"-m", "--model", "path to full model", 0, &model_path, nullptr},
        {"", "--clip_l", "path to the clip-l text encoder", 0, &clip_l_path, nullptr},
        {"", "--clip_g", "path to the clip-g text encoder", 0, &clip_g_path, nullptr},
        {"", "--clip_vision", "path to the clip-vision encoder", 0, &clip_vision_path, nullptr},
        {"", "--t5xxl", "path to the t5xxl text encoder", 0, &t5xxl_path, nullptr},
        {"", "--llm",
         "path to the llm text encoder. For example: (qwenvl2.5 for qwen-image, mistral-small3.2 for flux2, ...)", 0,
         &llm_path, nullptr},
        {"", "--tokenizer",
         "tokenizer.json path, or comma-separated main=FILE,clip-l=FILE,clip-g=FILE assignments; required for PiD and "
         "Lens, and for the UMT5 text encoder of Wan (google/umt5-xxl's tokenizer.json) unless that file lies beside "
         "the --t5xxl file (tokenizer.json or tokenizer/tokenizer.json) or the build embeds it",
         ',', &tokenizer, nullptr},
        {"", "--llm_vision", "path to the llm vit", 0, &llm_vision_path, nullptr},
        {"", "--qwen2vl", "alias of --llm. Deprecated.", 0, &llm_path, nullptr},
        {"", "--qwen2vl_vision", "alias of --llm_vision. Deprecated.", 0, &llm_vision_path, nullptr},
        {"", "--diffusion-model", "path to the standalone diffusion model", 0, &diffusion_model_path, nullptr},
        {"", "--high-noise-diffusion-model", "path to the standalone high noise diffusion model", 0,
         &high_noise_diffusion_model_path, nullptr},
        {"", "--uncond-diffusion-model",
         "path to the standalone unconditional diffusion model, currently used by Ideogram4 CFG", 0,
         &uncond_diffusion_model_path, nullptr},
        {"", "--embeddings-connectors", "path to embeddings connectors (LTXAV or R-E3-Ravav)", 0,
         &embeddings_connectors_path, nullptr},
        {"", "--vae", "path to standalone vae model", 0, &vae_path, nullptr},
        {"", "--vae-format", "VAE latent format override: auto, flux, sd3, flux2, or wan (default: auto)", 0, nullptr,
         &vae_format},
        {"", "--audio-vae", "path to standalone LTX audio vae model", 0, &audio_vae_path, nullptr},
        {"", "--audio-encoder", "path to wav2vec2 audio encoder model (Wan2.2 S2V)", 0, &audio_encoder_path, nullptr},
        {"", "--taesd", "path to taesd. Using Tiny AutoEncoder for fast decoding (low quality)", 0, &taesd_path, nullptr},
        {"", "--tae", "alias of --taesd", 0, &taesd_path, nullptr},
        {"", "--control-net", "path to control net model", 0, &control_net_path, nullptr},
        {"", "--ip-adapter", "path to IP-Adapter model (requires --clip_vision)", 0, &ip_adapter_path, nullptr},
        {"", "--motion-module",
         "path to AnimateDiff motion module (SD 1.5): video generation of more than one frame", 0,
         &motion_module_path, nullptr},
        {"", "--embd-dir", "embeddings directory", 0, &embedding_dir, nullptr},
        {"", "--lora-model-dir", "lora model directory", 0, &lora_model_dir, nullptr},
        {"", "--hires-upscalers-dir", "highres fix upscaler model directory", 0, &hires_upscalers_dir, nullptr},
        {"", "--tensor-type-rules", "weight type per tensor pattern (example: \"^vae\\.=f16,model\\.=q8_0\")", ',',
         &tensor_type_rules, nullptr},
        {"", "--model-args",
         "extra model args, key=value list. Supports chroma_use_dit_mask, chroma_use_t5_mask, chroma_t5_mask_pad, "
         "qwen_image_zero_cond_t, qwen_image_2_1_prefix_cache, qwen_image_2_1_prefix_cache_type (auto or a type name "
         "from --type)",
         ',', nullptr, &model_args},
        {"", "--photo-maker", "path to PHOTOMAKER model", 0, &photo_maker_path, nullptr},
        {"", "--pulid-weights", "path to PuLID Flux weights", 0, &pulid_weights_path, nullptr},
        {"", "--upscale-model", "path to esrgan model.", 0, &esrgan_path, nullptr},
        {"", "--backend", "runtime backend assignment: a device name of --list-devices, or module assignments such as "
                     "te=cpu,vae=cpu", ',', nullptr,
         &backend},
        {"", "--params-backend", "parameter backend assignment, e.g. disk, cpu, or diffusion=disk,clip=cpu", ',',
         nullptr, &params_backend},
        {"", "--split-mode",
         "weight distribution for modules assigned multiple devices (--backend \"diffusion=cuda0&cuda1\"): layer "
         "(whole transformer blocks per device, default) or row (matmul rows split across devices, CUDA only). "
         "Accepts a single mode or per-module assignments, e.g. row or diffusion=row,te=layer",
         ',', nullptr, &split_mode},
        {"", "--rpc-servers",
         "comma-separated list of RPC servers to connect to for offloading, in the format host:port, e.g. "
         "localhost:50052,192.168.1.100:50052",
         ',', nullptr, &rpc_servers},
        {"", "--max-vram",
         "optional per-device budget in GiB for managed weights and runner buffers during automatic graph-cut "
         "execution. Accepts a single value or assignments by backend/device, e.g. 6 or cpu=6. 0 uses "
         "live free VRAM without an explicit budget; a negative value reserves that much free VRAM",
         0, nullptr, &max_vram},
    };

    // Rows have no separator field, so the two targets follow the help text directly. All of them
    // use the optional target, because "not given" and 0 mean different things:
    // "--conditioning-cache-size 0" disables caching, while leaving the option out keeps the
    // library default. A plain integer could not hold that difference. A repeated option replaces
    // the earlier number.
    options.int_options = {
        {"-t", "--threads", "positive number of computation threads; unset uses the library CPU core selection", nullptr,
         &n_threads},
        {"", "--conditioning-cache-size",
         "maximum cached conditioning results; unset uses the library default, 0 disables caching", nullptr,
         &conditioning_cache_size},
        {"", "--ipa-cache-size", "most IP-Adapter results kept for reuse (default: 4); 0 disables the cache", nullptr,
         &ipa_cache_size},
    };

    // The value before the targets is what the switch stores. It is true in every row here, so
    // these options can turn a setting on but not off again, and giving one twice changes nothing.
    // Rows with an optional target leave it unset when the switch is absent, so later code can
    // tell "not given" from a choice; rows with a plain target simply keep the member's current
    // value. None of them takes an argument, so in "--mmap off" the word "off" would be read as
    // the next option.
    options.bool_options = {
        {"", "--list-devices",
         "list available ggml backend devices (one 'name<TAB>description' per line) and exit; the names are the "
         "device names accepted by --backend and --params-backend",
         true, &list_devices, nullptr},
        {"", "--disable-prefetch", "disable asynchronous next-segment weight prefetch (defaults to false)", true,
         nullptr, &disable_prefetch},
        {"", "--disable-segmented-compute",
         "force monolithic graph execution even when automatic graph cutting is needed (defaults to false)", true,
         nullptr, &disable_segmented_compute},
        {"", "--eager-load",
         "load all params into the params backend at model-load time instead of lazily on first use (defaults to "
         "false)",
         true, nullptr, &eager_load},
        {"", "--force-sdxl-vae-conv-scale", "force use of conv scale on sdxl vae", true, nullptr,
         &force_sdxl_vae_conv_scale},
        {"", "--offload-to-cpu",
         "place the weights in RAM to save VRAM, and automatically load them into VRAM when needed", true,
         &offload_params_to_cpu, nullptr},
        {"", "--mmap", "whether to memory-map model", true, nullptr, &enable_mmap},
        {"", "--control-net-cpu", "deprecated; use --backend controlnet=cpu", true, &control_net_cpu, nullptr},
        {"", "--clip-on-cpu", "deprecated; use --backend te=cpu", true, &clip_on_cpu, nullptr},
        {"", "--vae-on-cpu", "deprecated; use --backend vae=cpu", true, &vae_on_cpu, nullptr},
        {"", "--sage-attn", "use native CUDA SageAttention in the diffusion model, with flash/default attention fallback",
         true, nullptr, &sage_attn},
        {"", "--taesd-preview-only",
         "prevents usage of taesd for decoding the final image; the VAE keeps encoding / decoding and taesd is only "
         "used for step previews",
         true, nullptr, &taesd_preview_only},
    };

    // The callbacks below capture this pointer by value, so they stay usable after get_options()
    // has returned, for as long as the object itself exists.
    VXContextParams* self = this;
    // Options whose value needs a check, or which set a fixed text or log a warning, use callbacks
    // instead of a typed row. Each callback returns the number of arguments it used after the
    // option: 1 for a value, 0 for a switch, or a negative number to fail the parse. That count
    // must be exact, because parse_options() skips that many arguments; too small a number would
    // make the value itself be parsed as an option.
    options.manual_options = {
        {"", "--linear-scale", "linear input scale override (float, default: 0 = model default, 1 = no scaling)",
         ManualFunction::make_function([self](int argc, const char* const* argv, int index) {
             // Since the target is an optional, an explicit 0 is stored as a value and remains
             // distinct from an option that was never given.
             return parse_scale_override(argc, argv, index, self->linear_scale);
         })},
        {"", "--attn-scale",
         "flash-attention K/V scale override (float, default: 0 = model default, 1 = no scaling); applies when flash "
         "attention is selected",
         ManualFunction::make_function([self](int argc, const char* const* argv, int index) {
             // Goes through the same checks as --linear-scale, so "-1", "nan" and "2x" are refused
             // here too, and the earlier value of attn_scale is kept.
             return parse_scale_override(argc, argv, index, self->attn_scale);
         })},
        {"", "--diffusion-conv-direct", "deprecated; use --conv-direct auto,diffusion=on,controlnet=on",
         deprecated_switch("--diffusion-conv-direct is deprecated; use --conv-direct auto,diffusion=on,controlnet=on "
                           "instead.",
                           [self]() { self->diffusion_conv_direct = true; })},
        {"", "--vae-conv-direct", "deprecated; use --conv-direct auto,vae=on",
         deprecated_switch("--vae-conv-direct is deprecated; use --conv-direct auto,vae=on instead.",
                           [self]() { self->vae_conv_direct = true; })},
        {"", "--conv-direct",
         "on|off|auto or diffusion/vae/controlnet assignments (default: auto), e.g. auto,vae=off. Overrides legacy "
         "convolution flags",
         ManualFunction::make_function([self](int argc, const char* const* argv, int index) -> int32_t {
             // A missing argument and an empty one both end up as an empty text, so a single test
             // and a single message cover the two cases. The bounds test must come first, as
             // argv_to_utf8() does not check the index.
             const std::string value = index + 1 < argc ? argv_to_utf8(index + 1, argv) : "";
             if (value.empty()) {
                 EX_LOG_ERROR("--conv-direct requires on, off, auto, or module assignments");
                 return -1;
             }
             // Stored as given: neither the mode words nor the module names are checked at this
             // point. This replaces the whole text, so "--conv-direct auto --conv-direct vae=on"
             // leaves "vae=on" and not a joined list. The two deprecated switches above set
             // separate flags and do not touch this text.
             self->conv_direct_mode = value;
             return 1;
         })},
        {"", "--flash-attn",
         "on|off|auto or module assignments (default: auto), e.g. auto,te=off,vae=on. Last repeated option wins",
         ManualFunction::make_function([self](int argc, const char* const* argv, int index) -> int32_t {
             // The index is tested before the argument is read, and the missing and the empty
             // value get separate messages.
             if (index + 1 >= argc) {
                 EX_LOG_ERROR("--flash-attn requires on, off, or auto");
                 return -1;
             }
             const std::string value = argv_to_utf8(index + 1, argv);
             if (value.empty()) {
                 EX_LOG_ERROR("--flash-attn requires a nonempty value");
                 return -1;
             }
             // --flash-attn, --fa and --diffusion-fa all write this one text in full, so the last
             // of them on the command line decides. For example, "--flash-attn auto,te=off --fa"
             // ends as "on", and the te=off part is lost.
             self->flash_attn_mode = value;
             return 1;
         })},
        {"", "--fa", "deprecated; use --flash-attn on",
         deprecated_switch("--fa is deprecated; use --flash-attn on instead.",
                           [self]() { self->flash_attn_mode = "on"; })},
        {"", "--diffusion-fa", "deprecated; use --flash-attn off,diffusion=on",
         deprecated_switch("--diffusion-fa is deprecated; use --flash-attn off,diffusion=on instead.",
                           [self]() { self->flash_attn_mode = "off,diffusion=on"; })},
        {"", "--auto-fit",
         "on|off (default: on). Preserve --backend (otherwise select one GPU) and place weights on the compute GPU, "
         "RAM, another GPU, or disk in that order, according to available memory (--max-vram limits GPU budgets). "
         "Disabled by explicit --params-backend; uses automatic graph segmentation when needed",
         ManualFunction::make_function([self](int argc, const char* const* argv, int index) {
             // The option's name is passed along only for the error messages; it must be kept
             // equal to the name in the row, or the user would be told about a different option.
             return parse_on_off_arg(argc, argv, index, "--auto-fit", self->auto_fit);
         })},
        {"", "--batched-cfg",
         "on|off (default: on). Run the conditional and unconditional CFG branches in one batched UNet forward when "
         "supported",
         ManualFunction::make_function([self](int argc, const char* const* argv, int index) {
             // batched_cfg stays unset unless the option is given, so "off" and "not given" remain
             // distinguishable.
             return parse_on_off_arg(argc, argv, index, "--batched-cfg", self->batched_cfg);
         })},
        {"", "--type",
         "weight type (examples: f32, f16, q4_0, q4_1, q5_0, q5_1, q8_0, q2_K, q3_K, q4_K). If not specified, the "
         "default is the type of the weight file",
         ManualFunction::make_function([self](int argc, const char* const* argv, int index) -> int32_t {
             // Fails without a message of its own; the message below is for a name that was given
             // but not recognised.
             if (index + 1 >= argc) {
                 return -1;
             }
             const std::string name = argv_to_utf8(index + 1, argv);
             const vx_type_t type   = vx_type_from_name(name.c_str());
             // VX_TYPE_COUNT is the result that stands for an unknown name here, not a usable
             // type. The check has to come before the assignment, so that wtype never receives it
             // from this option and a rejected name leaves the earlier type in place.
             if (type == VX_TYPE_COUNT) {
                 EX_LOG_ERROR("error: invalid weight format %s", name.c_str());
                 return -1;
             }
             self->wtype = type;
             return 1;
         })},
        {"", "--rng",
         "random generator of the noise, one of [std_default, cuda, cpu]: std_default the minimal-standard Lehmer "
         "generator, cuda the counter-based Philox4x32-10 generator, cpu MT19937 (the values of torch's CPU randn "
         "for the same seed); default: cuda",
         store_next(&rng_type)},
        {"", "--sampler-rng", "random generator of the sampler's noise, one of [std_default, cuda, cpu]; unset: as --rng",
         store_next(&sampler_rng_type)},
        {"", "--prediction",
         "prediction type override, one of [eps, v, edm_v, sd3_flow, flux_flow, sefi_flow, minit2i_flow, "
         "sensenova_u1_flow, flux3_flow, h3_av_flow, ming_image_flow]",
         store_next(&prediction)},
        {"", "--lora-apply-mode",
         "the way to apply LoRA, one of [auto, immediately, at_runtime], default is auto. In auto mode, if the model "
         "weights contain any quantized parameters, the at_runtime mode will be used; otherwise, immediately will be "
         "used.The immediately mode may have precision and compatibility issues with quantized parameters, but it "
         "usually offers faster inference speed and, in some cases, lower memory usage. The at_runtime mode, on the "
         "other hand, is exactly the opposite.",
         store_next(&lora_apply_mode)},
    };
    // Returning the table by value is fine for its pointers: they refer to members of this object,
    // and none refers to the local `options`.
    return options;
}
