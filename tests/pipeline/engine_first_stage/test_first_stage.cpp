// Moves between pixels and latents through the context's autoencoders:
// encoding with its latent mappings, decoding with tiling and the retry
// after running out of memory, pixel-space decoding, the LTX latent
// statistics and audio decoding, progress phases and wrap-around padding.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "families/ltxav/video_latents.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/engine_first_stage/fake_autoencoders.h"
#include "registry/model_registry.h"
#include "support/capture.h"
#include "pipeline/diffusion_engine_internals.h"

using engine_test::PatchRunner;
using engine_test::ToyAudioVAE;
using engine_test::ToyLTXVAE;
using engine_test::ToyVAE;
using vx_test::LogCapture;

namespace {

// Values 0, 0.01, 0.02, ... so that every cell differs.
vx::Tensor<float> ramp(vx::TensorShape shape, float step = 0.01f) {
    vx::Tensor<float> t(shape);
    // The value depends on the flat index modulo 97, so at the default step it stays within 0 and
    // 0.96 for a tensor of any size. One row down in a 32-cell-wide latent shifts the ramp by 32
    // steps.
    for (size_t i = 0; i < t.values().size(); ++i) {
        t.values()[i] = step * float(i % 97);
    }
    return t;
}

// Stages in the order they were reported. The tests share this list, so a test clears it before
// the calls it checks.
std::vector<std::string> phases;

// The engine takes a plain function pointer, so the record goes to a global. The stage is copied
// into a string and outlives the progress struct.
void record_phase(const vx_generation_progress_t* progress, void*) { phases.emplace_back(progress->stage); }

// A context with no model loaded: only the version and thread count are written. Tests plug in the
// fake runners they need, and runners left alone stay empty, which some tests rely on.
struct Context : VeltrixGGML {
    explicit Context(VXVersion v) {
        EngineInternals::runners(*this).version   = v;
        EngineInternals::compute(*this).n_threads = 1;
    }
};

// The autoencoder is built for VERSION_SD1 in both rounds, so a difference between the two results
// can come only from the context's version.
TEST(FirstStage, EncodeMapsIntoTheDiffusionLatentSpace) {
    for (VXVersion v : {VERSION_SD1, VERSION_SD1_PIX2PIX}) {
        Context context(v);
        auto vae                  = std::make_shared<ToyVAE>(VERSION_SD1);
        EngineInternals::runners(context).first_stage_model  = vae;
        EngineInternals::switches(context).circular_x        = true;
        EngineInternals::progress(context).progress_callback = record_phase;
        phases.clear();
        // Pixels 0.75 reach the network as 0.5; latents double them, the
        // diffusion space adds 10, which Instruct-Pix2Pix leaves out.
        const vx::Tensor<float> latents = context.encode_first_stage(vx::Tensor<float>::full({16, 16, 3, 1}, 0.75f));
        ASSERT_EQ(latents.shape(), (vx::TensorShape{16, 16, 3, 1}));
        EXPECT_FLOAT_EQ(latents.values()[0], v == VERSION_SD1_PIX2PIX ? 1.0f : 11.0f);
        EXPECT_EQ(vae->encodes, 1);
        EXPECT_TRUE(vae->encode_circular_x);
        // Compares addresses, so a copy of the context's generator would fail even with the same
        // state.
        EXPECT_EQ(vae->latent_generator, EngineInternals::denoising(context).rng.get());
        EXPECT_EQ(phases, std::vector<std::string>{"vae_encode"});
    }
    // A failed encode stays empty through both mappings.
    Context context(VERSION_SD1);
    auto vae                  = std::make_shared<ToyVAE>(VERSION_SD1);
    // A budget of 0 refuses any pass with at least one cell (16 * 16 = 256 > 0), whereas the
    // default of -1 turns the check off. The refused pass returns an empty tensor.
    vae->cell_budget          = 0;
    EngineInternals::runners(context).first_stage_model = vae;
    LogCapture log;
    EXPECT_TRUE(context.encode_first_stage(vx::Tensor<float>::full({16, 16, 3, 1}, 0.5f)).empty());
}

TEST(FirstStage, DecodeHandsTheRequestSettingsToTheAutoencoder) {
    Context context(VERSION_SD1);
    auto vae                  = std::make_shared<ToyVAE>(VERSION_SD1);
    EngineInternals::runners(context).first_stage_model = vae;
    EngineInternals::switches(context).vae_tiling       = {};
    // Must come before the decode, which reads the switches set here. Different values for x and y
    // expose swapped arguments.
    context.apply_circular_axes(false, true);
    EngineInternals::progress(context).progress_callback = record_phase;
    phases.clear();
    // Latent 10.5 leaves the diffusion space as 0.5 and the network's [-1, 1] as 0.75.
    const vx::Tensor<float> pixels = context.decode_first_stage(vx::Tensor<float>::full({4, 3, 4, 1}, 10.5f));
    // 4 x 3 cells times the factor 8 give 32 x 24 pixels. The four channels remain because the toy
    // decoder repeats planes and does not convert them to colours.
    ASSERT_EQ(pixels.shape(), (vx::TensorShape{32, 24, 4, 1}));
    EXPECT_FLOAT_EQ(pixels.values()[0], 0.75f);
    ASSERT_EQ(vae->decodes.size(), 1u);
    EXPECT_FALSE(vae->decodes[0].circular_x);
    EXPECT_TRUE(vae->decodes[0].circular_y);
    EXPECT_FALSE(vae->decodes[0].silent);
    EXPECT_FALSE(vae->decodes[0].video);
    EXPECT_EQ(phases, std::vector<std::string>{"vae_decode"});
}

// The autoencoder runs out of memory for passes above its budget: the decode
// is retried with halved tiles until the tiles fit, and the blended tiles
// equal the whole decode.
TEST(FirstStage, DecodeRetriesWithSmallerTilesAfterRunningOutOfMemory) {
    const vx::Tensor<float> latent = ramp({32, 32, 4, 1});
    Context reference(VERSION_SD1);
    EngineInternals::runners(reference).first_stage_model = std::make_shared<ToyVAE>(VERSION_SD1);
    const vx::Tensor<float> whole   = reference.decode_first_stage(latent);
    ASSERT_EQ(whole.shape(), (vx::TensorShape{256, 256, 4, 1}));

    Context context(VERSION_SD1);
    auto vae                  = std::make_shared<ToyVAE>(VERSION_SD1);
    // 32 * 32 = 1024 and 16 * 16 = 256 cells are refused; 8 * 8 = 64 passes, because only a pass
    // above the budget fails.
    vae->cell_budget          = 8 * 8;
    EngineInternals::runners(context).first_stage_model = vae;
    LogCapture log;
    const vx::Tensor<float> pixels = context.decode_first_stage(latent);
    ASSERT_EQ(pixels.shape(), whole.shape());
    float diff = 0.0f;
    for (size_t i = 0; i < pixels.values().size(); ++i) {
        diff = std::max(diff, std::fabs(pixels.values()[i] - whole.values()[i]));
    }
    // The toy decoder computes a pixel from a single cell, so overlapping tiles agree on it and
    // blending can add only rounding error. A network that looks at neighbouring cells might not
    // meet this bound.
    EXPECT_LT(diff, 1e-6f);

    // Whole latent, then tiles of 16 and of 8 cells.
    ASSERT_EQ(vae->decodes.size(), 3u);
    EXPECT_FALSE(vae->decodes[0].tiling.enabled);
    EXPECT_TRUE(vae->decodes[1].tiling.enabled);
    // Tile sizes are in image pixels, not latent cells: 16 * 8 = 128 here and 8 * 8 = 64 on the
    // last attempt.
    EXPECT_EQ(vae->decodes[1].tiling.tile_size_w, 128);
    EXPECT_EQ(vae->decodes[2].tiling.tile_size_h, 64);
    EXPECT_EQ(log.count("Reducing VAE decode tiles from 256x256 to 128x128 image pixels"), 1u);
    EXPECT_EQ(log.count("Reducing VAE decode tiles from 128x128 to 64x64 image pixels"), 1u);
    // The list of decodes holds the engine's calls, while passes holds the network runs inside
    // them, so a tiled decode adds one entry there and several here.
    EXPECT_EQ(vae->passes.front(), (vx::TensorShape{32, 32, 4, 1}));
    EXPECT_EQ(vae->passes.back(), (vx::TensorShape{8, 8, 4, 1}));
    // The request's own settings are not changed by the retry.
    EXPECT_FALSE(EngineInternals::switches(context).vae_tiling.enabled);
}

// The retry ends at a decode that fits, at a failure other than running out of memory, or at tiles
// that cannot shrink further. The number of decode calls tells these apart.
TEST(FirstStage, DecodeRetryEnds) {
    struct Case {
        const char* what;
        int64_t budget;
        int status;
        vx::TilingConfig tiling;
        size_t decodes;
    };
    vx::TilingConfig tiled;
    tiled.enabled     = true;
    tiled.tile_size_w = 96; // 12 cells
    tiled.tile_size_h = 96;
    // With a budget of 0 no tile fits, so the retry runs down to its lower limit of 4 cells. Half
    // of 6 would be 3, below that limit, hence 12 -> 6 -> 4. The first two rows differ only in the
    // reported status and the resulting count.
    const Case cases[] = {
        // 32 -> 16 -> 8 -> 4 cells; 4 cannot shrink.
        {"out of memory at every size", 0, GGML_STATUS_ALLOC_FAILED, {}, 4},
        {"another failure is not retried", 0, GGML_STATUS_FAILED, {}, 1},
        // The request's 12-cell tiles: 12 -> 6 -> 4.
        {"from the request's tiles", 0, GGML_STATUS_ALLOC_FAILED, tiled, 3},
        {"the request's tiles fit", 12 * 12, GGML_STATUS_ALLOC_FAILED, tiled, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Context context(VERSION_SD1);
        auto vae                  = std::make_shared<ToyVAE>(VERSION_SD1);
        vae->cell_budget          = c.budget;
        vae->status_on_failure    = c.status;
        EngineInternals::runners(context).first_stage_model = vae;
        EngineInternals::switches(context).vae_tiling       = c.tiling;
        LogCapture log;
        const vx::Tensor<float> pixels = context.decode_first_stage(ramp({32, 32, 4, 1}));
        EXPECT_EQ(pixels.empty(), c.budget == 0);
        EXPECT_EQ(vae->decodes.size(), c.decodes);
    }
}

// A video autoencoder with temporal windows: time is tiled first, then space.
TEST(FirstStage, VideoDecodeRetriesWithTemporalTilesFirst) {
    Context context(VERSION_WAN2);
    auto vae                  = std::make_shared<ToyVAE>(VERSION_WAN2);
    vae->temporal             = true;
    // The latent has 8 * 8 * 12 = 768 cells. Windows of 4 frames still need 8 * 8 * 4 = 256, so
    // splitting time alone fails; halving the tile sides to 4 gives 64, which just fits.
    vae->cell_budget          = 4 * 4 * 4; // windows of 4 frames over 4 x 4 cells
    EngineInternals::runners(context).first_stage_model = vae;
    LogCapture log;
    const vx::Tensor<float> pixels = context.decode_first_stage(ramp({8, 8, 12, 16, 1}), true);
    ASSERT_EQ(pixels.shape(), (vx::TensorShape{64, 64, 12, 16, 1}));
    ASSERT_EQ(vae->decodes.size(), 3u);
    EXPECT_TRUE(vae->decodes[0].video);
    EXPECT_FALSE(vae->decodes[0].tiling.temporal_tiling);
    EXPECT_TRUE(vae->decodes[1].tiling.temporal_tiling);
    // The second attempt keeps the frame area whole: spatial tiling joins in only when splitting
    // time was not enough.
    EXPECT_FALSE(vae->decodes[1].tiling.enabled);
    EXPECT_TRUE(vae->decodes[2].tiling.enabled);
    EXPECT_EQ(log.count("retrying with temporal tiling"), 1u);
    EXPECT_EQ(log.count("retrying with spatial+temporal tiling"), 1u);

    // No temporal retry for an image request, a single frame, or a clip in one
    // window (decoded whole again, it would ask for the same memory).
    struct Case {
        const char* what;
        bool video;
        int64_t frames;
        const char* tiling_args;
        bool temporal_retry;
    };
    // A temporal retry helps only if it splits the clip. Four frames fill one window of four, but
    // windows of two cut them into smaller passes.
    const Case cases[] = {
        {"an image request", false, 12, nullptr, false},
        {"a single frame", true, 1, nullptr, false},
        {"a clip of one window of four frames", true, 4, nullptr, false},
        {"the same clip in windows of two", true, 4, "temporal_tile_frames=2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Context ctx(VERSION_WAN2);
        auto toy                         = std::make_shared<ToyVAE>(VERSION_WAN2);
        toy->temporal                    = true;
        toy->cell_budget                 = 0;
        EngineInternals::runners(ctx).first_stage_model             = toy;
        EngineInternals::switches(ctx).vae_tiling.extra_tiling_args = c.tiling_args;
        LogCapture retries;
        EXPECT_TRUE(ctx.decode_first_stage(ramp({8, 8, c.frames, 16, 1}), c.video).empty());
        if (c.temporal_retry) {
            EXPECT_EQ(retries.count("retrying with temporal tiling"), 1u);
        } else {
            // The shorter text occurs in both retry messages, so this rules out the
            // spatial+temporal one as well.
            EXPECT_EQ(retries.count("temporal tiling"), 0u);
        }
    }
}

// An autoencoder whose own tiling settings pin the tile size would be asked
// for the same failing decode forever; the retry stops instead.
TEST(FirstStage, DecodeRetryStopsWhenTheTilesDoNotShrink) {
    class PinnedTiles : public ToyVAE {
    public:
        PinnedTiles() : ToyVAE(VERSION_SD1) {}
        // Whatever size the retry asks for, the result is 128 x 128 pixels, or 16 cells. The copy
        // keeps the enabled flag, so the first decode still runs whole, and clearing the relative
        // sizes leaves the fixed size as the only one given.
        vx::TilingConfig resolve_tiling_params(const vx::TilingConfig& tiling) const override {
            vx::TilingConfig pinned = tiling;
            pinned.tile_size_w      = 128;
            pinned.tile_size_h      = 128;
            pinned.rel_size_w       = 0.0f;
            pinned.rel_size_h       = 0.0f;
            return pinned;
        }
    };
    Context context(VERSION_SD1);
    auto vae                  = std::make_shared<PinnedTiles>();
    vae->cell_budget          = 0;
    EngineInternals::runners(context).first_stage_model = vae;
    LogCapture log;
    EXPECT_TRUE(context.decode_first_stage(ramp({32, 32, 4, 1})).empty());
    EXPECT_EQ(vae->decodes.size(), 2u); // whole, then the pinned 16-cell tiles once
    // After 256 and 128 the next halving asks for 64, which is pinned back to the 128 that has
    // just failed. The engine has to compare resolved sizes to notice this.
    EXPECT_EQ(log.count("VAE decode retry would repeat the failed 128x128 tiles"), 1u);
}

TEST(FirstStage, PixelSpaceDecodingBypassesTheAutoencoder) {
    for (VXVersion v : {VERSION_MINIT2I, VERSION_PID, VERSION_IRIS_3B}) {
        Context context(v);
        auto vae                  = std::make_shared<ToyVAE>(v);
        // Installed on purpose: without an autoencoder in place, the empty call record below would
        // prove nothing.
        EngineInternals::runners(context).first_stage_model = vae;
        vx::Tensor<float> latent({5, 1, 1, 1});
        latent.values()           = {-1.0f, 0.0f, 1.0f, -3.0f, 2.5f};
        const vx::Tensor<float> pixels = context.decode_first_stage(latent);
        // The mapping is (v + 1) / 2 limited to [0, 1]: -3 gives -1 and is raised to 0, 2.5 gives
        // 1.75 and is cut to 1. These results are exact in float, so plain equality works.
        EXPECT_EQ(pixels.values(), (std::vector<float>{0.0f, 0.5f, 1.0f, 0.0f, 1.0f})) << vx_version_name(v);
        EXPECT_TRUE(vae->decodes.empty());
    }
}

TEST(FirstStage, ImageModelsWithVideoAutoencodersDropTheFrameAxis) {
    // R-E3-Ravav's latents may carry extra channels, which are cut to the record's 24.
    Context context(VERSION_R_E3_RAVAV);
    auto vae                  = std::make_shared<ToyVAE>(VERSION_R_E3_RAVAV);
    EngineInternals::runners(context).first_stage_model = vae;
    const vx::Tensor<float> pixels = context.decode_first_stage(ramp({2, 2, 1, 30, 1}));
    ASSERT_EQ(vae->decodes.size(), 1u);
    // The recorded input shows that the channels are cut before the autoencoder runs.
    EXPECT_EQ(vae->decodes[0].shape, (vx::TensorShape{2, 2, 1, 24, 1}));
    // The factor 16 gives 2 * 16 = 32 per side, and the frame axis of length 1 is gone.
    EXPECT_EQ(pixels.shape(), (vx::TensorShape{32, 32, 24, 1}));

    // RoroRuv-A3-Vedid keeps its channels; another version keeps the frame axis.
    Context other(VERSION_RORORUV_A3_VEDID);
    EngineInternals::runners(other).first_stage_model = std::make_shared<ToyVAE>(VERSION_RORORUV_A3_VEDID);
    EXPECT_EQ(other.decode_first_stage(ramp({2, 2, 1, 30, 1})).shape(), (vx::TensorShape{32, 32, 30, 1}));
    Context wan(VERSION_WAN2);
    EngineInternals::runners(wan).first_stage_model = std::make_shared<ToyVAE>(VERSION_WAN2);
    // The factor 8 gives 2 * 8 = 16, and the fifth axis stays although there is one frame and no
    // video was requested.
    EXPECT_EQ(wan.decode_first_stage(ramp({2, 2, 1, 16, 1})).shape(), (vx::TensorShape{16, 16, 1, 16, 1}));
}

TEST(FirstStage, LtxLatentStatistics) {
    Context context(VERSION_LTXAV);
    auto ltx                  = std::make_shared<ToyLTXVAE>();
    EngineInternals::runners(context).first_stage_model = ltx;
    // The value separates the two directions clearly: 1.5 * 3 = 4.5 and 1.5 / 3 = 0.5.
    const vx::Tensor<float> latent = vx::Tensor<float>::full({2, 2, 3, 128, 1}, 1.5f);
    EXPECT_FLOAT_EQ(LTXAV::normalize_video_latents(EngineInternals::runners(context).first_stage_model.get(),
                                                   EngineInternals::compute(context).n_threads, latent)
                        .values()[0],
                    4.5f);
    EXPECT_FLOAT_EQ(LTXAV::un_normalize_video_latents(EngineInternals::runners(context).first_stage_model.get(),
                                                      EngineInternals::compute(context).n_threads, latent)
                        .values()[0],
                    0.5f);
    EXPECT_EQ(ltx->directions, (std::vector<bool>{true, false}));

    Context other(VERSION_LTXAV);
    // Has the LTX version but does not derive from LTXVideoVAE, so the helpers must decide by
    // type. The version alone would admit an object without the statistics method.
    EngineInternals::runners(other).first_stage_model = std::make_shared<ToyVAE>(VERSION_LTXAV);
    LogCapture log;
    EXPECT_TRUE(LTXAV::normalize_video_latents(EngineInternals::runners(other).first_stage_model.get(),
                                               EngineInternals::compute(other).n_threads, latent)
                    .empty());
    EXPECT_TRUE(LTXAV::un_normalize_video_latents(EngineInternals::runners(other).first_stage_model.get(),
                                                  EngineInternals::compute(other).n_threads, latent)
                    .empty());
    Context none(VERSION_LTXAV);
    EXPECT_TRUE(LTXAV::normalize_video_latents(EngineInternals::runners(none).first_stage_model.get(),
                                               EngineInternals::compute(none).n_threads, latent)
                    .empty());
    // Two refusals to normalise, one for the wrong type and one for the null pointer.
    EXPECT_EQ(log.count("LTX latent normalization requires LTX video VAE"), 2u);
    EXPECT_EQ(log.count("LTX latent un-normalization requires LTX video VAE"), 1u);
}

TEST(FirstStage, AudioDecoding) {
    Context context(VERSION_LTXAV);
    // Set before the two calls that return nothing, so a phase reported by either of them would
    // show in the final check.
    EngineInternals::progress(context).progress_callback = record_phase;
    phases.clear();
    const vx::Tensor<float> latent = vx::Tensor<float>::full({8, 16, 1, 1}, 0.1f);
    EXPECT_TRUE(context.decode_audio_latent(latent).empty()); // no audio autoencoder

    auto audio        = std::make_shared<ToyAudioVAE>();
    EngineInternals::runners(context).audio_vae = audio;
    EXPECT_TRUE(context.decode_audio_latent(vx::Tensor<float>()).empty());
    // The latent holds 8 * 16 = 128 values, and the toy decoder returns twice as many samples.
    EXPECT_EQ(context.decode_audio_latent(latent).shape(), (vx::TensorShape{256, 1, 1, 1}));
    EXPECT_EQ(audio->decodes, 1);
    EXPECT_EQ(phases, std::vector<std::string>{"audio_decode"});
}

TEST(FirstStage, CircularAxesReachTheDiffusionModels) {
    Context context(VERSION_WAN2_2_I2V);
    EngineInternals::runners(context).diffusion_model            = std::make_shared<PatchRunner>(1);
    // Both runners must receive the setting, or the two models would pad differently within one
    // context.
    EngineInternals::runners(context).high_noise_diffusion_model = std::make_shared<PatchRunner>(1);
    {
        LogCapture log;
        context.apply_circular_axes(true, false);
        EXPECT_EQ(log.count("Using circular padding for convolutions (x=true, y=false)"), 1u);
    }
    EXPECT_TRUE(EngineInternals::switches(context).circular_x);
    EXPECT_FALSE(EngineInternals::switches(context).circular_y);
    for (auto* runner : {EngineInternals::runners(context).diffusion_model.get(),
                         EngineInternals::runners(context).high_noise_diffusion_model.get()}) {
        EXPECT_TRUE(runner->circular_x);
        EXPECT_FALSE(runner->circular_y);
    }
    LogCapture log;
    // Switching off has to overwrite the true set above, and it does so without a log line.
    context.apply_circular_axes(false, false);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(EngineInternals::runners(context).diffusion_model->circular_x);
    // Without runners only the context's switches change.
    Context bare(VERSION_SD1);
    // Both runner pointers are empty here, so the method must cope with null before setting
    // anything on them.
    bare.apply_circular_axes(false, true);
    EXPECT_TRUE(EngineInternals::switches(bare).circular_y);
}

} // namespace
