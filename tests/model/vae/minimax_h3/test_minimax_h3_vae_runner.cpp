// The ZoduRuv-U3 autoencoder runner: which variant a catalogue describes, the
// frame counts of tiled encodes and decodes, the crossfade between decoder
// tiles, the inputs each variant refuses, the latent statistics and the
// fixed-seed latent sampling. The tiling tests run the runner over a stand-in
// network whose output frames tell which tile and frame they came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/vae/minimax_h3/minimax_h3_vae_runner.h"
#include "runtime/rng_mt19937.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"

namespace {

using MiniMaxH3VAE::MiniMaxH3VideoVAERunner;

const std::string kPrefix = "first_stage_model";

struct Entry {
    std::string          name; // under the prefix
    std::vector<int64_t> ne;
};

TensorStorageMap catalogue_of(const std::vector<Entry>& entries) {
    TensorStorageMap cat;
    for (const Entry& e : entries) {
        cat[kPrefix + "." + e.name] = vx_test::storage(kPrefix + "." + e.name, GGML_TYPE_F32, e.ne);
    }
    return cat;
}

const Entry kSolMarker{"decoder.blocks.0.scale1", {2048}};
Entry proj_out(int64_t features) { return {"decoder.proj_out.weight", {16, features}}; }
Entry x_embedder(int64_t width) { return {"decoder.x_embedder.weight", {24, width}}; }

std::vector<Entry> video_entries() { return {proj_out(4 * 768)}; }
std::vector<Entry> sol_entries(int64_t patch) { return {kSolMarker, proj_out(patch * 768)}; }
std::vector<Entry> single_frame_entries() { return {proj_out(768)}; }

// The runner over a stand-in network. Encode: [W, H, T, 3] -> [W/16, H/16,
// 1 + (T - 1) / 4, 24]. Decode: [w, h, T, 24] -> [16w, 16h, frames, 3] with
// 4T frames for the full-attention video decoder, the chunked count for the
// windowed one and T for single frames; output frame j holds
// 1000 * (the tile's first latent value) + j.
class StandInRunner : public MiniMaxH3VideoVAERunner {
public:
    explicit StandInRunner(const std::vector<Entry>& entries)
        : MiniMaxH3VideoVAERunner(vx_test::helper_backend(), catalogue_of(entries), kPrefix,
                                  std::make_shared<vx_test::TestResidencyManager>()) {}

    std::vector<int64_t> computed_frames; // input frames of each compute

    vx::Tensor<float> _compute(int, const vx::Tensor<float>& x, bool decode) override {
        const vx::Tensor<float> in = MiniMaxH3VAE::ensure_video_shape(x);
        const vx::TensorShape&  s  = in.shape();
        computed_frames.push_back(s[2]);
        if (!decode) {
            return vx::Tensor<float>::full({s[0] / 16, s[1] / 16, 1 + (s[2] - 1) / 4, 24, 1}, 0.5f);
        }
        const int64_t p = config.patch_size_t;
        const int64_t frames =
            config.sol ? MiniMaxH3VAE::decoded_frames(s[2], p) : (p == 1 ? s[2] : 4 * s[2]);
        vx::Tensor<float> out({16 * s[0], 16 * s[1], frames, 3, 1});
        const int64_t     plane = 16 * s[0] * 16 * s[1];
        for (int64_t i = 0; i < out.numel(); ++i) {
            out.values()[i] = 1000.0f * in.values()[0] + static_cast<float>((i / plane) % frames);
        }
        return out;
    }
};

// Latents [2, 2, T, 24, 1] whose frame t holds t everywhere.
vx::Tensor<float> numbered_latents(int64_t T) {
    vx::Tensor<float> z({2, 2, T, 24, 1});
    for (int64_t i = 0; i < z.numel(); ++i) {
        z.values()[i] = static_cast<float>((i / 4) % T);
    }
    return z;
}

// Value of frame f of frames [W, H, T, 3(, 1)] (first pixel, first channel).
float frame_value(const vx::Tensor<float>& frames, int64_t f) {
    return frames.values()[f * frames.shape()[0] * frames.shape()[1]];
}

// The network override of an encoder of 32 channels, held for a runner's lifetime.
struct EncoderOf32 {
    static MiniMaxH3VAE::MiniMaxH3VAEConfig narrow() {
        MiniMaxH3VAE::MiniMaxH3VAEConfig c;
        c.encoder_channels = 32;
        return c;
    }
    vx_test::ScopedNetworkOverride override;
    explicit EncoderOf32(const std::string& desc) : override(desc, {narrow(), ""}) {}
};

// A runner at hidden 128 with an encoder of 32 channels, its weights set by
// the fixtures' fan-in rule and resident in one buffer.
struct LoadedRunner : EncoderOf32, vx_test::FanInRunner<MiniMaxH3VideoVAERunner> {
    LoadedRunner(const std::string& desc, const std::vector<Entry>& entries)
        : EncoderOf32(desc), FanInRunner(catalogue_of(entries), kPrefix) {}
};

} // namespace

TEST(MiniMaxH3VaeRunner, DetectsTheVariantFromTheCatalogue) {
    struct Case {
        const char*        what;
        std::vector<Entry> entries;
        const char*        desc;
        int                layers, patch, hidden, encoder_channels;
    };
    const Case cases[] = {
        {"nothing of the decoder: the released video autoencoder", {}, "minimax_h3_video_vae", 36, 4, 2048, 24},
        {"full-attention blocks counted from the highest number",
         {proj_out(3072), x_embedder(512), {"decoder.transformer_blocks.0.attn.qkv.weight", {4}},
          {"decoder.transformer_blocks.11.attn.qkv.weight", {4}}},
         "minimax_h3_video_vae", 12, 4, 512, 24},
        {"windowed blocks", {kSolMarker, proj_out(3072), {"decoder.blocks.3.scale2", {4}}}, "sol_h3_vae", 4, 4, 2048,
         24},
        {"windowed marker without output projection", {kSolMarker}, "sol_h3_vae", 36, 4, 2048, 24},
        {"windowed single frames", {kSolMarker, proj_out(768)}, "sol_h3_vae", 1, 1, 2048, 48},
        {"2-D image variant", {proj_out(768), x_embedder(1024)}, "minimax_h3_image_vae", 36, 1, 1024, 48},
        {"single-frame variant", {proj_out(768), x_embedder(512)}, "p_h3_image_vae", 36, 1, 512, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StandInRunner runner(c.entries);
        EXPECT_EQ(runner.get_desc(), c.desc);
        EXPECT_EQ(runner.config.layers, c.layers);
        EXPECT_EQ(runner.config.patch_size_t, c.patch);
        EXPECT_EQ(runner.config.hidden_size, c.hidden);
        EXPECT_EQ(runner.get_encoder_output_channels(0), c.encoder_channels);
        EXPECT_EQ(runner.supports_temporal_tiling(VAETemporalDirection::Decode), std::string(c.desc) == "sol_h3_vae");
        EXPECT_FALSE(runner.supports_temporal_tiling(VAETemporalDirection::Encode));
    }
    for (const int64_t features : {2 * 768, 3 * 768, 5 * 768}) {
        EXPECT_THROW(StandInRunner({proj_out(features)}), std::runtime_error) << features;
    }
}

TEST(MiniMaxH3VaeRunner, FrameCountsOfTiledEncodesAndDecodes) {
    struct Case {
        const char*        what;
        std::vector<Entry> entries;
        bool               decode;
        int64_t            frames_in, frames_out;
    };
    const Case cases[] = {
        {"one frame encodes to one latent", video_entries(), false, 1, 1},
        {"17 frames: five latents less the last three", video_entries(), false, 17, 2},
        {"18 frames are extended to 34", video_entries(), false, 18, 7},
        {"one latent: the last of four frames", video_entries(), true, 1, 1},
        {"two latents are extended to one tile", video_entries(), true, 2, 5},
        {"one tile", video_entries(), true, 7, 22},
        {"eight latents decode two tiles, cut to 22", video_entries(), true, 8, 22},
        {"two tiles", video_entries(), true, 12, 39},
        {"windowed: 1", sol_entries(4), true, 1, 1},
        {"windowed: 5", sol_entries(4), true, 5, 17},
        {"windowed: 6", sol_entries(4), true, 6, 18},
        {"windowed: 10", sol_entries(4), true, 10, 34},
        {"windowed: 11", sol_entries(4), true, 11, 35},
        {"windowed single frames: T", sol_entries(1), true, 6, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StandInRunner     runner(c.entries);
        vx::Tensor<float> out;
        if (c.decode) {
            out = runner.decode(1, numbered_latents(c.frames_in), vx::TilingConfig{}, true, false, false, true);
        } else {
            out = runner.encode(1, vx::Tensor<float>::full({32, 32, c.frames_in, 3, 1}, 0.5f), vx::TilingConfig{},
                                false, false);
        }
        ASSERT_EQ(out.dim(), 5);
        EXPECT_EQ(out.shape()[2], c.frames_out);
        EXPECT_EQ(out.shape()[3], c.decode ? 3 : 24);
    }
    // The single latent keeps the last of its four decoded frames.
    StandInRunner single(video_entries());
    const auto    last = single.decode(1, numbered_latents(1), vx::TilingConfig{}, true, false, false, true);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(frame_value(last, 0), 3.0f);
}

// 12 latents decode in tiles [0, 7) and [5, 12): output frames 0-16 are the
// first tile's 3-19, 17-21 fade from its 23-27 into the second tile's 3-7,
// 22-33 are the second tile's 8-19 and 34-38 its 23-27.
TEST(MiniMaxH3VaeRunner, NeighbouringDecoderTilesCrossfadeLinearly) {
    StandInRunner runner(video_entries());
    const auto    out = runner.decode(1, numbered_latents(12), vx::TilingConfig{}, true, false, false, true);
    ASSERT_EQ(out.dim(), 5);
    ASSERT_EQ(out.shape()[2], 39);
    EXPECT_EQ(runner.computed_frames, (std::vector<int64_t>{7, 7}));
    std::vector<float> want;
    for (int j = 3; j < 20; ++j) {
        want.push_back(static_cast<float>(j));
    }
    for (int k = 0; k < 5; ++k) {
        const float a = k / 5.0f;
        want.push_back((23.0f + k) * (1.0f - a) + (5003.0f + k) * a);
    }
    for (int j = 8; j < 20; ++j) {
        want.push_back(5000.0f + j);
    }
    for (int j = 23; j < 28; ++j) {
        want.push_back(5000.0f + j);
    }
    for (int64_t f = 0; f < 39; ++f) {
        EXPECT_NEAR(frame_value(out, f), want[f], 1e-3) << "frame " << f;
    }
}

TEST(MiniMaxH3VaeRunner, BlendTemporalFadesFromThePreviousTail) {
    vx::Tensor<float> previous({1, 1, 6, 2}), current({1, 1, 4, 2});
    for (int64_t i = 0; i < 12; ++i) {
        previous.values()[i] = 100.0f + i; // channel 1 is frames + 106
    }
    for (int64_t i = 0; i < 8; ++i) {
        current.values()[i] = static_cast<float>(i);
    }
    const auto out = MiniMaxH3VAE::blend_temporal(previous, current, 3);
    // channel 0: previous frames 3, 4, 5 (103..105) into current 0, 1, 2; frame 3 untouched
    const std::vector<float> want = {103.0f, 104.0f * 2 / 3 + 1.0f / 3, 105.0f / 3 + 2.0f * 2 / 3, 3.0f,
                                     109.0f, 110.0f * 2 / 3 + 5.0f / 3, 111.0f / 3 + 6.0f * 2 / 3, 7.0f};
    ASSERT_EQ(out.numel(), 8);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(out.values()[i], want[i], 1e-4) << i;
    }
    EXPECT_EQ(MiniMaxH3VAE::repeat_last_frame(current, 2).shape(), (vx::TensorShape{1, 1, 6, 2}));
    EXPECT_EQ(MiniMaxH3VAE::repeat_last_frame(current, 2).values()[5], 3.0f);
}

TEST(MiniMaxH3VaeRunner, RefusedInputsLogAndGiveNothing) {
    const std::string multiples = "Sol-H3-VAE temporal tile size and overlap must be multiples of 5 latent frames";
    const std::string circular  = "Sol-H3-VAE circular decoding requires spatial tiles smaller than the input";
    struct Case {
        const char*                                         what;
        std::vector<Entry>                                  entries;
        std::function<vx::Tensor<float>(StandInRunner&)>    call;
        std::string                                         message;
    };
    auto temporal = [](int tile, int overlap) {
        return [=](StandInRunner& r) {
            VAETemporalTilingConfig t;
            t.tile_frames = tile;
            t.overlap     = overlap;
            return r._compute_temporal_tiled(1, numbered_latents(20), VAETemporalDirection::Decode, t);
        };
    };
    const Case cases[] = {
        {"overlap as long as the tile", sol_entries(4), temporal(10, 10), multiples},
        {"tile of 12", sol_entries(4), temporal(12, 6), multiples},
        {"temporal tiles of the full-attention decoder", video_entries(), temporal(10, 5),
         "minimax_h3_video_vae does not decode or encode in temporal tiles"},
        {"circular without spatial tiles", sol_entries(4),
         [](StandInRunner& r) { return r.decode(1, numbered_latents(1), vx::TilingConfig{}, false, true, false, true); },
         circular},
        {"circular with a tile as wide as the latent", sol_entries(4),
         [](StandInRunner& r) {
             vx::TilingConfig t;
             t.enabled     = true;
             t.tile_size_w = t.tile_size_h = 64; // 4 latent pixels, cut to the latent's 2
             return r.decode(1, numbered_latents(1), t, false, true, false, true);
         },
         circular},
        {"single-frame encode of two frames", single_frame_entries(),
         [](StandInRunner& r) {
             return r.encode(1, vx::Tensor<float>::full({32, 32, 2, 3, 1}, 0.5f), vx::TilingConfig{}, false, false);
         },
         "H3 image VAE encodes single-frame images only"},
        {"single-frame decode of two latents", single_frame_entries(),
         [](StandInRunner& r) { return r.decode(1, numbered_latents(2), vx::TilingConfig{}, true, false, false, true); },
         "H3 image VAE decodes single-frame latents only"},
        {"a tensor of rank 3", video_entries(),
         [](StandInRunner& r) {
             return r.MiniMaxH3VideoVAERunner::_compute(1, vx::Tensor<float>::full({2, 2, 24}, 0.0f), true);
         },
         "ZoduRuv-U3 VAE expects [W, H, C, N] or [W, H, T, C, N]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StandInRunner runner(c.entries);
        vx_test::LogCapture log;
        EXPECT_TRUE(c.call(runner).empty());
        EXPECT_EQ(log.count(c.message), 1u);
        EXPECT_TRUE(runner.computed_frames.empty());
    }
    // Tiles narrower than an 8-wide latent on the circular axis decode.
    StandInRunner    runner(sol_entries(4));
    vx::TilingConfig t;
    t.enabled     = true;
    t.tile_size_w = t.tile_size_h = 64;
    vx::Tensor<float> z({8, 2, 1, 24, 1});
    const auto        out = runner.decode(1, z, t, false, true, false, true);
    ASSERT_EQ(out.dim(), 5);
    EXPECT_EQ(out.shape()[0], 128);
}

// Windowed tiles of 10 with overlap 5 over 20 latents: every output frame is
// a normalised blend of stand-in frames, so a frame where only one tile
// contributes is that tile's frame and a shared one lies between the two.
TEST(MiniMaxH3VaeRunner, WindowedDecoderTilesBlendWithSmootherstepWeights) {
    StandInRunner           runner(sol_entries(4));
    VAETemporalTilingConfig t;
    t.tile_frames = 10;
    t.overlap     = 5;
    const auto out = runner._compute_temporal_tiled(1, numbered_latents(20), VAETemporalDirection::Decode, t);
    ASSERT_EQ(out.dim(), 5);
    ASSERT_EQ(out.shape()[2], 68); // F(20)
    EXPECT_EQ(runner.computed_frames, (std::vector<int64_t>{10, 10, 10}));
    // Tile 1 alone on output 0-16; tiles 1 and 2 share 17-33 (tile 2 starts at
    // output 17 with value 5000); tile 3 (value 10000) alone from 51 on.
    for (int64_t f = 0; f < 17; ++f) {
        EXPECT_NEAR(frame_value(out, f), static_cast<float>(f), 1e-3) << f;
    }
    for (int64_t f = 51; f < 68; ++f) {
        EXPECT_NEAR(frame_value(out, f), 10000.0f + (f - 34), 1e-2) << f;
    }
    // Shared frames: w1 = s((34 - f) / 18) on tile 1's frame f, w2 = s((f - 16) / 18) on tile 2's frame f - 17.
    auto s = [](double k) { return k * k * k * (k * (6 * k - 15) + 10); };
    for (int64_t f = 17; f < 34; ++f) {
        const double w1 = s((34.0 - f) / 18.0), w2 = s((f - 16.0) / 18.0);
        const double want = (w1 * f + w2 * (5000.0 + f - 17)) / (w1 + w2);
        EXPECT_NEAR(frame_value(out, f), want, 1e-2) << f;
    }
}

TEST(MiniMaxH3VaeRunner, LatentStatisticsAndFixedSeedSampling) {
    StandInRunner     video(video_entries());
    vx::Tensor<float> z({1, 1, 1, 24});
    for (int64_t c = 0; c < 24; ++c) {
        z.values()[c] = 0.25f * c - 3.0f;
    }
    const auto vae = video.diffusion_to_vae_latents(z);
    ASSERT_EQ(vae.numel(), 24);
    EXPECT_NEAR(vae.values()[13], (0.25f * 13 - 3.0f) * 0.449889f - 0.4035342f, 1e-5);
    const auto back = video.vae_to_diffusion_latents(vae);
    for (int64_t c = 0; c < 24; ++c) {
        EXPECT_NEAR(back.values()[c], z.values()[c], 1e-5) << c;
    }
    EXPECT_EQ(video.vae_output_to_latents(z, nullptr).values(), z.values());

    // Single frames: mean + exp(log-variance / 2) * N(0, 1) from seed 42,
    // the log-variance clamped to [-30, 20]; the caller's generator is unused.
    StandInRunner     single(single_frame_entries());
    vx::Tensor<float> raw({1, 1, 1, 48});
    for (int64_t i = 0; i < 48; ++i) {
        raw.values()[i] = i < 24 ? 0.1f * i : (i == 24 ? -100.0f : (i == 25 ? 100.0f : 0.05f * i - 2.0f));
    }
    auto       a = single.vae_output_to_latents(raw, std::make_shared<MT19937RNG>(1));
    auto       b = single.vae_output_to_latents(raw, std::make_shared<MT19937RNG>(7));
    ASSERT_EQ(a.shape(), (vx::TensorShape{1, 1, 1, 24}));
    EXPECT_EQ(a.values(), b.values());
    MT19937RNG reference(42);
    const auto noise = reference.randn(24);
    for (int64_t i = 0; i < 24; ++i) {
        const float lv = std::min(std::max(raw.values()[24 + i], -30.0f), 20.0f);
        EXPECT_NEAR(a.values()[i], raw.values()[i] + std::exp(0.5f * lv) * noise[i], 1e-2f * (1 + std::fabs(a.values()[i])))
            << i;
    }
}

// The windowed decoder at hidden 128 with 2 blocks and fan-in weights: 20
// latent frames in tiles of 10 with overlap 5 give the whole decode's frames
// wherever a single tile covers the output with weight 1.
TEST(MiniMaxH3VaeRunner, WindowedTilesMatchTheWholeDecodeWhereOneTileCovers) {
    LoadedRunner loaded("sol_h3_vae", {kSolMarker, proj_out(4 * 768), x_embedder(128), {"decoder.blocks.1.scale1", {128}}});
    MiniMaxH3VideoVAERunner& runner = *loaded.runner;
    ASSERT_EQ(runner.config.layers, 2);
    ASSERT_EQ(runner.config.hidden_size, 128);
    const int64_t           T = 20;
    const vx::Tensor<float> z({2, 2, T, 24, 1}, vx_test::fixture_values("runner.z", 2 * 2 * T * 24, -1.0, 1.0));
    const auto whole = runner._compute(vx_test::kComputeThreads, z, true);
    VAETemporalTilingConfig tiles;
    tiles.tile_frames = 10;
    tiles.overlap     = 5;
    const auto tiled  = runner._compute_temporal_tiled(vx_test::kComputeThreads, z, VAETemporalDirection::Decode, tiles);
    ASSERT_EQ(whole.shape(), (vx::TensorShape{32, 32, 68, 3, 1}));
    ASSERT_EQ(tiled.shape(), whole.shape());
    const int64_t plane = 32 * 32;
    double        worst = 0.0;
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t f = 0; f < 68; ++f) {
            if (f >= 17 && f < 51) {
                continue; // two tiles blend here
            }
            for (int64_t i = 0; i < plane; ++i) {
                const int64_t k = (c * 68 + f) * plane + i;
                worst           = std::max(worst, (double)std::fabs(whole.values()[k] - tiled.values()[k]));
            }
        }
    }
    EXPECT_LT(worst, 1e-4);
    const auto [lo, hi] = std::minmax_element(whole.values().begin(), whole.values().end());
    EXPECT_GT(*hi - *lo, 0.1f); // frames that vary, not a constant output
}

// The video variant through its real network: 17 frames encode to 5 latent
// frames of which 3 are dropped, and the 2 left decode to 5 frames; frames
// narrower than the encoder takes are refused.
TEST(MiniMaxH3VaeRunner, SeventeenFrameRoundTripGivesFiveFrames) {
    LoadedRunner loaded("minimax_h3_video_vae",
                        {proj_out(4 * 768), x_embedder(128), {"decoder.transformer_blocks.1.norm1.weight", {128}}});
    MiniMaxH3VideoVAERunner& runner = *loaded.runner;
    ASSERT_EQ(runner.get_desc(), "minimax_h3_video_vae");
    ASSERT_EQ(runner.config.layers, 2);
    const vx::Tensor<float> clip({32, 32, 17, 3, 1}, vx_test::fixture_values("runner.clip", 32 * 32 * 17 * 3, 0.0, 1.0));
    const auto latents = runner.encode(vx_test::kComputeThreads, clip, vx::TilingConfig{}, false, false);
    ASSERT_EQ(latents.shape(), (vx::TensorShape{2, 2, 2, 24, 1}));
    const auto frames = runner.decode(vx_test::kComputeThreads, latents, vx::TilingConfig{}, true, false, false, true);
    ASSERT_EQ(frames.shape(), (vx::TensorShape{32, 32, 5, 3, 1}));
    for (const float v : frames.values()) {
        ASSERT_TRUE(std::isfinite(v));
    }
    vx_test::LogCapture log;
    EXPECT_TRUE(runner.encode(1, vx::Tensor<float>::full({16, 32, 1, 3, 1}, 0.5f), vx::TilingConfig{}, false, false)
                    .empty());
    EXPECT_EQ(log.count("frames of 16x32 pixels are too small to encode"), 1u);
}

// The variants without the windowed decoder always tile spatially: 256-pixel
// tiles on an axis without a size, a quarter overlap unless the caller had
// tiling on, never temporal tiles. The windowed decoder keeps the settings.
TEST(MiniMaxH3VaeRunner, TilingSettingsOfEachVariant) {
    struct Case {
        const char* what;
        bool        enabled, temporal;
        int         w, h;
        float       rel_w, overlap;
        int         want_w, want_h;
        float       want_overlap;
    };
    const Case cases[] = {
        {"tiling off", false, true, 0, 0, 0.0f, 0.5f, 256, 256, 0.25f},
        {"caller's tiles and overlap", true, false, 320, 0, 0.0f, 0.5f, 320, 256, 0.5f},
        {"relative width keeps its absolute 0", false, false, 0, 0, 0.5f, 0.1f, 0, 256, 0.25f},
    };
    StandInRunner video(video_entries()), sol(sol_entries(4));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx::TilingConfig t;
        t.enabled         = c.enabled;
        t.temporal_tiling = c.temporal;
        t.tile_size_w     = c.w;
        t.tile_size_h     = c.h;
        t.rel_size_w      = c.rel_w;
        t.target_overlap  = c.overlap;
        const vx::TilingConfig r = video.resolve_tiling_params(t);
        EXPECT_TRUE(r.enabled);
        EXPECT_FALSE(r.temporal_tiling);
        EXPECT_EQ(r.tile_size_w, c.want_w);
        EXPECT_EQ(r.tile_size_h, c.want_h);
        EXPECT_EQ(r.target_overlap, c.want_overlap);
        const vx::TilingConfig same = sol.resolve_tiling_params(t);
        EXPECT_EQ(same.enabled, c.enabled);
        EXPECT_EQ(same.temporal_tiling, c.temporal);
        EXPECT_EQ(same.tile_size_w, c.w);
        EXPECT_EQ(same.target_overlap, c.overlap);
    }
}
