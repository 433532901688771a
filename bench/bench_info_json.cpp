// Writing the generation-info document of a full image request: microseconds
// to build the document from the resolved request and turn it into its text,
// next to the JSON library building the same content the plain way (nested
// subscripts) and dumping it, timed in turns in the same run. A second line
// compares the text form alone with the library's dump of the same document.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/option_config.h"
#include "bench_common.h"
#include "core/records/result_records.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/fake_vae.h"
#include "pipeline/generation_info.h"
#include "pipeline/request.h"
#include "runtime/denoiser.h"
#include "runtime/guidance.h"
#include "support/generation_context.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using json  = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Building a JSON string from a null char pointer is undefined, so optional texts pass through
// here and come out as "".
const char* or_empty(const char* text) { return text != nullptr ? text : ""; }
// Null and empty count alike as unset; plain_sampling then leaves the key out instead of writing
// "".
bool is_set(const char* text) { return text != nullptr && text[0] != '\0'; }

// The same content written the way a caller of the JSON library would: the
// resolved values of the request over the record, subscript by subscript.
json plain_sampling(const vx::SampleConfig& s) {
    // The value starts as null and becomes an object at the first subscript. nlohmann::json keeps
    // object keys sorted, so the order of these assignments has no effect on the dumped text.
    json j;
    // Without sigmas the key is missing altogether, not an empty array: the array only comes into
    // being with the first push_back.
    if (s.sigmas != nullptr && s.sigma_count >= 1) {
        for (int32_t i = 0; i < s.sigma_count; ++i) {
            j["custom_sigmas"].push_back(static_cast<double>(s.sigmas[i]));
        }
    }
    // A NaN or infinite eta leaves the key out; the library would otherwise dump it as null.
    // flow_shift and img_cfg below are guarded the same way.
    if (std::isfinite(s.eta)) {
        j["eta"] = static_cast<double>(s.eta);
    }
    if (is_set(s.args)) {
        j["extra_sample_args"] = s.args;
    }
    if (std::isfinite(s.flow_shift)) {
        j["flow_shift"] = static_cast<double>(s.flow_shift);
    }
    // Written unconditionally, as txt_cfg is below, so the "guidance" object exists even when
    // img_cfg and slg are left out.
    j["guidance"]["distilled_guidance"] = static_cast<double>(s.guidance.distilled_guidance);
    // Exactly 1.0 is left out as well, so a reader of the document can't tell it from a non-finite
    // value.
    if (std::isfinite(s.guidance.img_cfg) && s.guidance.img_cfg != 1.0f) {
        j["guidance"]["img_cfg"] = static_cast<double>(s.guidance.img_cfg);
    }
    const vx::SLGConfig& slg = s.guidance.slg;
    // Layers alone are not enough: either the scale is non-zero or the sampler arguments ask for
    // the skip-layer pass. With scale 0 the block can therefore still appear, with "scale" written
    // as 0.0. The arguments are parsed only when layers exist and the scale is 0.
    if (slg.layers != nullptr && slg.layer_count != 0 &&
        (slg.scale != 0.0f || vx::guidance::parse_skip_layer_guidance_uncond_arg(s.args))) {
        j["guidance"]["slg"]["layer_end"]   = static_cast<double>(slg.layer_end);
        j["guidance"]["slg"]["layer_start"] = static_cast<double>(slg.layer_start);
        for (uint64_t i = 0; i < slg.layer_count; ++i) {
            j["guidance"]["slg"]["layers"].push_back(static_cast<int64_t>(slg.layers[i]));
        }
        j["guidance"]["slg"]["scale"] = static_cast<double>(slg.scale);
    }
    j["guidance"]["txt_cfg"] = static_cast<double>(s.guidance.txt_cfg);
    // Enum values are written by name, so the text does not depend on their numbering.
    j["sample_method"]       = vx_sample_method_name(s.method);
    j["sample_steps"]        = static_cast<int64_t>(s.steps);
    j["scheduler"]           = vx_scheduler_name(s.scheduler);
    return j;
}

// Takes sizes, seed, sampling, hires, tiling and models from the resolved request r, the rest from
// the caller's config c. It suits only requests like the one in main: most optional parts are
// written without a check, and some values are literals. Changing the config in main may need a
// matching change here, or the comparison of the two texts stops the run.
json plain_document(const vx::pipeline::GenerationRequest& r, const vx::ImageConfig& c) {
    json j;
    j["schema"]          = "veltrix.generation/v1";
    j["kind"]            = "image";
    j["prompt"]          = or_empty(c.prompt);
    j["negative_prompt"] = or_empty(c.negative_prompt);
    j["width"]           = static_cast<int64_t>(r.width);
    j["height"]          = static_cast<int64_t>(r.height);
    j["clip_skip"]       = static_cast<int64_t>(r.clip_skip);
    // A string keeps all 64 bits of a seed intact for JSON readers that hold numbers as doubles,
    // which are exact for integers only up to 2^53.
    j["seed"]            = std::to_string(r.seed);
    j["sample_params"]   = plain_sampling(r.sample);
    const vx::HiresConfig& h = r.hires;
    j["hires"]["enabled"]    = h.enabled;
    // With a count of 0 the key stays absent; main's ten values come out as an array from 1.0 down
    // to 0.0.
    for (int32_t i = 0; i < h.sigma_count; ++i) {
        j["hires"]["custom_sigmas"].push_back(static_cast<double>(h.sigmas[i]));
    }
    j["hires"]["denoising_strength"] = static_cast<double>(h.denoising_strength);
    j["hires"]["model_path"]         = or_empty(h.model_path);
    j["hires"]["upscale_tile_size"]  = static_cast<int64_t>(h.upscale_tile_size);
    j["hires"]["scale"]              = static_cast<double>(h.scale);
    j["hires"]["steps"]              = static_cast<int64_t>(h.steps);
    j["hires"]["target_height"]      = static_cast<int64_t>(h.target_height);
    j["hires"]["target_width"]       = static_cast<int64_t>(h.target_width);
    j["hires"]["upscaler"]           = vx_hires_upscaler_name(h.upscaler);
    const vx::CacheConfig& k         = c.cache;
    j["cache"]["mode"]                        = vx_cache_mode_name(k.mode);
    j["cache"]["Bn_compute_blocks"]           = static_cast<int64_t>(k.bn_compute_blocks);
    j["cache"]["Fn_compute_blocks"]           = static_cast<int64_t>(k.fn_compute_blocks);
    j["cache"]["max_cached_steps"]            = static_cast<int64_t>(k.max_cached_steps);
    j["cache"]["max_continuous_cached_steps"] = static_cast<int64_t>(k.max_continuous_cached_steps);
    j["cache"]["max_warmup_steps"]            = static_cast<int64_t>(k.max_warmup_steps);
    j["cache"]["residual_diff_threshold"]     = static_cast<double>(k.residual_diff_threshold);
    j["cache"]["scm_mask"]                    = k.scm_mask;
    j["cache"]["scm_policy_dynamic"]          = k.scm_policy_dynamic;
    j["cache"]["taylorseer_n_derivatives"]    = static_cast<int64_t>(k.taylorseer_n_derivatives);
    j["cache"]["taylorseer_skip_interval"]    = static_cast<int64_t>(k.taylorseer_skip_interval);
    // A literal, not read from the config: it holds because main sets circular_x. The tiling
    // "enabled" below is a literal for the same reason.
    j["circular_x"]                           = true;
    j["ref_image_args"]                       = c.ref_image_args;
    j["image_preprocess"]["rules"]            = c.image_preprocess.rules;
    const vx::TilingConfig& t                 = r.vae_tiling;
    j["vae_tiling_params"]["enabled"]           = true;
    j["vae_tiling_params"]["extra_tiling_args"] = t.extra_tiling_args;
    j["vae_tiling_params"]["rel_size_h"]        = static_cast<double>(t.rel_size_h);
    j["vae_tiling_params"]["rel_size_w"]        = static_cast<double>(t.rel_size_w);
    j["vae_tiling_params"]["target_overlap"]    = static_cast<double>(t.target_overlap);
    j["vae_tiling_params"]["tile_size_h"]       = static_cast<int64_t>(t.tile_size_h);
    j["vae_tiling_params"]["tile_size_w"]       = static_cast<int64_t>(t.tile_size_w);
    for (uint32_t i = 0; i < c.lora_count; ++i) {
        // A fresh object for each entry, so no key carries over from the previous LoRA. The array
        // keeps the config's order, and with lora_count 0 the key "loras" is absent.
        json lora;
        lora["is_high_noise"] = c.loras[i].is_high_noise;
        // The one float here that is not simply cast. A cast keeps the float's rounding error
        // visible: 0.9f would be dumped as 0.8999999761581421, just as the id_weight of 0.8f comes
        // out as 0.800000011920929.
        lora["multiplier"]    = vx::shortest_f32_as_double(c.loras[i].multiplier);
        lora["path"]          = or_empty(c.loras[i].path);
        j["loras"].push_back(lora);
    }
    j["control_strength"]    = static_cast<double>(c.control_strength);
    j["control_type"]        = vx_control_type_name(c.control_type);
    j["ip_adapter_strength"] = static_cast<double>(c.ip_adapter_strength);
    j["pm_params"]["id_embed_path"]      = c.photomaker.id_embed_path;
    j["pm_params"]["style_strength"]     = static_cast<double>(c.photomaker.style_strength);
    j["pulid_params"]["id_embedding_path"] = c.pulid.id_embedding_path;
    j["pulid_params"]["id_weight"]         = static_cast<double>(c.pulid.id_weight);
    j["strength"]                          = static_cast<double>(c.strength);
    // The models' iteration order does not matter, since the object sorts its keys; an empty
    // collection leaves "models" out.
    for (const auto& entry : r.models) {
        j["models"][entry.first] = entry.second;
    }
    return j;
}

// Reads the clock on entry, so callers must call it straight after their loop. 50 ms since t0 over
// 2000 rounds gives 25 us per document.
double micros_per(int rounds, Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
}

} // namespace

int main() {
    // An SDXL context with every component recorded and a request that sets
    // every part of the document.
    VeltrixGGML engine;
    // The components are put into the engine directly, and this has to be finished before the
    // request is constructed from the engine further down.
    EngineInternals::runners(engine).version = VERSION_SDXL;
    EngineInternals::runners(engine).first_stage_model =
        std::make_shared<FakeVAE>(VERSION_SDXL, vx_bench::cpu_backend(1), nullptr);
    EngineInternals::denoising(engine).denoiser   = std::make_shared<CompVisDenoiser>();
    EngineInternals::runners(engine).model_config = std::make_unique<VeltrixGGML::ModelConfig>(vx::ContextConfig{});
    // Replaces the whole map of the ModelConfig made from a default ContextConfig, so only these
    // eight entries remain in it.
    EngineInternals::runners(engine).model_config->models = {
        {"model", "sdxl_base_1.0.safetensors"},
        {"vae", "sdxl_vae_fp16_fix.safetensors"},
        {"control_net", "controlnet_canny_sdxl.safetensors"},
        {"ip_adapter", "ip-adapter_sdxl.safetensors"},
        {"photo_maker", "photomaker-v2.bin"},
        {"pulid_weights", "pulid_v1.1.safetensors"},
        {"clip_l", "clip_l.safetensors"},
        {"clip_g", "clip_g.safetensors"},
    };

    // One black 1 x 1 RGB pixel backs each image of the request. plain_document writes no pixel
    // data, so the image size does not affect the text it builds.
    static uint8_t pixel[3] = {};
    const vx::Image image{1, 1, 3, pixel};
    vx::Image id_images[2] = {image, image};
    // Fields in order: is_high_noise, multiplier, path. The last entry differs in its flag, so
    // both values of is_high_noise occur in the document.
    const vx_lora_t loras[] = {{false, 0.9f, "loras/detail_tweaker_xl.safetensors"},
                               {false, 0.65f, "loras/film_grain_style.safetensors"},
                               {true, 1.2f, "loras/lighting_v3.safetensors"}};
    int layers[] = {7, 8, 9};
    float hires_sigmas[10];
    for (int i = 0; i < 10; ++i) {
        // Ten evenly spaced values: i = 0 gives 1.0, i = 3 about 0.667 and i = 9 gives 0. The
        // float divisor matters, as i / 9 in integers would be 0 up to i = 8.
        hires_sigmas[i] = 1.0f - i / 9.0f;
    }

    // The config refers to main's local arrays by pointer with separate counts. The arrays must
    // outlive the timed loops, and each count must match its array (3 LoRAs, 2 id images, 3
    // layers, 10 sigmas), as the loops over them check nothing else.
    vx::ImageConfig config;
    config.prompt = "a weathered lighthouse on a basalt cliff at dusk, long exposure, storm clouds parting, "
                    "warm light spilling from the lantern room, crashing waves, volumetric fog, highly detailed, "
                    "35mm film photograph, muted teal and amber palette, award winning composition, 8k";
    config.negative_prompt = "lowres, blurry, jpeg artifacts, oversaturated, watermark, text, deformed, extra limbs, "
                             "bad anatomy, cropped";
    config.loras                          = loras;
    config.lora_count                     = 3;
    config.seed                           = 1234567890123LL;
    config.width                          = 1000;
    config.height                         = 1400;
    config.init_image                     = image;
    config.control_image                  = image;
    config.control_type                   = VX_CONTROL_CANNY;
    config.ip_adapter_image               = image;
    config.photomaker.id_images           = id_images;
    config.photomaker.id_image_count      = 2;
    config.photomaker.id_embed_path       = "embeds/person.bin";
    config.pulid.id_embedding_path        = "embeds/pulid_id.safetensors";
    config.pulid.id_weight                = 0.8f;
    config.sample.steps                   = 30;
    config.sample.method                  = VX_SAMPLE_METHOD_DPMPP2M_SDE;
    config.sample.scheduler               = VX_SCHEDULER_KARRAS;
    // Serves two parts of the document: it is written as extra_sample_args, and it is what
    // plain_sampling parses when the slg scale is 0.
    config.sample.args                    = "slg_uncond=true";
    config.sample.guidance.txt_cfg        = 5.5f;
    config.sample.guidance.slg.layers     = layers;
    config.sample.guidance.slg.layer_count = 3;
    config.sample.shifted_timestep        = 0;
    config.cache.mode                     = VX_CACHE_TAYLORSEER;
    config.cache.scm_mask                 = "1,1,0,1,0,0,1";
    config.hires.enabled                  = true;
    config.hires.upscaler                 = VX_HIRES_UPSCALER_MODEL;
    config.hires.model_path               = "upscalers/4x_ultrasharp.pth";
    config.hires.scale                    = 1.5f;
    config.hires.sigmas                   = hires_sigmas;
    config.hires.sigma_count              = 10;
    // Has to stay true, like circular_x below, because plain_document writes both as a literal
    // true.
    config.vae_tiling.enabled             = true;
    config.vae_tiling.tile_size_w         = 512;
    config.vae_tiling.tile_size_h         = 512;
    config.vae_tiling.extra_tiling_args   = "temporal_window=8";
    config.circular_x                     = true;
    config.ref_image_args                 = "resize_vae_to_target=true";
    config.image_preprocess.rules         = "control_image:canny(low=100,high=200)";

    // Constructed once, outside the timed lambdas, so resolving the request is in neither side's
    // time.
    const vx::pipeline::GenerationRequest request(vx::test::generation(&engine), &config);

    const std::string ours_text = vx::generation_info_text(vx::generation_info(request, config));
    // Indent -1 gives the compact one-line form, false leaves non-ASCII characters unescaped, and
    // replace turns invalid UTF-8 into U+FFFD where the default handler would throw.
    const std::string peer_text = plain_document(request, config).dump(-1, ' ', false, json::error_handler_t::replace);
    // The timings compare like with like only if both sides produce the same bytes, key order and
    // number format included. A mismatch prints both texts and ends the run before anything is
    // timed.
    if (ours_text != peer_text) {
        std::printf("the two sides write different texts:\n%s\n%s\n", ours_text.c_str(), peer_text.c_str());
        return 1;
    }
    std::printf("document: %zu bytes\n", ours_text.size());

    constexpr int kRounds = 2000;
    constexpr int kRuns   = 31;
    // Adds up the sizes of the texts and is used in the return value, so the compiler can't drop
    // the timed work as unused.
    size_t sink           = 0;
    vx_bench::print_load("before");
    // Each call of a lambda makes 2000 documents and returns microseconds for one, so ours and
    // peer hold microseconds here despite the name PairedMs.
    const vx_bench::PairedMs whole = vx_bench::paired_median_ms(
        kRuns,
        [&] {
            const auto t0 = Clock::now();
            for (int i = 0; i < kRounds; ++i) {
                sink += vx::generation_info_text(vx::generation_info(request, config)).size();
            }
            return micros_per(kRounds, t0);
        },
        [&] {
            const auto t0 = Clock::now();
            for (int i = 0; i < kRounds; ++i) {
                sink += plain_document(request, config).dump(-1, ' ', false, json::error_handler_t::replace).size();
            }
            return micros_per(kRounds, t0);
        },
        "build + text, ours/nlohmann");
    // Built once before timing, so the second comparison covers only the step from document to
    // text.
    const json document                = vx::generation_info(request, config);
    const vx_bench::PairedMs text_only = vx_bench::paired_median_ms(
        kRuns,
        [&] {
            const auto t0 = Clock::now();
            for (int i = 0; i < kRounds; ++i) {
                sink += vx::generation_info_text(document).size();
            }
            return micros_per(kRounds, t0);
        },
        [&] {
            const auto t0 = Clock::now();
            for (int i = 0; i < kRounds; ++i) {
                // Default arguments give the same compact form; the strict UTF-8 handling makes no
                // difference, as the texts set in main are plain ASCII.
                sink += document.dump().size();
            }
            return micros_per(kRounds, t0);
        },
        "text form, ours/nlohmann");
    vx_bench::print_load("after");

    // A ratio below 1 means ours is faster: 40 us against 50 us gives 0.800. The goal is only
    // printed and does not affect the exit status.
    std::printf("build + text of the document: ours %.2f us, nlohmann plain build + dump %.2f us, ratio %.3f "
                "(goal <= 1.0)\n",
                whole.ours, whole.peer, whole.ours / whole.peer);
    std::printf("text form alone: ours %.2f us, nlohmann dump %.2f us, ratio %.3f\n", text_only.ours,
                text_only.peer, text_only.ours / text_only.peer);
    return sink == 0 ? 1 : 0;
}
