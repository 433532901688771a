// The Wan autoencoder runner: decoding by temporal tiles that carry the
// decoder's causal state between tile graphs, the tile plan, images through
// the clip network, the latent statistics, and the inputs it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "core/tensor/tensor_ops.h"
#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/vae/wan/wan_vae.h"
#include "model_io/loading_fixtures.h"
#include "model_io/model_loader.h"
#include "pipeline/model_builders.h"
#include "support/builder_context.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/host_memory_override.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"

namespace {

const std::string kPrefix = "first_stage_model";

// The version's layout at base width 4 (latent channels kept unless given).
WAN::WanVAEConfig narrow(VXVersion version, bool conv_2d, int64_t latent_channels = 0) {
    WAN::WanVAEConfig c = WAN::WanVAEConfig::for_version(version, conv_2d);
    c.encoder_dim = c.decoder_dim = 4;
    if (latent_channels > 0) {
        c.latent_channels = latent_channels;
    }
    return c;
}

// A runner of a narrowed layout (through the network override) whose
// weights hold the fan-in values of their names, resident in one buffer.
template <typename Runner = WAN::WanVAERunner>
struct TinyRunnerOf : vx_test::FanInRunner<Runner> {
    TinyRunnerOf(VXVersion version, const WAN::WanVAEConfig& config, const TensorStorageMap& map = {})
        : vx_test::FanInRunner<Runner>(vx_test::made_by, [&](const auto& manager) {
              vx_test::ScopedNetworkOverride override("wan_vae", {config, ""});
              return std::make_unique<Runner>(vx_test::helper_backend(), map, kPrefix, false, version, manager);
          }) {}
};
using TinyRunner = TinyRunnerOf<>;

// Records the most bytes carried once a tile's graph is built.
class RecordingCarried : public WAN::WanVAERunner {
public:
    using WanVAERunner::WanVAERunner;
    size_t most_carried = 0;
    ggml_cgraph* build_temporal_tile_graph(const vx::Tensor<float>& slice, int64_t tile_start,
                                           int64_t decode_frames) override {
        ggml_cgraph* gf = WanVAERunner::build_temporal_tile_graph(slice, tile_start, decode_frames);
        most_carried    = std::max(most_carried, carried_bytes());
        return gf;
    }
};

// A full-size runner without weights: enough for everything decided before a graph is built.
std::unique_ptr<WAN::WanVAERunner> bare_runner(VXVersion version, const TensorStorageMap& map = {}) {
    return std::make_unique<WAN::WanVAERunner>(vx_test::helper_backend(), map, kPrefix, false, version,
                                               std::make_shared<vx_test::TestResidencyManager>());
}

// The catalogue entry that makes the runner choose per-frame 2-D convolutions.
TensorStorageMap conv_2d_catalogue(int64_t latent_channels, int64_t width) {
    const std::string name = kPrefix + ".decoder.conv1.weight";
    TensorStorageMap map;
    map[name] = vx_test::storage(name, GGML_TYPE_F16, {3, 3, latent_channels, width});
    return map;
}

vx::Tensor<float> input(const std::string& name, const vx::TensorShape& shape) {
    return vx::Tensor<float>(shape, vx_test::fixture_values(name, vx::tensor_numel(shape), -1.0, 1.0));
}

float max_abs_diff(const vx::Tensor<float>& a, const vx::Tensor<float>& b) {
    float m = 0.0f;
    for (size_t i = 0; i < a.values().size(); i++) {
        m = std::max(m, std::fabs(a.values()[i] - b.values()[i]));
    }
    return m;
}

} // namespace

TEST(WanVaeRunner, StatefulTiledDecodeEqualsTheWholeDecode) {
    struct Case {
        const char* what;
        VXVersion version;
        bool conv_2d;
        int64_t frames;
        int decode_frames;
        float tolerance;
    };
    // Decoder calls of several frames round their convolution inputs to half
    // precision at other points than frame-by-frame calls do.
    const Case cases[] = {
        {"video, 9 frames", VERSION_WAN2, false, 9, 1, 1e-5f},
        {"video, 5 frames", VERSION_WAN2, false, 5, 1, 1e-5f},
        {"48 channels, 9 frames", VERSION_WAN2_2_TI2V, false, 9, 1, 1e-5f},
        {"48 channels, 9 frames in chunks of 3", VERSION_WAN2_2_TI2V, false, 9, 3, 1e-3f},
        {"image version, 9 frames", VERSION_QWEN_IMAGE, false, 9, 1, 1e-5f},
        {"image version, 5 frames", VERSION_QWEN_IMAGE, false, 5, 1, 1e-5f},
        {"per-frame convolutions, 5 frames", VERSION_WAN2, true, 5, 1, 1e-5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const WAN::WanVAEConfig config = narrow(c.version, c.conv_2d, 4);
        TinyRunner tiny(c.version, config, c.conv_2d ? conv_2d_catalogue(4, 16) : TensorStorageMap{});
        ASSERT_EQ(tiny.runner->conv_2d(), c.conv_2d);
        const vx::Tensor<float> z     = input("wan_runner.z", {2, 2, c.frames, 4, 1});
        const vx::Tensor<float> whole = tiny.runner->_compute(vx_test::kComputeThreads, z, true);
        const int64_t side            = 16 * config.patch_size;
        ASSERT_EQ(whole.shape(), (vx::TensorShape{side, side, 1 + 4 * (c.frames - 1), 3, 1}));

        vx_test::LogCapture log;
        const vx::Tensor<float> tiled = tiny.runner->_compute_temporal_tiled(
            vx_test::kComputeThreads, z, VAETemporalDirection::Decode, VAETemporalTilingConfig{4, 1, c.decode_frames});
        EXPECT_EQ(log.count("Wan VAE temporal tile 2/"), 1u);
        ASSERT_EQ(tiled.shape(), whole.shape());
        EXPECT_LE(max_abs_diff(tiled, whole), c.tolerance);
    }
}

// The default decode in one graph per latent frame equals the decode of the
// whole clip in one graph (carried frames as graph tensors): within rounding
// with carried frames of full precision, within the references' tolerance
// with the half-precision ones kept by default, which take half the bytes.
// Flat and residual stages, and several latent frames a decoder call.
TEST(WanVaeRunner, FrameGraphsDecodeLikeOneGraph) {
    struct Case {
        const char* what;
        VXVersion version;
        int frames;
        int decode_frames; // 0: the default decode
    };
    const Case cases[] = {
        {"flat stages", VERSION_WAN2, 5, 0},
        {"residual stages", VERSION_WAN2_2_TI2V, 5, 0},
        {"residual stages, 3 latent frames a call", VERSION_WAN2_2_TI2V, 7, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TinyRunnerOf<RecordingCarried> tiny(c.version, narrow(c.version, false, 4));
        RecordingCarried& runner  = *tiny.runner;
        const vx::Tensor<float> z = input("wan_runner.graphs", {3, 2, c.frames, 4, 1});
        const vx::Tensor<float> want = WAN::WanVAERunner::restore_trailing_singleton_dims(
            runner.compute([&] { return runner.build_graph(z, true); }, vx_test::kComputeThreads), 5);
        ASSERT_EQ(want.shape()[2], 1 + 4 * (c.frames - 1));
        EXPECT_EQ(runner.carried_type, GGML_TYPE_F16);
        std::map<ggml_type, size_t> carried;
        for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            SCOPED_TRACE(ggml_type_name(type));
            runner.carried_type = type;
            runner.most_carried = 0;
            const vx::Tensor<float> got =
                c.decode_frames == 0
                    ? runner._compute(vx_test::kComputeThreads, z, true)
                    : runner._compute_temporal_tiled(vx_test::kComputeThreads, z, VAETemporalDirection::Decode,
                                                     VAETemporalTilingConfig{c.frames, 0, c.decode_frames});
            ASSERT_EQ(got.shape(), want.shape());
            // Several frames a call round their convolution inputs to half
            // precision at other points than the one-frame calls of one graph.
            const double tolerance = type == GGML_TYPE_F32 && c.decode_frames == 0 ? 1e-5 : 1e-3;
            EXPECT_TRUE(vx_test::near(got.values(), want.values(), tolerance, tolerance));
            if (type == GGML_TYPE_F16) {
                EXPECT_NE(got.values(), want.values()); // the carried frames were rounded
            }
            carried[type] = runner.most_carried;
            EXPECT_EQ(runner.carried_bytes(), 0u);
        }
        EXPECT_GT(carried[GGML_TYPE_F32], 0u);
        EXPECT_EQ(2 * carried[GGML_TYPE_F16], carried[GGML_TYPE_F32]);
    }
}

// A decode's graph holds the work of the chunk it runs and what the next
// chunk needs: the frames carried from chunk to chunk and from tile to tile
// stay in memory of their own, written in place (not graph outputs beside
// the copies they replace, nor graph tensors of the whole clip's graph);
// inside a graph each layer's carried frames are copied as soon as its input
// exists and each chunk's output is joined before the next chunk starts; the
// upsampling convolutions read their input where it lies (no unfolded copy,
// nine times the input); from the spatial part of the last temporal upsample
// on, a chunk's frames go through the decoder one at a time, and
// half-precision carried frames are widened where the join puts them.
// Measured by the largest compute buffer the runner reports, in activations
// of the decoder's top width over four frames at full resolution (without
// the early copies and joins: 7.3 for tiles of four, 19.8 for the whole
// clip; with the whole clip's carried frames in its graph: 12.7; the whole
// clip in one graph: 6.5; in one graph per latent frame with a chunk's four
// frames together: 4.5, tiles of four 5.5, residual stages 9.6; now 1.9, 2.4
// and 3.9, the residual stages' widest top-resolution layer twice the top
// width and the pixels' 12 channels weighing in).
TEST(WanVaeRunner, DecodeGraphsHoldOneChunksWork) {
    const int64_t side         = 12;
    const vx::Tensor<float> z  = input("wan_runner.z", {side, side, 5, 4, 1});
    struct Case {
        const char* what;
        VXVersion version;
        int tile_frames; // 0: the whole clip
        double most_activations;
    };
    const Case cases[] = {
        {"tiles of one latent frame", VERSION_WAN2, 1, 2.5},
        {"tiles of four latent frames", VERSION_WAN2, 4, 3.0},
        {"the whole clip", VERSION_WAN2, 0, 2.5},
        {"residual stages, the whole clip", VERSION_WAN2_2_TI2V, 0, 4.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WAN::WanVAEConfig config = narrow(c.version, false, 4);
        config.decoder_dim       = 16; // the pixels' channels weigh little beside the activations
        const double activation_mb = double(8 * side * 8 * side * 4 * config.decoder_dim * sizeof(float)) / (1 << 20);
        const int64_t pixels       = 8 * side * config.patch_size;
        const vx::Tensor<float> whole =
            TinyRunner(c.version, config).runner->_compute(vx_test::kComputeThreads, z, true);
        ASSERT_EQ(whole.shape(), (vx::TensorShape{pixels, pixels, 17, 3, 1}));
        TinyRunner tiny(c.version, config); // a runner reports its buffers when they change
        vx_test::LogCapture log;
        const vx::Tensor<float> out =
            c.tile_frames == 0 ? tiny.runner->_compute(vx_test::kComputeThreads, z, true)
                               : tiny.runner->_compute_temporal_tiled(vx_test::kComputeThreads, z,
                                                                      VAETemporalDirection::Decode,
                                                                      VAETemporalTilingConfig{c.tile_frames, 0, 1});
        ASSERT_EQ(out.shape(), whole.shape());
        EXPECT_LE(max_abs_diff(out, whole), 1e-5f);
        EXPECT_EQ(tiny.runner->carried_bytes(), 0u);
        const double largest = vx_test::largest_compute_buffer_mb(log, "wan_vae");
        EXPECT_GT(largest, 0.0);
        EXPECT_LT(largest, c.most_activations * activation_mb);
    }
}

// Frames the host cannot hold are refused as a failed allocation (which the
// engine retries smaller), not zeroed into the host's exhaustion; nothing
// stays carried.
TEST(WanVaeRunner, CarriedFramesBeyondTheHostFailAsAnAllocation) {
    TinyRunner tiny(VERSION_WAN2, narrow(VERSION_WAN2, false, 4));
    const vx::Tensor<float> z = input("wan_runner.z", {2, 2, 5, 4, 1});
    for (bool tiles : {false, true}) {
        SCOPED_TRACE(tiles ? "temporal tiles" : "the whole clip");
        vx_test::ScopedAllocatableRam host(1024);
        vx_test::LogCapture log;
        const vx::Tensor<float> out =
            tiles ? tiny.runner->_compute_temporal_tiled(vx_test::kComputeThreads, z, VAETemporalDirection::Decode,
                                                         VAETemporalTilingConfig{4, 0, 1})
                  : tiny.runner->_compute(vx_test::kComputeThreads, z, true);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(tiny.runner->last_compute_status(), GGML_STATUS_ALLOC_FAILED);
        EXPECT_EQ(log.count("the decoder's carried frames need"), 1u);
        EXPECT_EQ(tiny.runner->carried_bytes(), 0u);
    }
    // With the host's memory back, the same runner decodes.
    EXPECT_FALSE(tiny.runner->_compute(vx_test::kComputeThreads, z, true).empty());
}

// The base's decode with temporal tiling switched on reaches the stateful
// tiles, and the carried state is dropped between decodes.
TEST(WanVaeRunner, DecodeWithTemporalTilingGoesThroughTheTiles) {
    TinyRunner tiny(VERSION_WAN2, narrow(VERSION_WAN2, false, 4));
    const vx::Tensor<float> z = input("wan_runner.z", {2, 2, 5, 4, 1});
    vx::TilingConfig whole;
    vx::TilingConfig tiles;
    tiles.temporal_tiling = true;
    const vx::Tensor<float> want = tiny.runner->decode(vx_test::kComputeThreads, z, whole, true, false, false, true);
    for (int round = 0; round < 2; round++) {
        vx_test::LogCapture log;
        const vx::Tensor<float> got = tiny.runner->decode(vx_test::kComputeThreads, z, tiles, true, false, false, true);
        EXPECT_EQ(log.count("Wan VAE temporal tile 2/2: latent frames [3, 5)"), 1u);
        ASSERT_EQ(got.shape(), want.shape());
        EXPECT_LE(max_abs_diff(got, want), 1e-5f);
    }
}

TEST(WanVaeRunner, TemporalTilePlan) {
    using Tiles = std::vector<std::pair<int64_t, int64_t>>;
    struct Case {
        const char* what;
        VXVersion version;
        bool conv_2d;
        int64_t frames;
        int tile_frames;
        int decode_frames;
        Tiles tiles;
        int want_decode_frames;
    };
    const Case cases[] = {
        {"video, 9 frames: last boundary one earlier", VERSION_WAN2, false, 9, 4, 3, {{0, 4}, {4, 7}, {7, 9}}, 1},
        {"video, 5 frames", VERSION_WAN2_2_S2V, false, 5, 4, 1, {{0, 3}, {3, 5}}, 1},
        {"video, 13 frames: four tiles stay", VERSION_WAN2, false, 13, 4, 1, {{0, 4}, {4, 8}, {8, 12}, {12, 13}}, 1},
        {"video, tiles of 2 stay", VERSION_WAN2, false, 5, 2, 1, {{0, 2}, {2, 4}, {4, 5}}, 1},
        {"48 channels take their decode frames", VERSION_WAN2_2_TI2V, false, 9, 4, 3, {{0, 4}, {4, 7}, {7, 9}}, 3},
        {"image version, 5 frames", VERSION_QWEN_IMAGE, false, 5, 4, 3, {{0, 4}, {4, 5}}, 1},
        {"per-frame convolutions", VERSION_WAN2, true, 5, 4, 1, {{0, 4}, {4, 5}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto runner = bare_runner(c.version, c.conv_2d ? conv_2d_catalogue(16, 384) : TensorStorageMap{});
        const WAN::WanTemporalTilePlan plan =
            runner->plan_temporal_tiles(c.frames, VAETemporalTilingConfig{c.tile_frames, 1, c.decode_frames});
        EXPECT_EQ(plan.tiles, c.tiles);
        EXPECT_EQ(plan.decode_frames, c.want_decode_frames);
    }
}

TEST(WanVaeRunner, ImageDecodesThroughTheClipNetwork) {
    TinyRunner tiny(VERSION_WAN2, narrow(VERSION_WAN2, false));
    const vx::Tensor<float> image = input("wan_runner.image", {3, 2, 16, 1});
    const vx::Tensor<float> out   = tiny.runner->_compute(vx_test::kComputeThreads, image, true);
    ASSERT_EQ(out.shape(), (vx::TensorShape{24, 16, 3, 1}));
    const vx::Tensor<float> clip = tiny.runner->_compute(vx_test::kComputeThreads, image.reshape({3, 2, 1, 16, 1}), true);
    EXPECT_EQ(out.values(), clip.values());
    // Asked for temporal tiles, an image decodes whole.
    const vx::Tensor<float> tiled =
        tiny.runner->_compute_temporal_tiled(vx_test::kComputeThreads, image, VAETemporalDirection::Decode, {});
    EXPECT_EQ(tiled.shape(), out.shape());
    EXPECT_EQ(tiled.values(), out.values());
}

TEST(WanVaeRunner, TrailingFramesBeyondWholeChunksAreDropped) {
    TinyRunner tiny(VERSION_WAN2, narrow(VERSION_WAN2, false, 4));
    const vx::Tensor<float> seven = input("wan_runner.pixels", {16, 8, 7, 3, 1});
    const vx::Tensor<float> got   = tiny.runner->_compute(vx_test::kComputeThreads, seven, false);
    ASSERT_EQ(got.shape(), (vx::TensorShape{2, 1, 2, 4, 1}));
    const vx::Tensor<float> five = vx::ops::slice<float>(seven, 2, 0, 5);
    EXPECT_EQ(got.values(), tiny.runner->_compute(vx_test::kComputeThreads, five, false).values());
}

TEST(WanVaeRunner, LatentStatisticsRoundTrip) {
    struct Case {
        const char* what;
        VXVersion version;
        vx::TensorShape shape;
        int64_t channel; // a channel whose statistics are checked
        float mean, std_dev;
    };
    // Values of the published statistics tables.
    const Case cases[] = {
        {"16 channels, clip", VERSION_WAN2, {2, 3, 2, 16, 1}, 5, 0.9653f, 1.7708f},
        {"16 channels, image", VERSION_QWEN_IMAGE, {2, 3, 16, 1}, 15, -0.2921f, 1.916f},
        {"48 channels", VERSION_WAN2_2_TI2V, {2, 2, 1, 48, 1}, 21, -0.2108f, 1.4146f},
        {"48 channels on an image version", VERSION_ANIMA, {2, 2, 48, 1}, 47, -0.0667f, 0.7744f},
        {"64 channels", VERSION_QWEN_IMAGE_2_1, {2, 2, 64, 1}, 52, -5.0179f, 5.5614f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto runner                 = bare_runner(c.version);
        const vx::Tensor<float> x   = input("wan_runner.latent", c.shape);
        const vx::Tensor<float> vae = runner->diffusion_to_vae_latents(x);
        ASSERT_EQ(vae.shape(), x.shape());
        // The first element of the channel: x · std + mean.
        const size_t axis = c.shape.size() == 5 ? 3 : 2;
        int64_t inner     = 1;
        for (size_t d = 0; d < axis; d++) {
            inner *= c.shape[d];
        }
        const size_t at = static_cast<size_t>(c.channel * inner);
        EXPECT_NEAR(vae.values()[at], x.values()[at] * c.std_dev + c.mean, 1e-5f);
        const vx::Tensor<float> back = runner->vae_to_diffusion_latents(vae);
        ASSERT_EQ(back.shape(), x.shape());
        EXPECT_LE(max_abs_diff(back, x), 1e-5f);
    }

    // Version 52: one plain scale, for any channel count.
    auto ming                   = bare_runner(VERSION_MING_IMAGE);
    const vx::Tensor<float> x   = input("wan_runner.latent", {2, 2, 32, 1});
    const vx::Tensor<float> vae = ming->diffusion_to_vae_latents(x);
    ASSERT_EQ(vae.shape(), x.shape());
    for (size_t i = 0; i < x.values().size(); i++) {
        EXPECT_FLOAT_EQ(vae.values()[i] * 8.0064f, x.values()[i]);
    }
    EXPECT_LE(max_abs_diff(ming->vae_to_diffusion_latents(vae), x), 1e-6f);
}

TEST(WanVaeRunner, RefusesInputsItCannotTake) {
    struct Case {
        const char* what;
        VXVersion version;
        std::function<vx::Tensor<float>(WAN::WanVAERunner&)> call;
        const char* message;
    };
    auto zeros = [](const vx::TensorShape& shape) { return vx::Tensor<float>(shape); };
    const Case cases[] = {
        {"32 latent channels to the autoencoder", VERSION_WAN2,
         [&](WAN::WanVAERunner& r) { return r.diffusion_to_vae_latents(zeros({2, 2, 1, 32, 1})); },
         "unexpected latent channel dimension 32 for version 21"},
        {"64 latent channels outside version 28", VERSION_QWEN_IMAGE,
         [&](WAN::WanVAERunner& r) { return r.vae_to_diffusion_latents(zeros({2, 2, 64, 1})); },
         "unexpected latent channel dimension 64 for version 26"},
        {"16 latent channels on version 28", VERSION_QWEN_IMAGE_2_1,
         [&](WAN::WanVAERunner& r) { return r.diffusion_to_vae_latents(zeros({2, 2, 20, 1})); },
         "unexpected latent channel dimension 20 for version 28"},
        {"multi-frame decode on version 28", VERSION_QWEN_IMAGE_2_1,
         [&](WAN::WanVAERunner& r) { return r._compute(1, zeros({2, 2, 2, 64, 1}), true); },
         "takes single frames, got 2 frames"},
        {"multi-frame tiled decode on version 28", VERSION_QWEN_IMAGE_2_1,
         [&](WAN::WanVAERunner& r) {
             return r._compute_temporal_tiled(1, zeros({2, 2, 5, 64, 1}), VAETemporalDirection::Decode, {});
         },
         "takes single frames, got 5 frames"},
        {"multi-frame encode on version 28", VERSION_QWEN_IMAGE_2_1,
         [&](WAN::WanVAERunner& r) { return r._compute(1, zeros({32, 32, 5, 4, 1}), false); },
         "takes single frames, got 5 frames"},
        {"empty clip to decode", VERSION_WAN2,
         [&](WAN::WanVAERunner& r) { return r._compute(1, zeros({2, 2, 0, 16, 1}), true); },
         "at least one frame"},
        {"empty clip to encode", VERSION_WAN2,
         [&](WAN::WanVAERunner& r) { return r._compute(1, zeros({16, 16, 0, 3, 1}), false); },
         "at least one frame"},
        {"two samples", VERSION_WAN2,
         [&](WAN::WanVAERunner& r) { return r._compute(1, zeros({2, 2, 16, 2}), true); }, "one sample"},
        {"wrong latent channels to decode", VERSION_WAN2,
         [&](WAN::WanVAERunner& r) { return r._compute(1, zeros({2, 2, 1, 48, 1}), true); },
         "expected 16 latent channels"},
        {"wrong pixel channels to encode", VERSION_QWEN_IMAGE_LAYERED,
         [&](WAN::WanVAERunner& r) { return r._compute(1, zeros({16, 16, 3, 1}), false); },
         "expected 4 pixel channels"},
        {"width not a multiple of 8", VERSION_WAN2,
         [&](WAN::WanVAERunner& r) { return r._compute(1, zeros({20, 16, 1, 3, 1}), false); },
         "multiples of 8"},
        {"height not a multiple of 16 (patched)", VERSION_WAN2_2_TI2V,
         [&](WAN::WanVAERunner& r) { return r._compute(1, zeros({32, 24, 3, 1}), false); }, "multiples of 16"},
        {"height not a multiple of 16 (five stages)", VERSION_QWEN_IMAGE_2_1,
         [&](WAN::WanVAERunner& r) { return r._compute(1, zeros({16, 8, 4, 1}), false); }, "multiples of 16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto runner = bare_runner(c.version);
        vx_test::LogCapture log;
        EXPECT_TRUE(c.call(*runner).empty());
        EXPECT_EQ(log.count(c.message), 1u);
    }
}

namespace {

const std::vector<float>& vae_runner_wan_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/wan_vae/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// The stored (diffusers) name of a parameter below the prefix: the 16-channel
// layout lists its blocks flat, the 64-channel one by stage (`nested`).
std::string diffusers_name(std::string n, bool nested) {
    auto replace = [&](const std::string& from, const std::string& to) {
        const size_t at = n.find(from);
        if (at != std::string::npos) {
            n.replace(at, from.size(), to);
        }
    };
    auto prefix = [&](const std::string& from, const std::string& to) {
        if (n.rfind(from, 0) == 0) {
            n = to + n.substr(from.size());
        }
    };
    replace(".residual.0.", ".norm1.");
    replace(".residual.2.", ".conv1.");
    replace(".residual.3.", ".norm2.");
    replace(".residual.6.", ".conv2.");
    replace(".shortcut.", ".conv_shortcut.");
    prefix("conv1.", "quant_conv.");
    prefix("conv2.", "post_quant_conv.");
    for (const std::string side : {"encoder.", "decoder."}) {
        prefix(side + "conv1.", side + "conv_in.");
        prefix(side + "head.0.", side + "norm_out.");
        prefix(side + "head.2.", side + "conv_out.");
        prefix(side + "middle.0.", side + "mid_block.resnets.0.");
        prefix(side + "middle.1.", side + "mid_block.attentions.0.");
        prefix(side + "middle.2.", side + "mid_block.resnets.1.");
    }
    for (int v = 0; nested && v < 5; v++) {
        const std::string stage = std::to_string(v) + ".";
        for (int i = 0; i < 4; i++) {
            const std::string block = std::to_string(i) + ".";
            prefix("decoder.upsamples." + stage + "upsamples." + block,
                   "decoder.up_blocks." + stage + (i == 3 ? "upsampler." : "resnets." + block));
            prefix("encoder.downsamples." + stage + "downsamples." + block,
                   "encoder.down_blocks." + stage + (i == 2 ? "downsampler." : "resnets." + block));
        }
    }
    for (int i = 0; !nested && i < 15; i++) {
        const std::string up = "upsamples." + std::to_string(i) + ".";
        prefix("decoder." + up, "decoder.up_blocks." + std::to_string(i / 4) +
                                    (i % 4 == 3 ? ".upsamplers.0." : ".resnets." + std::to_string(i % 4) + "."));
        prefix("encoder.downsamples." + std::to_string(i) + ".", "encoder.down_blocks." + std::to_string(i) + ".");
    }
    return n;
}

} // namespace

// The autoencoder the engine builds for kind 3, at base width 4 through the
// network override: pixels in [0, 1] to diffusion latents and back, against
// the torch re-implementation of tests/fixtures/wan_vae/generate.py.
TEST(WanVaeFirstStage, EncodesAndDecodesLikeTheTorchReference) {
    struct Case {
        VXVersion version;
        vx::TensorShape pixels;  // [W, H, T, 3, 1]
        vx::TensorShape latents; // [w, h, L, z, 1]
        vx::TensorShape decoded;
    };
    const Case cases[] = {
        {VERSION_WAN2, {16, 16, 5, 3, 1}, {2, 2, 2, 16, 1}, {16, 16, 5, 3, 1}},
        {VERSION_WAN2_2_TI2V, {32, 32, 1, 3, 1}, {2, 2, 1, 48, 1}, {32, 32, 1, 3, 1}},
    };
    for (const Case& c : cases) {
        const std::string tag = "pipe" + std::to_string(static_cast<int>(c.version));
        SCOPED_TRACE(tag);
        vx_test::ScopedNetworkOverride override("wan_vae", {narrow(c.version, false), ""});
        auto manager = std::make_shared<vx_test::TestResidencyManager>();
        manager->segmented = false;
        vx_test::BuilderContext builder(c.version);
        builder.context.manager = manager;
        vx::model_builders::VAERunners built;
        ASSERT_TRUE(vx::model_builders::build_vae_runners(builder.context, {}, built));
        auto* vae = dynamic_cast<WAN::WanVAERunner*>(built.vae.get());
        ASSERT_NE(vae, nullptr);
        std::map<std::string, ggml_tensor*> tensors;
        vae->get_param_tensors(tensors);
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(vae->params_ctx, vae->runtime_backend);
        for (const auto& [name, t] : tensors) {
            vx_test::set_values(t, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
            manager->register_param(t, vae->runtime_backend, true);
        }

        const vx::Tensor<float> pixels(c.pixels, vx_test::fixture_values(tag + ".pixels", vx::tensor_numel(c.pixels),
                                                                          0.0, 1.0));
        const vx::Tensor<float> raw = vae->encode(vx_test::kComputeThreads, pixels, {}, false, false);
        const vx::Tensor<float> latents = vae->vae_to_diffusion_latents(vae->vae_output_to_latents(raw, nullptr));
        EXPECT_EQ(latents.shape(), c.latents);
        EXPECT_TRUE(vx_test::near(latents.values(), vae_runner_wan_ref(tag + ".encode"), 1e-3, 1e-3));

        const vx::Tensor<float> z(c.latents,
                                  vx_test::fixture_values(tag + ".latents", vx::tensor_numel(c.latents), -1.0, 1.0));
        const vx::Tensor<float> decoded =
            vae->decode(vx_test::kComputeThreads, vae->diffusion_to_vae_latents(z), {}, true, false, false, true);
        EXPECT_EQ(decoded.shape(), c.decoded);
        EXPECT_TRUE(vx_test::near(decoded.values(), vae_runner_wan_ref(tag + ".decode"), 1e-3, 1e-3));
        built.vae.reset();
        ggml_backend_buffer_free(buffer);
    }
}

// Weights stored under diffusers names (the 64-channel layout's nested by
// stage) load through the name conversion and decode exactly like the same
// values set directly.
TEST(WanVaeFirstStage, DiffusersNamesDecodeIdentically) {
    struct Case {
        VXVersion version;
        bool nested;
        vx::TensorShape latents;
    };
    const Case cases[] = {
        {VERSION_WAN2, false, {2, 2, 2, 16, 1}},
        {VERSION_QWEN_IMAGE_2_1, true, {2, 2, 1, 64, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.version));
        const WAN::WanVAEConfig config = narrow(c.version, false);
        TinyRunner direct(c.version, config);
        const vx::Tensor<float> z    = input("wan_runner.z", c.latents);
        const vx::Tensor<float> want = direct.runner->_compute(vx_test::kComputeThreads, z, true);
        ASSERT_FALSE(want.empty());

        std::map<std::string, ggml_tensor*> tensors;
        direct.runner->get_param_tensors(tensors);
        std::vector<loading_test::StoredTensor> stored;
        for (const auto& [name, t] : tensors) {
            std::vector<int64_t> shape(t->ne, t->ne + ggml_n_dims(t));
            std::reverse(shape.begin(), shape.end());
            const std::string internal = name.substr(kPrefix.size() + 1);
            stored.push_back({diffusers_name(internal, c.nested), "F32", shape,
                              loading_test::raw(vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)))});
        }
        const std::string path =
            loading_test::write_safetensors(vx_test::temp_dir() + "/wan_vae.safetensors", stored);

        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file_and_convert_name(path, "vae.", c.version));
        vx_test::ScopedNetworkOverride override("wan_vae", {config, ""});
        auto manager       = std::make_shared<vx_test::TestResidencyManager>();
        manager->segmented = false;
        WAN::WanVAERunner loaded(vx_test::helper_backend(), loader.tensor_storage_map, kPrefix, false, c.version,
                                 manager);
        EXPECT_FALSE(loaded.conv_2d());
        std::map<std::string, ggml_tensor*> loaded_tensors;
        loaded.get_param_tensors(loaded_tensors);
        ASSERT_EQ(loaded_tensors.size(), tensors.size());
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(loaded.params_ctx, vx_test::helper_backend());
        for (const auto& [name, t] : loaded_tensors) {
            manager->register_param(t, vx_test::helper_backend(), true);
        }
        EXPECT_TRUE(loader.load_tensors(loaded_tensors));
        EXPECT_EQ(loaded._compute(vx_test::kComputeThreads, z, true).values(), want.values());
        ggml_backend_buffer_free(buffer);
    }
}

// The full-size 16-channel decoder with random half-precision weights, read
// from a file in a temporary folder: a 64x64 latent decodes to a 512x512
// image of finite values. Labelled slow (tests/CMakeLists.txt).
TEST(WanVaeFullSize, DecodesA64x64LatentTo512x512) {
    const std::filesystem::path dir = vx_test::temp_dir();
    const std::string path          = (dir / "wan_vae_decoder.safetensors").string();
    {
        // The decoder's names and extents, from a runner without weights.
        auto shapes = std::make_unique<WAN::WanVAERunner>(vx_test::helper_backend(), TensorStorageMap{}, kPrefix,
                                                          true, VERSION_WAN2, nullptr);
        std::map<std::string, ggml_tensor*> tensors;
        shapes->get_param_tensors(tensors);
        std::mt19937 random(21);
        std::vector<loading_test::StoredTensor> stored;
        for (const auto& [name, t] : tensors) {
            const int64_t count = ggml_nelements(t);
            // Convolution weights [kw, kh, in, out] or [kw, kh, kt, in·out]: about
            // unit output variance; gains near 1, small biases.
            float a = 0.1f;
            if (ggml_n_dims(t) >= 2) {
                const double taps = double(t->ne[0] * t->ne[1] * t->ne[2]);
                const double in   = ggml_n_dims(t) == 4 && name.find("to_qkv") == std::string::npos &&
                                          name.find("proj.") == std::string::npos && name.find("resample.1") == std::string::npos
                                      ? std::sqrt(double(t->ne[3]))
                                      : 1.0;
                a = float(std::sqrt(3.0 / (taps * in)));
            }
            std::uniform_real_distribution<float> u(-a, a);
            std::vector<float> v(static_cast<size_t>(count));
            const bool gain = name.size() > 6 && name.compare(name.size() - 6, 6, ".gamma") == 0;
            for (float& x : v) {
                x = gain ? 1.0f + u(random) : u(random);
            }
            std::vector<int64_t> shape(t->ne, t->ne + ggml_n_dims(t));
            std::reverse(shape.begin(), shape.end());
            if (t->type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> h(v.size());
                ggml_fp32_to_fp16_row(v.data(), h.data(), count);
                stored.push_back({name.substr(kPrefix.size() + 1), "F16", shape, loading_test::raw(h)});
            } else {
                stored.push_back({name.substr(kPrefix.size() + 1), "F32", shape, loading_test::raw(v)});
            }
        }
        loading_test::write_safetensors(path, stored);
    }

    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file_and_convert_name(path, "vae.", VERSION_WAN2));
    auto manager       = std::make_shared<vx_test::TestResidencyManager>();
    manager->segmented = false;
    WAN::WanVAERunner vae(vx_test::helper_backend(), loader.tensor_storage_map, kPrefix, true, VERSION_WAN2, manager);
    std::map<std::string, ggml_tensor*> tensors;
    vae.get_param_tensors(tensors);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(vae.params_ctx, vx_test::helper_backend());
    for (const auto& [name, t] : tensors) {
        manager->register_param(t, vx_test::helper_backend(), true);
    }
    ASSERT_TRUE(loader.load_tensors(tensors));
    std::filesystem::remove_all(dir);

    const vx::Tensor<float> z   = input("wan_runner.full_size", {64, 64, 16, 1});
    const vx::Tensor<float> out = vae._compute(vx_test::kComputeThreads, z, true);
    ASSERT_EQ(out.shape(), (vx::TensorShape{512, 512, 3, 1}));
    float lo = out.values()[0], hi = lo;
    for (float v : out.values()) {
        ASSERT_TRUE(std::isfinite(v));
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    EXPECT_LT(lo, hi);
    vae.runner_end();
    ggml_backend_buffer_free(buffer);
}
