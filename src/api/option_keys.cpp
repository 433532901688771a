// The option keys, group by group. Within a group the entries are added in a
// fixed order; each adder call below is one key.
#include <cstring>
#include <iterator>
#include <limits>

#include "api/option_table.h"

namespace vx::api {

namespace {

// Builds the table that ties each option key to a value type, a mask of the operations it belongs
// to, its limits and a writer into OptConfig. The six add_ functions append their entries to one
// vector of ParamSpec, through ParamGroup when the targets are records of one type and through
// parameter() with a hand-written lambda when they are not. Writers pull the typed value out of
// the option variant and store it in one, two or three records, so image and video settings stay
// equal. Strings, lists and LoRA entries are stored as pointers into the option value, which
// therefore has to outlive the configuration and stay unchanged.
constexpr uint32_t kContext        = 1;
constexpr uint32_t kImage          = 2;
constexpr uint32_t kVideo          = 4;
// The masks are sums of single bits, one bit per operation: 6 is image 2 plus video 4. An
// operation without a constant of its own still has a bit, such as 16 for the upscale run and 128
// for the detailer setup.
constexpr uint32_t kImageVideo     = 6;
constexpr uint32_t kUpscalerSetup  = 8;
constexpr uint32_t kVideoUpscaler  = 32;
constexpr uint32_t kVideoUpscale   = 64;
constexpr uint32_t kVideoFps       = 68;  // video and video-upscale run
constexpr uint32_t kModelPath      = 137; // context, upscaler and detailer setup
// 169 is 128 + 32 + 8 + 1. A mask tells which operations a key belongs to; it does not pick the
// record that is written.
constexpr uint32_t kRuntimeSetups  = 169; // context, upscaler, video-upscaler and detailer setup
constexpr uint32_t kContextVideoUp = 33;  // context and video-upscaler setup
constexpr uint32_t kDetailing      = 256;
constexpr uint32_t kRequests       = 262; // image, video and detailing run
constexpr uint32_t kInputImage     = 272; // upscale and detailing run
// 326 is 256 + 64 + 4 + 2, so it is kRequests with the video upscale run added.
constexpr uint32_t kSeed           = 326; // image, video, video upscale and detailing run

// The lower limit for keys whose negative values are accepted over the whole range of the int32
// field.
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
// The smallest tile of the learned upscalers: each tile costs a graph run, so
// smaller tiles make upscaling slow without saving memory worth having.
constexpr int64_t kMinUpscaleTile = 64;

// The accessors from here on give a group the records its keys are written into. There are two
// slots, and the second is null when a key has only one target. The pointers lead into the
// OptConfig passed in and are good only while it lives.
std::array<ContextConfig*, 2> context_record(OptConfig& c) { return {&c.context, nullptr}; }
std::array<ImageConfig*, 2> image_record(OptConfig& c) { return {&c.image, nullptr}; }
std::array<VideoConfig*, 2> video_record(OptConfig& c) { return {&c.video, nullptr}; }
std::array<PhotoMakerConfig*, 2> photomaker_record(OptConfig& c) { return {&c.image.photomaker, nullptr}; }
std::array<PuLIDConfig*, 2> pulid_record(OptConfig& c) { return {&c.image.pulid, nullptr}; }
// Image first, then video: one "sample." key fills the same field in both records, so neither
// request can see a different value.
std::array<SampleConfig*, 2> sample_records(OptConfig& c) { return {&c.image.sample, &c.video.sample}; }
std::array<GuidanceConfig*, 2> guidance_records(OptConfig& c) {
    return {&c.image.sample.guidance, &c.video.sample.guidance};
}
// The path goes two levels down, through the guidance record of each sample record. A pointer to a
// member of ImageConfig could not express that, which is why the nested records have accessors.
std::array<SLGConfig*, 2> slg_records(OptConfig& c) {
    return {&c.image.sample.guidance.slg, &c.video.sample.guidance.slg};
}
// Only VideoConfig is used here, so these settings have a single target and never touch the image
// request.
std::array<SampleConfig*, 2> high_noise_record(OptConfig& c) { return {&c.video.high_noise_sample, nullptr}; }
std::array<GuidanceConfig*, 2> high_noise_guidance_record(OptConfig& c) {
    return {&c.video.high_noise_sample.guidance, nullptr};
}
std::array<SLGConfig*, 2> high_noise_slg_record(OptConfig& c) {
    return {&c.video.high_noise_sample.guidance.slg, nullptr};
}
std::array<CacheConfig*, 2> cache_records(OptConfig& c) { return {&c.image.cache, &c.video.cache}; }
std::array<HiresConfig*, 2> hires_records(OptConfig& c) { return {&c.image.hires, &c.video.hires}; }
std::array<TilingConfig*, 2> tiling_records(OptConfig& c) { return {&c.image.vae_tiling, &c.video.vae_tiling}; }
std::array<PostprocessConfig*, 2> upscaler_record(OptConfig& c) { return {&c.upscaler, nullptr}; }
std::array<VideoUpscalerConfig*, 2> video_upscaler_record(OptConfig& c) { return {&c.video_upscaler, nullptr}; }
std::array<VideoUpscaleConfig*, 2> video_upscale_record(OptConfig& c) { return {&c.video_upscale, nullptr}; }
std::array<ADetailConfig*, 2> detailer_record(OptConfig& c) { return {&c.detailer, nullptr}; }

// The stored value as the type of the field it is written into.
template <typename T> T value_as(const OptionValue& v);
// std::get throws when the variant holds another alternative, so the type a key declares through
// kind_of has to match the alternative read here.
template <> bool value_as<bool>(const OptionValue& v) { return std::get<bool>(v); }
// The stored integer has 64 bits and the field 32, so the cast is exact only if the spec's limits
// have already kept the value in range; 2^32 + 1 would otherwise arrive as 1. For this reason the
// int32 keys built by hand below are wrapped in with_ints.
template <> int32_t value_as<int32_t>(const OptionValue& v) { return static_cast<int32_t>(std::get<int64_t>(v)); }
template <> float value_as<float>(const OptionValue& v) { return static_cast<float>(std::get<double>(v)); }
// The result points into the string inside the option value and nothing is copied. Replacing or
// destroying that value leaves the configuration with a dangling pointer.
template <> const char* value_as<const char*>(const OptionValue& v) { return std::get<std::string>(v).c_str(); }
template <> Image value_as<Image>(const OptionValue& v) { return stored_image(v); }

// Derives the declared type from the field type, so a key built from a member pointer cannot
// declare one type and read another. The general template has no body: a field type needs a
// specialization both here and in value_as before it can be used.
template <typename T> constexpr ParamType kind_of();
template <> constexpr ParamType kind_of<bool>() { return ParamType::Bool; }
template <> constexpr ParamType kind_of<int32_t>() { return ParamType::Int; }
template <> constexpr ParamType kind_of<float>() { return ParamType::Float; }
template <> constexpr ParamType kind_of<const char*>() { return ParamType::String; }
template <> constexpr ParamType kind_of<Image>() { return ParamType::Tensor; }

// Takes the spec by value and returns the changed copy, so it can wrap a call that builds a spec
// inside push_back. Both limits are replaced at once.
ParamSpec with_ints(ParamSpec spec, int64_t minimum, int64_t maximum) {
    spec.int_min = minimum;
    spec.int_max = maximum;
    return spec;
}

ParamSpec with_floats(ParamSpec spec, double minimum, double maximum) {
    spec.float_min = minimum;
    spec.float_max = maximum;
    return spec;
}

// A request key both the image and the video request carry: one value
// (one image view for tensors) written into both.
template <typename T>
ParamSpec both_requests(const char* key, uint32_t purposes, T ImageConfig::*image_field,
                        T VideoConfig::*video_field) {
    // The member pointers are captured by value because the writer runs long after this function
    // has returned. The value is read once and assigned from right to left, video first and then
    // image; for a string, both fields end up with the same pointer.
    return parameter(key, kind_of<T>(), purposes, [image_field, video_field](const OptionValue& v, OptConfig& c) {
        c.image.*image_field = c.video.*video_field = value_as<T>(v);
    });
}

// A setting the context and the video-upscaler record both carry.
template <typename T>
ParamSpec context_and_video_upscaler(const char* key, uint32_t purposes, T ContextConfig::*context_field,
                                     T VideoUpscalerConfig::*upscaler_field) {
    return parameter(key, kind_of<T>(), purposes,
                     [context_field, upscaler_field](const OptionValue& v, OptConfig& c) {
                         // Both records are written whichever operation the options are for. A key
                         // given for the context alone also changes the video-upscaler record, and
                         // the reverse.
                         c.context.*context_field = c.video_upscaler.*upscaler_field = value_as<T>(v);
                     });
}

// One past the last real format: "wan" is at index 4 and gives 3, so 4 is free to mean unknown. A
// further name in the list would itself get the value 4 and be taken for unknown, so this constant
// has to move with the list.
constexpr vx_vae_format_t kUnknownVaeFormat = static_cast<vx_vae_format_t>(4);

// The latent-format names of "vae_format", "auto" (-1) first.
const char* const kVaeFormatNames[] = {"auto", "flux", "sd3", "flux2", "wan"};

// The value of a latent-format name; 4 for any other text.
vx_vae_format_t parse_vae_format(const char* text) {
    // The match is exact, including case, and the text must not be null. The position decides the
    // value: "sd3" at index 2 becomes 1, and "auto" at index 0 becomes -1. The order of the names
    // therefore has to follow the enum.
    for (size_t i = 0; i < std::size(kVaeFormatNames); ++i) {
        if (std::strcmp(kVaeFormatNames[i], text) == 0) {
            return static_cast<vx_vae_format_t>(static_cast<int>(i) - 1);
        }
    }
    return kUnknownVaeFormat;
}

// The reverse of parse_vae_format: -1 becomes index 0, "auto", and 3 becomes index 4, "wan". The
// unknown value 4 becomes index 5, which is outside the list and gives null.
const char* vae_format_name(vx_vae_format_t format) {
    const int index = static_cast<int>(format) + 1;
    return index >= 0 && index < static_cast<int>(std::size(kVaeFormatNames)) ? kVaeFormatNames[index] : nullptr;
}

// The cache-mode names the general parser knows ("cache_dit" and "cache-dit"
// alike); -1 for the rest.
constexpr vx_cache_mode_t kUnknownCacheMode = static_cast<vx_cache_mode_t>(-1);

// Replaces the general parser's own mark for an unknown name with kUnknownCacheMode. The
// "cache.mode" key passes that same constant as its unknown value, so the two have to change
// together.
vx_cache_mode_t parse_cache(const char* text) {
    const vx_cache_mode_t mode = vx_cache_mode_from_name(text);
    return mode == VX_CACHE_MODE_COUNT ? kUnknownCacheMode : mode;
}

// The hires upscalers by their key names (lower case with underscores, unlike
// their display names); VX_HIRES_UPSCALER_COUNT for any other text.
const char* const kHiresUpscalerKeyNames[] = {
    "none",           "latent",
    "latent_nearest", "latent_nearest_exact",
    "latent_antialiased", "latent_bicubic",
    "latent_bicubic_antialiased", "lanczos",
    "nearest",        "model",
};
// The parser turns a position into an enum value, so a missing or extra name would shift or
// overrun it. This checks the length only; names in the wrong order still compile and select the
// wrong upscaler.
static_assert(std::size(kHiresUpscalerKeyNames) == VX_HIRES_UPSCALER_COUNT, "hires upscaler key names");

// Returns the position of an exact match as the enum value: "lanczos" at index 7 gives 7. Text
// that is not in the list gives the count, 10, which no name can produce.
vx_hires_upscaler_t parse_hires_upscaler(const char* text) {
    for (size_t i = 0; i < std::size(kHiresUpscalerKeyNames); ++i) {
        if (std::strcmp(kHiresUpscalerKeyNames[i], text) == 0) {
            return static_cast<vx_hires_upscaler_t>(i);
        }
    }
    return VX_HIRES_UPSCALER_COUNT;
}

// The range check also turns away VX_HIRES_UPSCALER_COUNT, so the value that stands for an unknown
// name gives null and not a read past the end of the list.
const char* hires_upscaler_key_name(vx_hires_upscaler_t upscaler) {
    const int index = static_cast<int>(upscaler);
    return index >= 0 && index < VX_HIRES_UPSCALER_COUNT ? kHiresUpscalerKeyNames[index] : nullptr;
}

} // namespace

// Adds the set-up keys. Most belong to the context alone and go through one group; "model_path"
// and the keys shared with the video upscaler carry wider masks and are added separately.
void add_context_specs(std::vector<ParamSpec>& specs) {
    ParamGroup<ContextConfig> context(specs, kContext, context_record);
    context.fix_integer_min(0);
    context.number("attn_scale", &ContextConfig::attn_scale, kFloatMax);
    context.string("audio_encoder_path", &ContextConfig::audio_encoder_path);
    context.string("audio_vae_path", &ContextConfig::audio_vae_path);
    context.boolean("auto_fit", &ContextConfig::auto_fit);
    context.boolean("batched_cfg", &ContextConfig::batched_cfg);
    context.string("clip_g_path", &ContextConfig::clip_g_path);
    context.string("clip_l_path", &ContextConfig::clip_l_path);
    context.string("clip_vision_path", &ContextConfig::clip_vision_path);
    context.integer("conditioning_cache_size", &ContextConfig::conditioning_cache_size, 0);
    context.integer("ipa_cache_size", &ContextConfig::ipa_cache_size, 0);
    context.string("control_net_path", &ContextConfig::control_net_path);
    context.boolean("diffusion_conv_direct", &ContextConfig::diffusion_conv_direct);
    context.boolean("diffusion_flash_attn", &ContextConfig::diffusion_flash_attn);
    context.boolean("disable_prefetch", &ContextConfig::disable_prefetch);
    context.boolean("disable_segmented_compute", &ContextConfig::disable_segmented_compute);
    context.boolean("eager_load", &ContextConfig::eager_load);
    // An array key names its pointer field and its count field together, because the pointer says
    // nothing about the length.
    context.array("embeddings", &ContextConfig::embeddings, &ContextConfig::embedding_count);
    context.string("embeddings_connectors_path", &ContextConfig::embeddings_connectors_path);
    context.boolean("enable_mmap", &ContextConfig::enable_mmap);
    context.boolean("flash_attn", &ContextConfig::flash_attn);
    context.boolean("force_sdxl_vae_conv_scale", &ContextConfig::force_sdxl_vae_conv_scale);
    context.string("high_noise_diffusion_model_path", &ContextConfig::high_noise_diffusion_model_path);
    context.string("ip_adapter_path", &ContextConfig::ip_adapter_path);
    context.number("linear_scale", &ContextConfig::linear_scale, kFloatMax);
    context.string("llm_path", &ContextConfig::llm_path);
    context.string("llm_vision_path", &ContextConfig::llm_vision_path);
    // The parser and the value after it belong together: that value is what the parser returns for
    // a name it does not know. The last argument is the way back from value to name.
    context.choice("lora_apply_mode", &ContextConfig::lora_apply_mode, vx_lora_apply_mode_from_name,
                   VX_LORA_APPLY_MODE_COUNT, false, vx_lora_apply_mode_name);
    context.string("max_vram", &ContextConfig::max_vram);
    context.string("model_args", &ContextConfig::model_args);
    // A group has one mask, so this key gets a temporary group with the wider one, 137. The path
    // still lands in the context record, also when it is given for an upscaler or detailer set-up.
    ParamGroup<ContextConfig>(specs, kModelPath, context_record).string("model_path", &ContextConfig::model_path);
    context.string("motion_module_path", &ContextConfig::motion_module_path);
    context.string("photo_maker_path", &ContextConfig::photo_maker_path);
    context.choice("prediction", &ContextConfig::prediction, vx_prediction_from_name, VX_PREDICTION_COUNT, true,
                   vx_prediction_name);
    context.string("pulid_weights_path", &ContextConfig::pulid_weights_path);
    context.choice("rng_type", &ContextConfig::rng_type, vx_rng_type_from_name, VX_RNG_TYPE_COUNT, true,
                   vx_rng_type_name);
    context.string("rpc_servers", &ContextConfig::rpc_servers);
    context.boolean("sage_attn", &ContextConfig::sage_attn);
    // Uses the same names and parser as "rng_type" but fills its own field, so the two generators
    // can be chosen independently.
    context.choice("sampler_rng_type", &ContextConfig::sampler_rng_type, vx_rng_type_from_name, VX_RNG_TYPE_COUNT, true,
                   vx_rng_type_name);
    context.string("split_mode", &ContextConfig::split_mode);
    context.string("t5xxl_path", &ContextConfig::t5xxl_path);
    context.boolean("tae_preview_only", &ContextConfig::tae_preview_only);
    context.string("taesd_path", &ContextConfig::taesd_path);
    context.string("tensor_type_rules", &ContextConfig::tensor_type_rules);
    context.string("tokenizer", &ContextConfig::tokenizer);
    context.string("uncond_diffusion_model_path", &ContextConfig::uncond_diffusion_model_path);
    context.boolean("vae_conv_direct", &ContextConfig::vae_conv_direct);
    // "auto" parses to -1, which is a proper value here, so -1 cannot also stand for an unknown
    // name as it does for the cache mode.
    context.choice("vae_format", &ContextConfig::vae_format, parse_vae_format, kUnknownVaeFormat, false,
                   vae_format_name);
    context.choice("wtype", &ContextConfig::wtype, vx_type_from_name, VX_TYPE_COUNT, true, vx_type_name);

    // Shared with the other setups; the video upscaler keeps its own copies.
    specs.push_back(context_and_video_upscaler("backend", kRuntimeSetups, &ContextConfig::backend,
                                               &VideoUpscalerConfig::backend));
    // Mask 33 leaves out the image upscaler and detailer set-ups, which "backend", "n_threads" and
    // "params_backend" include with 169.
    specs.push_back(context_and_video_upscaler("conv_direct_mode", kContextVideoUp, &ContextConfig::conv_direct_mode,
                                               &VideoUpscalerConfig::conv_direct_mode));
    specs.push_back(context_and_video_upscaler("diffusion_model_path", kContextVideoUp,
                                               &ContextConfig::diffusion_model_path,
                                               &VideoUpscalerConfig::diffusion_model_path));
    specs.push_back(context_and_video_upscaler("flash_attn_mode", kContextVideoUp, &ContextConfig::flash_attn_mode,
                                               &VideoUpscalerConfig::flash_attn_mode));
    // The lower limit is 1, while the upscaler's record starts at 0. A 0 still found there after
    // the writers have run means that the key was not given.
    specs.push_back(with_ints(context_and_video_upscaler("n_threads", kRuntimeSetups, &ContextConfig::n_threads,
                                                         &VideoUpscalerConfig::n_threads),
                              1, kInt32Max));
    specs.push_back(context_and_video_upscaler("params_backend", kRuntimeSetups, &ContextConfig::params_backend,
                                               &VideoUpscalerConfig::params_backend));
    specs.push_back(
        context_and_video_upscaler("vae_path", kContextVideoUp, &ContextConfig::vae_path, &VideoUpscalerConfig::vae_path));
}

// Adds the keys of a request in three parts: image only, video only, and then those written into
// both. The shared keys use both_requests where the field sits directly in both records, and a
// lambda of their own where it does not.
void add_generation_specs(std::vector<ParamSpec>& specs) {
    ParamGroup<ImageConfig> image(specs, kImage, image_record);
    image.integer("batch_count", &ImageConfig::batch_count, 1);
    image.image("control_image", &ImageConfig::control_image);
    image.number("control_strength", &ImageConfig::control_strength, kFloatMax);
    image.choice("control_type", &ImageConfig::control_type, vx_control_type_from_name, VX_CONTROL_TYPE_COUNT, false,
                 vx_control_type_name);
    image.image("ip_adapter_image", &ImageConfig::ip_adapter_image);
    image.number("ip_adapter_strength", &ImageConfig::ip_adapter_strength, kFloatMax);
    image.image("mask_image", &ImageConfig::mask_image);
    image.integer("qwen_image_layers", &ImageConfig::qwen_image_layers, 0);

    ParamGroup<VideoConfig> video(specs, kVideo, video_record);
    // Fills the pointer and the count of the video record together, like the array keys.
    video.frames("control_frames", &VideoConfig::control_frames, &VideoConfig::control_frame_count);
    video.image("end_image", &VideoConfig::end_image);
    video.number("moe_boundary", &VideoConfig::moe_boundary, 1.0);
    video.array("ref_audios", &VideoConfig::ref_audios, &VideoConfig::ref_audio_count);
    video.array("ref_videos", &VideoConfig::ref_videos, &VideoConfig::ref_video_count);
    video.number("vace_strength", &VideoConfig::vace_strength, kFloatMax);
    video.integer("video_frames", &VideoConfig::video_frames, 1);

    // The field sits inside the nested image_preprocess record, which the member pointers taken by
    // both_requests cannot reach, so the writer is spelled out. Both requests get a pointer to the
    // same stored string.
    specs.push_back(parameter("image_preprocess.rules", ParamType::String, kImageVideo,
                              [](const OptionValue& v, OptConfig& c) {
                                  c.image.image_preprocess.rules = c.video.image_preprocess.rules =
                                      std::get<std::string>(v).c_str();
                              }));

    // The PhotoMaker and PuLID settings are reached through ImageConfig alone, so their keys carry
    // the image bit and have no video counterpart.
    ParamGroup<PhotoMakerConfig> photomaker(specs, kImage, photomaker_record);
    photomaker.string("photomaker.id_embed_path", &PhotoMakerConfig::id_embed_path);
    photomaker.array("photomaker.id_images", &PhotoMakerConfig::id_images, &PhotoMakerConfig::id_image_count);
    photomaker.number("photomaker.style_strength", &PhotoMakerConfig::style_strength, 100.0);
    ParamGroup<PuLIDConfig> pulid(specs, kImage, pulid_record);
    pulid.string("pulid.id_embedding_path", &PuLIDConfig::id_embedding_path);
    pulid.number("pulid.id_weight", &PuLIDConfig::id_weight, kFloatMax);

    // kRequests includes the detailing run, yet the value goes only into the image and video
    // records. ADetailConfig receives nothing but the "adetail." keys, so the general settings of
    // a detailing run are found in those two records.
    specs.push_back(both_requests("circular_x", kRequests, &ImageConfig::circular_x, &VideoConfig::circular_x));
    specs.push_back(both_requests("circular_y", kRequests, &ImageConfig::circular_y, &VideoConfig::circular_y));
    // Negative values are accepted. The limits are still needed, because the option holds 64 bits
    // and the field 32.
    specs.push_back(with_ints(both_requests("clip_skip", kRequests, &ImageConfig::clip_skip, &VideoConfig::clip_skip),
                              kInt32Min, kInt32Max));
    // The two targets are the video request and the video upscale run, a pair both_requests does
    // not cover. The lower limit of 1 keeps a frame rate of zero out of both.
    specs.push_back(with_ints(parameter("fps", ParamType::Int, kVideoFps,
                                        [](const OptionValue& v, OptConfig& c) {
                                            c.video.fps = c.video_upscale.fps = value_as<int32_t>(v);
                                        }),
                              1, kInt32Max));
    specs.push_back(
        with_ints(both_requests("height", kRequests, &ImageConfig::height, &VideoConfig::height), 1, kInt32Max));
    // Carries kImageVideo and not kRequests: a detailing run has its input picture under the
    // "image" key instead.
    specs.push_back(both_requests("init_image", kImageVideo, &ImageConfig::init_image, &VideoConfig::init_image));
    specs.push_back(parameter("loras", ParamType::Loras, kRequests, [](const OptionValue& v, OptConfig& c) {
        // Taken by reference on purpose: the pointer stored below has to lead into the option's
        // own vector. A local copy would be destroyed when the lambda returns.
        const std::vector<vx_lora_t>& loras = std::get<LoraValues>(v).entries;
        c.image.loras = c.video.loras = loras.data();
        // Pointer and count are set together in both records, so three entries give a count of 3
        // in each. For an empty list data() may be null or not, so readers have to go by the
        // count.
        c.image.lora_count = c.video.lora_count = static_cast<uint32_t>(loras.size());
    }));
    specs.push_back(
        both_requests("negative_prompt", kRequests, &ImageConfig::negative_prompt, &VideoConfig::negative_prompt));
    specs.push_back(both_requests("prompt", kRequests, &ImageConfig::prompt, &VideoConfig::prompt));
    specs.push_back(
        both_requests("ref_image_args", kImageVideo, &ImageConfig::ref_image_args, &VideoConfig::ref_image_args));
    specs.push_back(parameter("ref_images", ParamType::Images, kImageVideo, [](const OptionValue& v, OptConfig& c) {
        const std::vector<vx::Image>& images = std::get<ImageValues>(v).images;
        // The record fields are pointers to non-const images, while the option value is const
        // here. Writing through either field would change the images stored in the option, and
        // both requests would see it.
        c.image.ref_images = c.video.ref_images = const_cast<vx::Image*>(images.data());
        c.image.ref_image_count = c.video.ref_image_count = static_cast<int32_t>(images.size());
    }));
    // Read directly as int64, without value_as, so a seed such as 2^40 arrives whole. One key
    // fills three records, which is why its mask adds the video upscale run and why it replaces
    // that record's default of 42.
    specs.push_back(parameter("seed", ParamType::Int, kSeed, [](const OptionValue& v, OptConfig& c) {
        c.image.seed = c.video.seed = c.video_upscale.seed = std::get<int64_t>(v);
    }));
    // The limits 0 and 1 also keep the stored double well inside the range of the float field.
    specs.push_back(
        with_floats(both_requests("strength", kRequests, &ImageConfig::strength, &VideoConfig::strength), 0.0, 1.0));
    specs.push_back(
        with_ints(both_requests("width", kRequests, &ImageConfig::width, &VideoConfig::width), 1, kInt32Max));
}

// Adds two families of keys over the same record types: "high_noise_sample." writes only the
// video's second sample record, and "sample." writes the main one of both requests. The first
// family is smaller: flow shift, scheduler, shifted timestep and sigmas have no key there.
void add_sampling_specs(std::vector<ParamSpec>& specs) {
    // The high-noise pass of two-expert video models comes first.
    ParamGroup<SampleConfig> high_noise(specs, kVideo, high_noise_record);
    ParamGroup<GuidanceConfig> high_noise_guidance(specs, kVideo, high_noise_guidance_record);
    ParamGroup<SLGConfig> high_noise_slg(specs, kVideo, high_noise_slg_record);
    high_noise.string("high_noise_sample.args", &SampleConfig::args);
    high_noise.number("high_noise_sample.eta", &SampleConfig::eta, kFloatMax);
    high_noise.choice("high_noise_sample.method", &SampleConfig::method, vx_sample_method_from_name,
                      VX_SAMPLE_METHOD_COUNT, true, vx_sample_method_name);
    // The lower limit is -1, so -1 and 0 pass here, whereas "sample.steps" starts at 1.
    high_noise.integer("high_noise_sample.steps", &SampleConfig::steps, -1);
    // Both limits are given so that the range reaches below zero; the guidance values may be
    // negative.
    high_noise_guidance.number("high_noise_sample.guidance.distilled_guidance", &GuidanceConfig::distilled_guidance,
                               -kFloatMax, kFloatMax);
    high_noise_guidance.number("high_noise_sample.guidance.img_cfg", &GuidanceConfig::img_cfg, -kFloatMax, kFloatMax);
    high_noise_guidance.number("high_noise_sample.guidance.txt_cfg", &GuidanceConfig::txt_cfg, -kFloatMax, kFloatMax);
    high_noise_slg.number("high_noise_sample.guidance.slg.layer_end", &SLGConfig::layer_end, 1.0);
    high_noise_slg.number("high_noise_sample.guidance.slg.layer_start", &SLGConfig::layer_start, 1.0);
    // The check and its message are passed as a pair, the same pair as for
    // "sample.guidance.slg.layers", so both layer lists follow one rule.
    high_noise_slg.array("high_noise_sample.guidance.slg.layers", &SLGConfig::layers, &SLGConfig::layer_count,
                         valid_layers, kLayersMessage);
    high_noise_slg.number("high_noise_sample.guidance.slg.scale", &SLGConfig::scale, kFloatMax);

    ParamGroup<SampleConfig> sample(specs, kRequests, sample_records);
    ParamGroup<GuidanceConfig> guidance(specs, kRequests, guidance_records);
    ParamGroup<SLGConfig> slg(specs, kRequests, slg_records);
    sample.string("sample.args", &SampleConfig::args);
    sample.number("sample.eta", &SampleConfig::eta, kFloatMax);
    sample.number("sample.flow_shift", &SampleConfig::flow_shift, kFloatMax);
    sample.choice("sample.method", &SampleConfig::method, vx_sample_method_from_name, VX_SAMPLE_METHOD_COUNT, true,
                  vx_sample_method_name);
    sample.choice("sample.scheduler", &SampleConfig::scheduler, vx_scheduler_from_name, VX_SCHEDULER_COUNT, true,
                  vx_scheduler_name);
    sample.integer("sample.shifted_timestep", &SampleConfig::shifted_timestep, 0);
    // "hires.sigmas" uses the same check and message; a change to that rule affects both
    // schedules.
    sample.array("sample.sigmas", &SampleConfig::sigmas, &SampleConfig::sigma_count, valid_sigmas, kSigmasMessage);
    sample.integer("sample.steps", &SampleConfig::steps, 1);
    guidance.number("sample.guidance.distilled_guidance", &GuidanceConfig::distilled_guidance, -kFloatMax, kFloatMax);
    guidance.number("sample.guidance.img_cfg", &GuidanceConfig::img_cfg, -kFloatMax, kFloatMax);
    guidance.number("sample.guidance.txt_cfg", &GuidanceConfig::txt_cfg, -kFloatMax, kFloatMax);
    slg.number("sample.guidance.slg.layer_end", &SLGConfig::layer_end, 1.0);
    slg.number("sample.guidance.slg.layer_start", &SLGConfig::layer_start, 1.0);
    slg.array("sample.guidance.slg.layers", &SLGConfig::layers, &SLGConfig::layer_count, valid_layers, kLayersMessage);
    slg.number("sample.guidance.slg.scale", &SLGConfig::scale, kFloatMax);
}

// Adds the step-cache keys. One group writes the cache record of both requests, so the settings of
// every cache mode lie side by side in CacheConfig whichever mode is chosen.
void add_cache_specs(std::vector<ParamSpec>& specs) {
    ParamGroup<CacheConfig> cache(specs, kRequests, cache_records);
    cache.integer("cache.bn_compute_blocks", &CacheConfig::bn_compute_blocks, 0);
    cache.number("cache.end_percent", &CacheConfig::end_percent, 1.0);
    cache.number("cache.error_decay_rate", &CacheConfig::error_decay_rate, 1.0);
    cache.integer("cache.fn_compute_blocks", &CacheConfig::fn_compute_blocks, 0);
    // This limit and the next accept negative numbers, unlike "cache.max_warmup_steps", which
    // starts at 0.
    cache.integer("cache.max_cached_steps", &CacheConfig::max_cached_steps, kInt32Min);
    cache.integer("cache.max_continuous_cached_steps", &CacheConfig::max_continuous_cached_steps, kInt32Min);
    cache.integer("cache.max_warmup_steps", &CacheConfig::max_warmup_steps, 0);
    // parse_cache returns -1 for an unknown name, and the same constant is passed beside it so
    // that the failure is recognised. Passing VX_CACHE_MODE_COUNT here would let -1 through as a
    // mode.
    cache.choice("cache.mode", &CacheConfig::mode, parse_cache, kUnknownCacheMode, false, vx_cache_mode_name);
    cache.boolean("cache.reset_error_on_compute", &CacheConfig::reset_error_on_compute);
    cache.number("cache.residual_diff_threshold", &CacheConfig::residual_diff_threshold, kFloatMax);
    cache.number("cache.reuse_threshold", &CacheConfig::reuse_threshold, kFloatMax);
    cache.string("cache.scm_mask", &CacheConfig::scm_mask);
    cache.boolean("cache.scm_policy_dynamic", &CacheConfig::scm_policy_dynamic);
    cache.number("cache.spectrum_flex_window", &CacheConfig::spectrum_flex_window, kFloatMax);
    cache.number("cache.spectrum_lam", &CacheConfig::spectrum_lam, kFloatMax);
    cache.integer("cache.spectrum_m", &CacheConfig::spectrum_m, 1);
    cache.number("cache.spectrum_stop_percent", &CacheConfig::spectrum_stop_percent, 1.0);
    cache.number("cache.spectrum_w", &CacheConfig::spectrum_w, kFloatMax);
    cache.integer("cache.spectrum_warmup_steps", &CacheConfig::spectrum_warmup_steps, 0);
    cache.integer("cache.spectrum_window_size", &CacheConfig::spectrum_window_size, 1);
    cache.number("cache.start_percent", &CacheConfig::start_percent, 1.0);
    cache.integer("cache.taylorseer_n_derivatives", &CacheConfig::taylorseer_n_derivatives, 0);
    cache.integer("cache.taylorseer_skip_interval", &CacheConfig::taylorseer_skip_interval, 1);
    cache.boolean("cache.use_relative_threshold", &CacheConfig::use_relative_threshold);
}

// Adds the keys of the hires pass for image and video requests. The mask is kImageVideo, so unlike
// the sampling and tiling keys these do not belong to a detailing run.
void add_hires_specs(std::vector<ParamSpec>& specs) {
    ParamGroup<HiresConfig> hires(specs, kImageVideo, hires_records);
    hires.number("hires.denoising_strength", &HiresConfig::denoising_strength, 1.0);
    hires.boolean("hires.enabled", &HiresConfig::enabled);
    hires.string("hires.model_path", &HiresConfig::model_path);
    hires.number("hires.scale", &HiresConfig::scale, kFloatMax);
    hires.array("hires.sigmas", &HiresConfig::sigmas, &HiresConfig::sigma_count, valid_sigmas, kSigmasMessage);
    hires.integer("hires.steps", &HiresConfig::steps, 0);
    // 0 is accepted for both target sizes, although the "width" and "height" of a request start at
    // 1.
    hires.integer("hires.target_height", &HiresConfig::target_height, 0);
    hires.integer("hires.target_width", &HiresConfig::target_width, 0);
    // Shares its floor with the "tile_size" of the image upscaler: 64 is the smallest value
    // accepted and 63 is refused.
    hires.integer("hires.upscale_tile_size", &HiresConfig::upscale_tile_size, kMinUpscaleTile);
    // Uses the local parser because the keys are spelled differently from the display names; the
    // reverse function gives back the same spelling.
    hires.choice("hires.upscaler", &HiresConfig::upscaler, parse_hires_upscaler, VX_HIRES_UPSCALER_COUNT, false,
                 hires_upscaler_key_name);
}

// Adds the VAE tiling keys, which write one setting into the image and the video request and also
// belong to a detailing run.
void add_tiling_specs(std::vector<ParamSpec>& specs) {
    ParamGroup<TilingConfig> tiling(specs, kRequests, tiling_records);
    tiling.fix_integer_min(0);
    tiling.boolean("vae_tiling.enabled", &TilingConfig::enabled);
    tiling.string("vae_tiling.extra_tiling_args", &TilingConfig::extra_tiling_args);
    tiling.number("vae_tiling.rel_size_h", &TilingConfig::rel_size_h, kFloatMax);
    tiling.number("vae_tiling.rel_size_w", &TilingConfig::rel_size_w, kFloatMax);
    // The limit stays below 1 because, taken as a share of the tile, a full overlap would leave no
    // advance from one tile to the next. With a tile of 100, 0.99 still advances by 1 and 1.0 by
    // 0.
    tiling.number("vae_tiling.target_overlap", &TilingConfig::target_overlap, 0.99);
    tiling.boolean("vae_tiling.temporal_tiling", &TilingConfig::temporal_tiling);
    tiling.integer("vae_tiling.tile_size_h", &TilingConfig::tile_size_h, 0);
    tiling.integer("vae_tiling.tile_size_w", &TilingConfig::tile_size_w, 0);
}

// Adds the keys of the image upscaler, the video upscaler and the detailer. Set-up and run have
// separate masks, so a set-up key such as "tile_size" does not belong to the run that takes
// "image".
void add_postprocess_specs(std::vector<ParamSpec>& specs) {
    // Mask 272 is 256 + 16. The picture is stored in the upscaler's record also for a detailing
    // run, so that run has to look for it there and not in ADetailConfig.
    ParamGroup<PostprocessConfig>(specs, kInputImage, upscaler_record).image("image", &PostprocessConfig::input_image);
    ParamGroup<PostprocessConfig> upscaler(specs, kUpscalerSetup, upscaler_record);
    // The key and the field have their words in opposite order. This is a boolean for the image
    // upscaler, separate from the "conv_direct_mode" string of the context and the video upscaler.
    upscaler.boolean("conv_direct", &PostprocessConfig::direct_conv);
    upscaler.integer("tile_size", &PostprocessConfig::tile_size, kMinUpscaleTile);
    // The record starts at 0 and the key accepts 1 or more, so a 0 in the record shows that no
    // factor was given.
    ParamGroup<VideoUpscalerConfig>(specs, kVideoUpscaler, video_upscaler_record)
        .integer("upscale_factor", &VideoUpscalerConfig::upscale_factor, 1);
    ParamGroup<VideoUpscaleConfig> video_upscale(specs, kVideoUpscale, video_upscale_record);
    video_upscale.fix_integer_min(1);
    video_upscale.frames("frames", &VideoUpscaleConfig::frames, &VideoUpscaleConfig::frame_count);
    video_upscale.integer("window_size", &VideoUpscaleConfig::window_size, 1);
    // Written into chunk_size, whose name is shorter than the key; the default of 5 stays when the
    // key is absent.
    video_upscale.integer("temporal_chunk_size", &VideoUpscaleConfig::chunk_size, 1);
    ParamGroup<ADetailConfig> detailer(specs, kDetailing, detailer_record);
    // Kept apart from the plain "prompt" key, which fills the image and video records, so a
    // detailing run can carry both texts.
    detailer.string("adetail.prompt", &ADetailConfig::prompt);
    detailer.string("adetail.negative_prompt", &ADetailConfig::negative_prompt);
    detailer.string("adetail.args", &ADetailConfig::extra_args);
    detailer.integer("adetail.detection_limit", &ADetailConfig::detection_limit, 1);
}

} // namespace vx::api
