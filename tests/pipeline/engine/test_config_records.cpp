/*
 * These tests pin the default values of the configuration records and the rules that tie several
 * fields of one record together. The default tests build a record, change nothing and compare
 * field by field, so a changed default shows up here first. The rule tests start from the same
 * defaults, change a few fields and pass the record to check_cross_fields, which returns a bool
 * and describes a refusal as a key and a message. They need no model file, because they work on
 * plain records alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "core/records/config_records.h"

namespace {

TEST(ConfigRecords, ImageRecordDefaults) {
    const vx::ImageConfig c;
    EXPECT_EQ(c.width, 512);
    EXPECT_EQ(c.height, 512);
    EXPECT_EQ(c.batch_count, 1);
    EXPECT_EQ(c.sample.steps, 20);
    EXPECT_EQ(c.sample.guidance.txt_cfg, 7.0f);
    EXPECT_EQ(c.sample.guidance.distilled_guidance, 3.5f);
    // The expected values carry the f suffix because the comparisons are exact: 0.01 as a double
    // is not equal to 0.01f.
    EXPECT_EQ(c.sample.guidance.slg.layer_start, 0.01f);
    EXPECT_EQ(c.sample.guidance.slg.layer_end, 0.2f);
    // Method and scheduler default to the count enumerators, not to a named choice.
    EXPECT_EQ(c.sample.method, VX_SAMPLE_METHOD_COUNT);
    EXPECT_EQ(c.sample.scheduler, VX_SCHEDULER_COUNT);
    EXPECT_EQ(c.strength, 0.75f);
    EXPECT_EQ(c.seed, -1);
    EXPECT_EQ(c.clip_skip, -1);
    EXPECT_EQ(c.control_strength, 0.9f);
    EXPECT_EQ(c.ip_adapter_strength, 1.0f);
    EXPECT_EQ(c.qwen_image_layers, 3);
    EXPECT_EQ(c.photomaker.style_strength, 20.0f);
    EXPECT_EQ(c.pulid.id_weight, 1.0f);
    EXPECT_FALSE(c.hires.enabled);
    EXPECT_EQ(c.hires.upscaler, VX_HIRES_UPSCALER_LATENT);
    EXPECT_EQ(c.hires.scale, 2.0f);
    EXPECT_EQ(c.hires.denoising_strength, 0.7f);
    EXPECT_EQ(c.hires.upscale_tile_size, 128);
    EXPECT_EQ(c.control_type, VX_CONTROL_NONE);
    // Unset floats are +infinity; unset images are all zero.
    for (float unset : {c.sample.guidance.img_cfg, c.sample.eta, c.sample.flow_shift, c.cache.reuse_threshold}) {
        // std::isinf also accepts negative infinity, so the sign is tested as well; a NaN fails
        // the first half.
        EXPECT_TRUE(std::isinf(unset) && unset > 0);
    }
    for (const vx::Image* image : {&c.init_image, &c.mask_image, &c.control_image, &c.ip_adapter_image}) {
        // One sum covers three fields: as long as it does not wrap, an unsigned sum is zero only
        // if each term is zero.
        EXPECT_EQ(image->width + image->height + image->channels, 0u);
        EXPECT_EQ(image->data, nullptr);
    }
    // ref_image_args is the one text that defaults to "" rather than null.
    ASSERT_NE(c.ref_image_args, nullptr);
    EXPECT_STREQ(c.ref_image_args, "");
    for (const char* text : {c.prompt, c.negative_prompt, c.sample.args, c.hires.model_path, c.cache.scm_mask,
                             c.vae_tiling.extra_tiling_args, c.image_preprocess.rules, c.photomaker.id_embed_path,
                             c.pulid.id_embedding_path}) {
        EXPECT_EQ(text, nullptr);
    }
}

TEST(ConfigRecords, VideoRecordDefaults) {
    const vx::VideoConfig c;
    EXPECT_EQ(c.video_frames, 6);
    EXPECT_EQ(c.fps, 16);
    EXPECT_EQ(c.moe_boundary, 0.875f);
    // The video default differs from the image record, where clip_skip is -1.
    EXPECT_EQ(c.clip_skip, 0);
    EXPECT_EQ(c.sample.steps, 20);
    // The high-noise pass starts at -1 steps while the main pass has 20, although both share the
    // same guidance default.
    EXPECT_EQ(c.high_noise_sample.steps, -1);
    EXPECT_EQ(c.high_noise_sample.guidance.txt_cfg, 7.0f);
    EXPECT_EQ(c.vace_strength, 1.0f);
    ASSERT_NE(c.ref_image_args, nullptr);
    EXPECT_STREQ(c.ref_image_args, "");
}

TEST(ConfigRecords, ContextAndCacheDefaults) {
    const vx::ContextConfig c;
    // This default depends on the machine, so it is compared with the function's result and not
    // with a fixed number.
    EXPECT_EQ(c.n_threads, vx_get_num_physical_cores());
    EXPECT_EQ(c.wtype, VX_TYPE_COUNT);
    EXPECT_EQ(c.rng_type, VX_RNG_CUDA);
    EXPECT_EQ(c.sampler_rng_type, VX_RNG_TYPE_COUNT);
    EXPECT_EQ(c.prediction, VX_PREDICTION_COUNT);
    EXPECT_EQ(c.vae_format, VX_VAE_FORMAT_AUTO);
    EXPECT_TRUE(c.auto_fit);
    EXPECT_TRUE(c.batched_cfg);
    EXPECT_FALSE(c.enable_mmap || c.eager_load || c.flash_attn || c.sage_attn);
    EXPECT_EQ(c.conditioning_cache_size, 4);
    EXPECT_EQ(c.ipa_cache_size, 4);
    EXPECT_EQ(c.model_path, nullptr);
    EXPECT_EQ(c.embeddings, nullptr);

    const vx::CacheConfig cache;
    EXPECT_EQ(cache.mode, VX_CACHE_DISABLED);
    EXPECT_EQ(cache.start_percent, 0.15f);
    EXPECT_EQ(cache.end_percent, 0.95f);
    EXPECT_EQ(cache.fn_compute_blocks, 8);
    EXPECT_EQ(cache.max_cached_steps, -1);
    EXPECT_EQ(cache.taylorseer_skip_interval, 1);
    EXPECT_EQ(cache.spectrum_stop_percent, 0.9f);

    const vx::TilingConfig tiling;
    EXPECT_FALSE(tiling.enabled);
    EXPECT_EQ(tiling.target_overlap, 0.5f);
}

// Each case edits a default image record, then states either that it passes or which key and
// message the refusal carries.
TEST(ConfigRecords, CrossFieldChecks) {
    struct Case {
        const char* name;
        std::function<void(vx::ImageConfig&)> change;
        const char* key; // null: passes
        const char* message;
    };
    // Cases that pass sit next to cases that fail to fix the borders. For instance, the slg range
    // ends at 0.2 by default, so a start of 0.5 is refused while a start of 0.2 passes.
    const Case cases[] = {
        {"defaults", [](vx::ImageConfig&) {}, nullptr, nullptr},
        {"cache off ignores percents",
         [](vx::ImageConfig& c) { c.cache.start_percent = c.cache.end_percent = 0.5f; }, nullptr, nullptr},
        {"cache on, equal percents",
         [](vx::ImageConfig& c) {
             c.cache.mode          = VX_CACHE_EASYCACHE;
             // Equal percents leave an empty range, so the rule is strict; the case above shows
             // that the same values pass while the cache is off.
             c.cache.start_percent = c.cache.end_percent = 0.5f;
         },
         "cache", "start_percent must precede end_percent"},
        {"cache on, NaN start",
         [](vx::ImageConfig& c) {
             c.cache.mode          = VX_CACHE_SPECTRUM;
             // Comparisons with NaN are false, so a check written as start >= end would let this
             // through; the refusal needs the form "not start < end".
             c.cache.start_percent = NAN;
         },
         "cache", "start_percent must precede end_percent"},
        {"slg start after end", [](vx::ImageConfig& c) { c.sample.guidance.slg.layer_start = 0.5f; },
         "sample.guidance.slg", "layer_start must not exceed layer_end"},
        {"slg start equals end", [](vx::ImageConfig& c) { c.sample.guidance.slg.layer_start = 0.2f; }, nullptr,
         nullptr},
        {"hires without scale or size",
         [](vx::ImageConfig& c) {
             c.hires.enabled = true;
             c.hires.scale   = 0.0f;
         },
         "hires", "enabled hires requires a positive scale or target size"},
        {"hires with a target height",
         [](vx::ImageConfig& c) {
             c.hires.enabled       = true;
             c.hires.scale         = 0.0f;
             // One positive target dimension is enough to replace the scale; the width stays at
             // its default.
             c.hires.target_height = 1024;
         },
         nullptr, nullptr},
        {"hires upscaler none",
         [](vx::ImageConfig& c) {
             c.hires.enabled  = true;
             c.hires.scale    = 0.0f;
             // With no upscaler the size requirement is dropped, so a zero scale passes even
             // though hires is enabled.
             c.hires.upscaler = VX_HIRES_UPSCALER_NONE;
         },
         nullptr, nullptr},
        {"hires disabled", [](vx::ImageConfig& c) { c.hires.scale = 0.0f; }, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // A fresh record for each case keeps one change from leaking into the next.
        vx::ImageConfig image;
        c.change(image);
        vx::ConfigProblem problem;
        EXPECT_EQ(vx::check_cross_fields(image, &problem), c.key == nullptr) << c.name;
        // A passing case has null texts to compare with, so the problem is looked at only after a
        // refusal.
        if (c.key != nullptr) {
            EXPECT_STREQ(problem.key, c.key) << c.name;
            EXPECT_STREQ(problem.message, c.message) << c.name;
        }
    }

    // The video record also checks its high-noise pass, after the shared checks.
    vx::VideoConfig video;
    // The problem pointer is optional: a caller that wants only the verdict passes null.
    EXPECT_TRUE(vx::check_cross_fields(video, nullptr));
    video.high_noise_sample.guidance.slg.layer_start = 0.9f;
    vx::ConfigProblem problem;
    EXPECT_FALSE(vx::check_cross_fields(video, &problem));
    EXPECT_STREQ(problem.key, "high_noise_sample.guidance.slg");
    // An end of 0.0 lies below the default start, so now both passes break the rule. The reported
    // key shows that the main pass is checked first, and that the reused problem is overwritten.
    video.sample.guidance.slg.layer_end = 0.0f;
    EXPECT_FALSE(vx::check_cross_fields(video, &problem));
    EXPECT_STREQ(problem.key, "sample.guidance.slg");
}

} // namespace
