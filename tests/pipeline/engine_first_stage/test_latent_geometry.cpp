// Latent geometry of the generation context: frame counts and their
// alignment per version group, pixels per latent cell, token counts, empty
// latents, and the tiny-autoencoder switches.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pipeline/diffusion_engine.h"
#include "pipeline/engine_first_stage/fake_autoencoders.h"
#include "registry/model_registry.h"
#include "pipeline/diffusion_engine_internals.h"

using engine_test::PatchRunner;
using engine_test::ToyVAE;

namespace {

// Shared by both conversion tests. The field order is the same in each table, but in the reverse
// direction frames is the expected result and latent_frames the input.
struct FrameCase {
    VXVersion version;
    int frames;
    int latent_frames; // video_frames_to_latent_frames(frames)
};

TEST(LatentGeometry, VideoFramesToLatentFrames) {
    // Groups of g frames follow (n - 1) / g + 1 in integer division: for g = 4, 81 gives 21 and 4
    // gives 1; for g = 8, 97 gives 13. The chunked versions get 2 latent frames for the first 5
    // frames and 5 more per full 17: 22 gives 7, while 21 still gives 2. The remaining versions
    // keep the count.
    const FrameCase cases[] = {
        {VERSION_WAN2, 81, 21},          {VERSION_WAN2, 1, 1},           {VERSION_WAN2, 4, 1},
        {VERSION_WAN2, 5, 2},            {VERSION_WAN2_2_TI2V, 121, 31}, {VERSION_HUNYUAN_VIDEO, 33, 9},
        {VERSION_LINGBOT_VIDEO, 17, 5},  {VERSION_LTXAV, 97, 13},        {VERSION_LTXAV, 9, 2},
        {VERSION_LTXAV, 8, 1},           {VERSION_ZODURUV_U3, 5, 2},     {VERSION_ZODURUV_U3, 1, 2},
        {VERSION_ZODURUV_U3, 22, 7},     {VERSION_ZODURUV_U3, 21, 2},    {VERSION_R_E3_RAVAV, 39, 12},
        {VERSION_RORORUV_A3_VEDID, 22, 7}, {VERSION_SD1, 16, 16},        {VERSION_SVD, 14, 14},
        {VERSION_COUNT, 81, 81},
    };
    for (const FrameCase& c : cases) {
        VeltrixGGML context;
        EngineInternals::runners(context).version = c.version;
        EXPECT_EQ(EngineInternals::runners(context).video_frames_to_latent_frames(c.frames), c.latent_frames)
            << vx_version_name(c.version) << " " << c.frames;
    }
}

TEST(LatentGeometry, LatentFramesToVideoFrames) {
    // The reverse is (n - 1) * g + 1, so 21 gives 81 for g = 4. Chunked versions count only whole
    // groups of 5 beyond the first 2: 12 gives 5 + 2 * 17 = 39, and 6 falls back to 5. Counts of
    // zero or below come back unchanged.
    const FrameCase cases[] = {
        // {version, video frames expected, latent frames given}
        {VERSION_WAN2, 81, 21},          {VERSION_WAN2_2_S2V, 1, 1},     {VERSION_LTXAV, 97, 13},
        {VERSION_LTXAV, 1, 1},           {VERSION_ZODURUV_U3, 22, 7},    {VERSION_ZODURUV_U3, 5, 2},
        {VERSION_ZODURUV_U3, 5, 1},      {VERSION_ZODURUV_U3, 5, 6},     {VERSION_ZODURUV_U3, 39, 12},
        {VERSION_WAN2, 0, 0},            {VERSION_LTXAV, -3, -3},        {VERSION_ZODURUV_U3, 0, 0},
        {VERSION_FLUX, 7, 7},            {VERSION_COUNT, 21, 21},
    };
    for (const FrameCase& c : cases) {
        VeltrixGGML context;
        EngineInternals::runners(context).version = c.version;
        EXPECT_EQ(EngineInternals::runners(context).latent_frames_to_video_frames(c.latent_frames), c.frames)
            << vx_version_name(c.version) << " " << c.latent_frames;
    }
}

TEST(LatentGeometry, AlignVideoFrames) {
    struct Case {
        VXVersion version;
        int requested;
        int aligned;
    };
    // For groups of 4, 84 gives 83 / 4 = 20 and 20 * 4 + 1 = 81. The row for -7 agrees with the
    // two conversions in turn: -8 / 4 + 1 = -1 latent frames, which the reverse leaves alone.
    // Chunked counts have the form 5 + 17k, so 6 goes up to 22 and 40 to 56.
    const Case cases[] = {
        // Groups of 4 and 8 round down to the previous count of the form g·k + 1.
        {VERSION_WAN2, 81, 81},        {VERSION_WAN2, 82, 81},        {VERSION_WAN2, 84, 81},
        {VERSION_WAN2, 85, 85},        {VERSION_WAN2, 1, 1},          {VERSION_WAN2, 3, 1},
        {VERSION_HUNYUAN_VIDEO, 8, 5}, {VERSION_LTXAV, 97, 97},       {VERSION_LTXAV, 104, 97},
        {VERSION_LTXAV, 105, 105},     {VERSION_WAN2, 0, 1},          {VERSION_WAN2, -7, -1},
        // Chunks of 17 round up.
        {VERSION_ZODURUV_U3, 3, 5},    {VERSION_ZODURUV_U3, 5, 5},    {VERSION_ZODURUV_U3, 6, 22},
        {VERSION_ZODURUV_U3, 22, 22},  {VERSION_ZODURUV_U3, 23, 39},  {VERSION_RORORUV_A3_VEDID, 40, 56},
        // One latent frame per frame.
        {VERSION_SD1, 82, 82},         {VERSION_FLUX2, 3, 3},
    };
    for (const Case& c : cases) {
        VeltrixGGML context;
        EngineInternals::runners(context).version = c.version;
        EXPECT_EQ(EngineInternals::runners(context).align_video_frames(c.requested), c.aligned)
            << vx_version_name(c.version) << " " << c.requested;
    }
    // Every aligned count survives the trip through the latent frames.
    for (VXVersion v : {VERSION_WAN2, VERSION_LTXAV, VERSION_ZODURUV_U3}) {
        VeltrixGGML context;
        EngineInternals::runners(context).version = v;
        // Only aligned counts are stable: with VERSION_WAN2, 82 frames become 21 latent frames and
        // return as 81. The range covers several groups or chunks of the three versions, including
        // the smallest counts.
        for (int n = 1; n < 120; ++n) {
            const int aligned = EngineInternals::runners(context).align_video_frames(n);
            EXPECT_EQ(EngineInternals::runners(context).latent_frames_to_video_frames(
                          EngineInternals::runners(context).video_frames_to_latent_frames(aligned)),
                      aligned)
                << vx_version_name(v) << " " << n;
        }
    }
}

TEST(LatentGeometry, ScaleFactorFollowsTheAutoencoder) {
    struct Case {
        VXVersion context;
        VXVersion autoencoder; // VERSION_COUNT: none
        int factor;
    };
    const Case cases[] = {
        {VERSION_SD1, VERSION_SD1, 8},
        {VERSION_FLUX2, VERSION_FLUX2, 16},             // the Flux.2-type latent
        {VERSION_WAN2_2_TI2V, VERSION_WAN2_2_TI2V, 16},
        {VERSION_QWEN_IMAGE_2_1, VERSION_QWEN_IMAGE_2_1, 16},
        {VERSION_LTXAV, VERSION_LTXAV, 32},
        {VERSION_CHROMA_RADIANCE, VERSION_CHROMA_RADIANCE, 1},
        {VERSION_SENSENOVA_U1_5, VERSION_SENSENOVA_U1_5, 1},
        {VERSION_WAN2, VERSION_WAN2, 8},
        {VERSION_PID, VERSION_SD3, 1},                  // PiD works on pixels whatever its autoencoder
        {VERSION_SD1, VERSION_LTXAV, 32},               // the autoencoder's version decides
        {VERSION_FLUX2, VERSION_COUNT, 16},             // without one, the context's version
    };
    for (const Case& c : cases) {
        VeltrixGGML context;
        EngineInternals::runners(context).version = c.context;
        // VERSION_COUNT serves as a marker here: the autoencoder pointer stays empty, and the
        // factor has to come from the context's version.
        if (c.autoencoder != VERSION_COUNT) {
            EngineInternals::runners(context).first_stage_model = std::make_shared<ToyVAE>(c.autoencoder);
        }
        EXPECT_EQ(EngineInternals::runners(context).get_vae_scale_factor(), c.factor) << vx_version_name(c.context);
    }
}

TEST(LatentGeometry, SequenceLengthAndInitLatent) {
    VeltrixGGML context;
    EngineInternals::runners(context).version           = VERSION_FLUX;
    EngineInternals::runners(context).first_stage_model = std::make_shared<ToyVAE>(VERSION_FLUX);
    // 1024 / 8 = 128 cells per side, and with patch 1 a cell is one token. The patch size of 2 set
    // next halves each side to 64.
    EXPECT_EQ(EngineInternals::runners(context).get_image_seq_len(1024, 1024),
              128 * 128); // no diffusion model: patch 1
    EngineInternals::runners(context).diffusion_model = std::make_shared<PatchRunner>(2);
    EXPECT_EQ(EngineInternals::runners(context).get_image_seq_len(1024, 1024), 64 * 64);
    // 1000 / 8 = 125 cells, ceil(125 / 2) = 63 tokens; 1030 / 8 = 128 -> 64.
    EXPECT_EQ(EngineInternals::runners(context).get_image_seq_len(1000, 1030), 63 * 64);

    struct Case {
        VXVersion version;
        int width, height, frames;
        bool video;
        vx::TensorShape shape;
    };
    // The shape is width, height, frames for video only, channels, batch. For 832 x 480 and 81
    // frames with the factor 8: 832 / 8 = 104, 480 / 8 = 60 and (81 - 1) / 4 + 1 = 21.
    const Case cases[] = {
        {VERSION_SD1, 512, 768, 1, false, {64, 96, 4, 1}},
        {VERSION_FLUX2, 1024, 512, 1, false, {64, 32, 128, 1}},
        {VERSION_WAN2, 832, 480, 81, true, {104, 60, 21, 16, 1}},
        {VERSION_WAN2_2_TI2V, 1280, 704, 121, true, {80, 44, 31, 48, 1}},
        {VERSION_ZODURUV_U3, 512, 512, 22, true, {32, 32, 7, 24, 1}},
        {VERSION_PID, 64, 48, 9, true, {64, 48, 9, 3, 1}}, // pixels, frames as given
        {VERSION_PID, 64, 48, 1, false, {64, 48, 3, 1}},
    };
    for (const Case& c : cases) {
        VeltrixGGML ctx;
        EngineInternals::runners(ctx).version           = c.version;
        EngineInternals::runners(ctx).first_stage_model = std::make_shared<ToyVAE>(c.version);
        const vx::Tensor<float> latent =
            EngineInternals::runners(ctx).generate_init_latent(c.width, c.height, c.frames, c.video);
        EXPECT_EQ(latent.shape(), c.shape) << vx_version_name(c.version);
        // The initial latent must be zero in all cells; the assertion leaves the test at the first
        // other value and so avoids a flood of failures.
        for (float v : latent.values()) {
            ASSERT_EQ(v, 0.0f);
        }
    }
}

TEST(LatentGeometry, RegistryValuesAndTinyAutoencoderSwitches) {
    VeltrixGGML context;
    EngineInternals::runners(context).version = VERSION_QWEN_IMAGE_2_1;
    // No runner is installed, so these three values come from the version alone.
    EXPECT_EQ(EngineInternals::runners(context).get_latent_channel(), 64);
    EXPECT_EQ(EngineInternals::runners(context).get_image_channels(), 4);
    EXPECT_EQ(EngineInternals::runners(context).get_diffusion_model_down_factor(), 2);

    struct Case {
        VXVersion version;
        bool has_tae, preview_only;
        bool uses_tae, tae_preview_only;
    };
    // The SDXS rows use the tiny autoencoder even without has_tae and ignore the preview-only
    // setting. For VERSION_SD1 the two answers are independent: uses_tae follows has_tae, and
    // tae_preview_only follows the configuration even when there is no tiny autoencoder.
    const Case cases[] = {
        {VERSION_SD1, false, false, false, false},        {VERSION_SD1, true, false, true, false},
        {VERSION_SD1, true, true, true, true},            {VERSION_SD1, false, true, false, true},
        {VERSION_SDXS_512_DS, false, false, true, false}, {VERSION_SDXS_09, true, true, true, false},
    };
    for (const Case& c : cases) {
        vx::ContextConfig config;
        // Set before the model configuration is built from config; has_tae is written afterwards,
        // directly on the built object.
        config.tae_preview_only = c.preview_only;
        VeltrixGGML ctx;
        EngineInternals::runners(ctx).version               = c.version;
        EngineInternals::runners(ctx).model_config          = std::make_unique<VeltrixGGML::ModelConfig>(config);
        EngineInternals::runners(ctx).model_config->has_tae = c.has_tae;
        EXPECT_EQ(EngineInternals::runners(ctx).uses_tae(), c.uses_tae)
            << vx_version_name(c.version) << c.has_tae << c.preview_only;
        EXPECT_EQ(EngineInternals::runners(ctx).tae_preview_only(), c.tae_preview_only)
            << vx_version_name(c.version) << c.has_tae << c.preview_only;
    }
    // A context without its configuration (not initialised) uses no tiny autoencoder.
    VeltrixGGML bare;
    // The model_config pointer is still null here, so both queries must check it before reading.
    EXPECT_FALSE(EngineInternals::runners(bare).uses_tae());
    EXPECT_FALSE(EngineInternals::runners(bare).tae_preview_only());
}

} // namespace
