// The option keys, group by group.
#include "api/option_table.h"

namespace vx::api {

namespace {

constexpr uint32_t kContext        = 1;
constexpr uint32_t kVideo          = 4;
constexpr uint32_t kImageVideo     = 6;
constexpr uint32_t kUpscalerSetup  = 8;
constexpr uint32_t kVideoUpscaler  = 32;
constexpr uint32_t kVideoUpscale   = 64;
constexpr uint32_t kModelPath      = 137; // context, upscaler and detailer setup
constexpr uint32_t kContextVideoUp = 33;  // context and video-upscaler setup
constexpr uint32_t kDetailing      = 256;
constexpr uint32_t kRequests       = 262; // image, video and detailing run
constexpr uint32_t kInputImage     = 272; // upscale and detailing run
constexpr uint32_t kSeed           = 326; // image, video, video upscale and detailing run

std::array<ContextConfig*, 2> context_record(OptConfig& c) { return {&c.context, nullptr}; }
std::array<VideoConfig*, 2> video_record(OptConfig& c) { return {&c.video, nullptr}; }
std::array<SampleConfig*, 2> sample_records(OptConfig& c) { return {&c.image.sample, &c.video.sample}; }
std::array<GuidanceConfig*, 2> guidance_records(OptConfig& c) {
    return {&c.image.sample.guidance, &c.video.sample.guidance};
}
std::array<SLGConfig*, 2> slg_records(OptConfig& c) {
    return {&c.image.sample.guidance.slg, &c.video.sample.guidance.slg};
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

// A text the context and the video-upscaler record both carry.
ParamSpec shared_path(const char* key, const char* ContextConfig::*context_field,
                      const char* VideoUpscalerConfig::*upscaler_field) {
    return parameter(key, ParamType::String, kContextVideoUp,
                     [context_field, upscaler_field](const OptionValue& v, OptConfig& c) {
                         const char* text       = std::get<std::string>(v).c_str();
                         c.context.*context_field = text;
                         c.video_upscaler.*upscaler_field = text;
                     });
}

} // namespace

void add_context_specs(std::vector<ParamSpec>& specs) {
    ParamGroup<ContextConfig> context(specs, kContext, context_record);
    context.fix_integer_min(0);
    context.array("embeddings", &ContextConfig::embeddings, &ContextConfig::embedding_count);
    context.choice("lora_apply_mode", &ContextConfig::lora_apply_mode, str_to_lora_apply_mode, LORA_APPLY_MODE_COUNT,
                   false);
    ParamGroup<ContextConfig>(specs, kModelPath, context_record).string("model_path", &ContextConfig::model_path);
    specs.push_back(shared_path("diffusion_model_path", &ContextConfig::diffusion_model_path,
                                &VideoUpscalerConfig::diffusion_model_path));
    specs.push_back(shared_path("vae_path", &ContextConfig::vae_path, &VideoUpscalerConfig::vae_path));
}

void add_generation_specs(std::vector<ParamSpec>& specs) {
    ParamGroup<VideoConfig> video(specs, kVideo, video_record);
    video.frames("control_frames", &VideoConfig::control_frames, &VideoConfig::control_frame_count);
    video.array("ref_audios", &VideoConfig::ref_audios, &VideoConfig::ref_audio_count);
    video.array("ref_videos", &VideoConfig::ref_videos, &VideoConfig::ref_video_count);

    specs.push_back(parameter("init_image", ParamType::Tensor, kImageVideo, [](const OptionValue& v, OptConfig& c) {
        c.image.init_image = c.video.init_image = stored_image(v);
    }));
    specs.push_back(parameter("loras", ParamType::Loras, kRequests, [](const OptionValue& v, OptConfig& c) {
        const std::vector<vx_lora_t>& loras = std::get<LoraValues>(v).entries;
        c.image.loras = c.video.loras = loras.data();
        c.image.lora_count = c.video.lora_count = static_cast<uint32_t>(loras.size());
    }));
    specs.push_back(parameter("prompt", ParamType::String, kRequests, [](const OptionValue& v, OptConfig& c) {
        c.image.prompt = c.video.prompt = std::get<std::string>(v).c_str();
    }));
    specs.push_back(parameter("ref_images", ParamType::Images, kImageVideo, [](const OptionValue& v, OptConfig& c) {
        const std::vector<vx::Image>& images = std::get<ImageValues>(v).images;
        c.image.ref_images = c.video.ref_images = const_cast<vx::Image*>(images.data());
        c.image.ref_image_count = c.video.ref_image_count = static_cast<int32_t>(images.size());
    }));
    specs.push_back(parameter("seed", ParamType::Int, kSeed, [](const OptionValue& v, OptConfig& c) {
        c.image.seed = c.video.seed = c.video_upscale.seed = std::get<int64_t>(v);
    }));
    ParamSpec strength = parameter("strength", ParamType::Float, kRequests, [](const OptionValue& v, OptConfig& c) {
        c.image.strength = c.video.strength = static_cast<float>(std::get<double>(v));
    });
    strength.float_min = 0.0;
    strength.float_max = 1.0;
    specs.push_back(std::move(strength));
    ParamSpec width = parameter("width", ParamType::Int, kRequests, [](const OptionValue& v, OptConfig& c) {
        c.image.width = c.video.width = static_cast<int32_t>(std::get<int64_t>(v));
    });
    width.int_min = 1;
    width.int_max = kInt32Max;
    specs.push_back(std::move(width));
}

void add_sampling_specs(std::vector<ParamSpec>& specs) {
    ParamGroup<SLGConfig> slg(specs, kRequests, slg_records);
    slg.number("sample.guidance.slg.layer_end", &SLGConfig::layer_end, 1.0);
    slg.number("sample.guidance.slg.layer_start", &SLGConfig::layer_start, 1.0);
    slg.array("sample.guidance.slg.layers", &SLGConfig::layers, &SLGConfig::layer_count, valid_layers, kLayersMessage);
    ParamGroup<GuidanceConfig>(specs, kRequests, guidance_records)
        .number("sample.guidance.txt_cfg", &GuidanceConfig::txt_cfg, -kFloatMax, kFloatMax);
    ParamGroup<SampleConfig> sample(specs, kRequests, sample_records);
    sample.choice("sample.scheduler", &SampleConfig::scheduler, str_to_scheduler, SCHEDULER_COUNT, true);
    sample.array("sample.sigmas", &SampleConfig::sigmas, &SampleConfig::sigma_count, valid_sigmas, kSigmasMessage);
    sample.integer("sample.steps", &SampleConfig::steps, 1);

    ParamGroup<SLGConfig> high_noise(specs, kVideo, high_noise_slg_record);
    high_noise.number("high_noise_sample.guidance.slg.layer_end", &SLGConfig::layer_end, 1.0);
    high_noise.number("high_noise_sample.guidance.slg.layer_start", &SLGConfig::layer_start, 1.0);
}

void add_cache_specs(std::vector<ParamSpec>& specs) {
    ParamGroup<CacheConfig> cache(specs, kRequests, cache_records);
    cache.number("cache.end_percent", &CacheConfig::end_percent, 1.0);
    cache.choice("cache.mode", &CacheConfig::mode, str_to_vx_cache_mode, VX_CACHE_MODE_COUNT, false);
    cache.number("cache.start_percent", &CacheConfig::start_percent, 1.0);
}

void add_hires_specs(std::vector<ParamSpec>& specs) {
    ParamGroup<HiresConfig> hires(specs, kImageVideo, hires_records);
    hires.boolean("hires.enabled", &HiresConfig::enabled);
    hires.number("hires.scale", &HiresConfig::scale, kFloatMax);
    hires.integer("hires.target_height", &HiresConfig::target_height, 0);
    hires.integer("hires.target_width", &HiresConfig::target_width, 0);
    hires.choice("hires.upscaler", &HiresConfig::upscaler, str_to_vx_hires_upscaler, VX_HIRES_UPSCALER_COUNT, false);
}

void add_tiling_specs(std::vector<ParamSpec>& specs) {
    ParamGroup<TilingConfig> tiling(specs, kRequests, tiling_records);
    tiling.fix_integer_min(0);
    tiling.boolean("vae_tiling.enabled", &TilingConfig::enabled);
}

void add_postprocess_specs(std::vector<ParamSpec>& specs) {
    ParamGroup<PostprocessConfig>(specs, kInputImage, upscaler_record).image("image", &PostprocessConfig::input_image);
    ParamGroup<PostprocessConfig>(specs, kUpscalerSetup, upscaler_record)
        .integer("tile_size", &PostprocessConfig::tile_size, 1);
    ParamGroup<VideoUpscalerConfig> video_upscaler(specs, kVideoUpscaler, video_upscaler_record);
    video_upscaler.integer("upscale_factor", &VideoUpscalerConfig::upscale_factor, 1);
    ParamGroup<VideoUpscaleConfig>(specs, kVideoUpscale, video_upscale_record)
        .frames("frames", &VideoUpscaleConfig::frames, &VideoUpscaleConfig::frame_count);
    ParamGroup<ADetailConfig>(specs, kDetailing, detailer_record).string("adetail.prompt", &ADetailConfig::prompt);
}

} // namespace vx::api
