// The LTX video autoencoder runner: checkpoint markers, encoding and decoding
// against the torch reference of tests/fixtures/ltx_vae/generate.py, the
// frame trim of encoder inputs, the latent statistics, the inputs it refuses,
// and decoding in temporal tiles that carry each convolution's left context.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "core/tensor/tensor_ops.h"
#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/vae/ltxav/ltxav_video_vae_runner.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"
#include "support/test_residency_manager.h"

namespace {

using Entries = std::vector<std::pair<std::string, int64_t>>; // bias name under the prefix, length

const std::string kVideoVaeRunnerPrefix = "first_stage_model";
constexpr int     kThreads = vx_test::kComputeThreads;

const std::vector<float>& video_vae_runner_ltx_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/ltx_vae/refs.bin");
    return vx_test::reference_array(arrays, name);
}

TensorStorageMap video_vae_runner_catalogue_of(const Entries& entries) {
    TensorStorageMap cat;
    for (const auto& [name, length] : entries) {
        const std::string full = kVideoVaeRunnerPrefix + "." + name;
        cat[full]              = vx_test::storage(full, GGML_TYPE_F32, {length});
    }
    return cat;
}

Entries video_vae_runner_res_stage(const std::string& stage, int n, int64_t c) {
    Entries out;
    for (int j = 0; j < n; ++j) {
        out.push_back({stage + ".res_blocks." + std::to_string(j) + ".conv1.conv.bias", c});
    }
    return out;
}

Entries video_vae_runner_join(std::vector<Entries> parts) {
    Entries out;
    for (auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The generating script's layouts.
Entries video_vae_runner_tiny_encoder() {
    return video_vae_runner_join({{{"encoder.conv_in.conv.bias", 32}},
                 video_vae_runner_res_stage("encoder.down_blocks.0", 1, 32),
                 {{"encoder.down_blocks.1.conv.conv.bias", 16}},
                 {{"encoder.down_blocks.2.conv.conv.bias", 32}},
                 video_vae_runner_res_stage("encoder.down_blocks.3", 1, 64),
                 {{"encoder.down_blocks.4.conv.conv.bias", 8}},
                 video_vae_runner_res_stage("encoder.down_blocks.5", 2, 64),
                 {{"encoder.conv_out.conv.bias", 129}}});
}

Entries video_vae_runner_tiny_decoder() {
    return video_vae_runner_join({{{"decoder.conv_in.conv.bias", 32}},
                 video_vae_runner_res_stage("decoder.up_blocks.0", 1, 32),
                 {{"decoder.up_blocks.1.conv.conv.bias", 128}},
                 video_vae_runner_res_stage("decoder.up_blocks.2", 1, 16),
                 {{"decoder.up_blocks.3.conv.conv.bias", 32}},
                 video_vae_runner_res_stage("decoder.up_blocks.4", 1, 16),
                 {{"decoder.up_blocks.5.conv.conv.bias", 32}},
                 {{"decoder.conv_out.conv.bias", 48}}});
}

Entries video_vae_runner_tiny_timestep_decoder() {
    return video_vae_runner_join({{{"decoder.conv_in.conv.bias", 128}},
                 {{"decoder.up_blocks.0.conv.conv.bias", 512}},
                 video_vae_runner_res_stage("decoder.up_blocks.1", 1, 128),
                 {{"decoder.conv_out.conv.bias", 48}},
                 {{"decoder.timestep_scale_multiplier", 1}}});
}

// Three stages that double time, as the standard decoder has: L latent
// frames decode to 8L - 7 frames.
Entries streaming_decoder() {
    return video_vae_runner_join({{{"decoder.conv_in.conv.bias", 16}},
                 video_vae_runner_res_stage("decoder.up_blocks.0", 1, 16),
                 {{"decoder.up_blocks.1.conv.conv.bias", 32}}, // time x2
                 video_vae_runner_res_stage("decoder.up_blocks.2", 1, 16),
                 {{"decoder.up_blocks.3.conv.conv.bias", 32}}, // time x2
                 video_vae_runner_res_stage("decoder.up_blocks.4", 1, 16),
                 {{"decoder.up_blocks.5.conv.conv.bias", 64}}, // time and space x2, width 8
                 {{"decoder.conv_out.conv.bias", 48}}});
}

// Wider on top than its output (64 channels over the pixels' 48), with two
// stages that double time and space and two layers on top.
Entries wide_top_decoder() {
    return video_vae_runner_join({{{"decoder.conv_in.conv.bias", 64}},
                                  video_vae_runner_res_stage("decoder.up_blocks.0", 1, 64),
                                  {{"decoder.up_blocks.1.conv.conv.bias", 512}},
                                  video_vae_runner_res_stage("decoder.up_blocks.2", 1, 64),
                                  {{"decoder.up_blocks.3.conv.conv.bias", 512}},
                                  video_vae_runner_res_stage("decoder.up_blocks.4", 2, 64),
                                  {{"decoder.conv_out.conv.bias", 48}}});
}

// A 3 x 3 x 3 convolution kernel [kw, kh, kt, in·out] of the decoder.
bool is_decoder_kernel(const std::string& name, const ggml_tensor* t) {
    return name.rfind(kVideoVaeRunnerPrefix + ".decoder.", 0) == 0 && ggml_n_dims(t) == 4 && t->ne[0] == 3 && t->ne[2] == 3;
}

// A runner whose weights follow the fixture's fan-in rule (standard deviations
// in [0.5, 1.5]), resident in one buffer. With `no_look_ahead` every decoder
// convolution's kernel tap on the following frame is zero.
struct TinyRunner {
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    std::unique_ptr<LTXAVVAE::LTXVideoVAERunner>     runner;
    std::map<std::string, std::vector<float>>      values;
    ggml_backend_buffer_t                          buffer = nullptr;

    template <typename Runner = LTXAVVAE::LTXVideoVAERunner>
    static TinyRunner make(const Entries& entries, bool decode_only = false, bool no_look_ahead = false) {
        TinyRunner t;
        t.init(std::make_unique<Runner>(vx_test::helper_backend(), video_vae_runner_catalogue_of(entries), kVideoVaeRunnerPrefix, decode_only,
                                        VERSION_LTXAV, t.manager),
               no_look_ahead);
        return t;
    }
    void init(std::unique_ptr<LTXAVVAE::LTXVideoVAERunner> r, bool no_look_ahead) {
        runner             = std::move(r);
        manager->segmented = false;
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors);
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, vx_test::helper_backend());
        for (const auto& [name, t] : tensors) {
            std::vector<float> v = name.find("std-of-means") != std::string::npos
                                       ? vx_test::fixture_values(name, ggml_nelements(t), 0.5, 1.5)
                                       : vx_test::fan_in_values(name, t->ne, ggml_n_dims(t));
            if (no_look_ahead && is_decoder_kernel(name, t)) {
                for (size_t i = 0; i < v.size(); ++i) {
                    if ((i / 9) % 3 == 2) { // time tap 2
                        v[i] = 0.0f;
                    }
                }
            }
            vx_test::set_values(t, v);
            manager->register_param(t, vx_test::helper_backend(), true);
            values[name] = std::move(v);
        }
    }
    TinyRunner() = default;
    TinyRunner(TinyRunner&& o) noexcept
        : manager(std::move(o.manager)), runner(std::move(o.runner)), values(std::move(o.values)), buffer(o.buffer) {
        o.buffer = nullptr;
    }
    ~TinyRunner() {
        runner.reset();
        if (buffer != nullptr) {
            ggml_backend_buffer_free(buffer);
        }
    }
};

vx::Tensor<float> input(const std::string& name, const vx::TensorShape& shape, double lo = -1.0, double hi = 1.0,
                        double step = 0.0) {
    return vx::Tensor<float>(shape, vx_test::fixture_values(name, vx::tensor_numel(shape), lo, hi, step));
}

float max_abs_diff(const vx::Tensor<float>& a, const vx::Tensor<float>& b) {
    float m = 0.0f;
    for (size_t i = 0; i < a.values().size(); i++) {
        m = std::max(m, std::fabs(a.values()[i] - b.values()[i]));
    }
    return m;
}

} // namespace

TEST(LtxVideoVaeRunner, MarkersGiveTheVersionAndTimestepConditioning) {
    const std::string version_marker  = "encoder.down_blocks.1.conv.conv.bias";
    const std::string timestep_marker = "decoder.timestep_scale_multiplier";
    const struct {
        const char* what;
        std::vector<std::string> names; // full names
        int version;
        bool timestep;
    } cases[] = {
        {"neither", {}, 1, false},
        {"version marker", {kVideoVaeRunnerPrefix + "." + version_marker}, 2, false},
        {"version marker under another prefix", {"vae." + version_marker}, 1, false},
        {"stage 1 a residual stage", {kVideoVaeRunnerPrefix + ".encoder.down_blocks.1.res_blocks.0.conv1.conv.bias"}, 1, false},
        {"timestep marker", {kVideoVaeRunnerPrefix + "." + timestep_marker}, 1, true},
        {"both", {kVideoVaeRunnerPrefix + "." + version_marker, kVideoVaeRunnerPrefix + "." + timestep_marker}, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap cat;
        for (const std::string& name : c.names) {
            cat[name] = vx_test::storage(name, GGML_TYPE_F32, {1});
        }
        EXPECT_EQ(LTXAVVAE::detect_ltx_vae_version(cat, kVideoVaeRunnerPrefix), c.version);
        EXPECT_EQ(LTXAVVAE::detect_ltx_vae_timestep_conditioning(cat, kVideoVaeRunnerPrefix), c.timestep);
    }

    LTXAVVAE::LTXVideoVAERunner runner(vx_test::helper_backend(), video_vae_runner_catalogue_of(video_vae_runner_join({video_vae_runner_tiny_encoder(),
                                                                                   video_vae_runner_tiny_timestep_decoder()})),
                                     kVideoVaeRunnerPrefix, false, VERSION_LTXAV, nullptr);
    EXPECT_EQ(runner.get_desc(), "ltx_video_vae");
    EXPECT_EQ(runner.ltx_version, 2);
    EXPECT_TRUE(runner.timestep_conditioning);
    EXPECT_EQ(runner.decode_timestep.values(), std::vector<float>{0.05f});
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params);
    EXPECT_EQ(params.count(kVideoVaeRunnerPrefix + ".decoder.last_scale_shift_table"), 1u);
    EXPECT_EQ(params.count(kVideoVaeRunnerPrefix + ".per_channel_statistics.mean-of-means"), 1u);
}

// Tolerances 1e-3 plus 1e-3 of the peak: the runner's convolutions round
// their inputs to half precision at other points than the reference does.
TEST(LtxVideoVaeRunner, EncodesAndDecodesLikeTheTorchReference) {
    TinyRunner tiny = TinyRunner::make(video_vae_runner_join({video_vae_runner_tiny_encoder(), video_vae_runner_tiny_decoder()}));
    auto& runner    = *tiny.runner;

    // Nine frames: a 5-D latent of the normalised means.
    const vx::Tensor<float> frames = input("ltx.frames", {32, 16, 9, 3, 1}, -1.0, 1.0, 1.0 / 1024);
    const vx::Tensor<float> latent = runner._compute(kThreads, frames, false);
    ASSERT_EQ(latent.shape(), (vx::TensorShape{2, 1, 3, 128, 1}));
    EXPECT_TRUE(vx_test::near(latent.values(), video_vae_runner_ltx_ref("encode.latent"), 1e-3, 1e-3));
    EXPECT_EQ(runner.get_encoder_output_channels(16), latent.shape()[3]);
    EXPECT_EQ(runner.vae_output_to_latents(latent, nullptr).values(), latent.values());

    // An image is one frame.
    const vx::Tensor<float> image = vx::ops::slice<float>(frames, 2, 0, 1).reshape({32, 16, 3, 1});
    const vx::Tensor<float> still = runner._compute(kThreads, image, false);
    ASSERT_EQ(still.shape(), (vx::TensorShape{2, 1, 1, 128, 1}));

    const vx::Tensor<float> z       = input("ltx.latent", {2, 2, 2, 128, 1});
    const vx::Tensor<float> decoded = runner._compute(kThreads, z, true);
    ASSERT_EQ(decoded.shape(), (vx::TensorShape{32, 32, 5, 3, 1}));
    EXPECT_TRUE(vx_test::near(decoded.values(), video_vae_runner_ltx_ref("decode.frames"), 1e-3, 1e-3));

    // The timestep-conditioned decoder at 0.05.
    TinyRunner timed = TinyRunner::make(video_vae_runner_tiny_timestep_decoder(), true);
    const vx::Tensor<float> timed_frames = timed.runner->_compute(kThreads, z, true);
    ASSERT_EQ(timed_frames.shape(), (vx::TensorShape{16, 16, 2, 3, 1}));
    const auto& want = video_vae_runner_ltx_ref("decode_t.frames");
    EXPECT_TRUE(vx_test::near(timed_frames.values(), want, 1e-3, 1e-3));
}

TEST(LtxVideoVaeRunner, EncodingKeepsTheLargestEightKPlusOneFrames) {
    const struct {
        int64_t frames, kept;
    } table[] = {{1, 1}, {2, 1}, {5, 1}, {8, 1}, {9, 9}, {16, 9}, {17, 17}, {20, 17}, {24, 17}, {25, 25}};
    for (const auto& c : table) {
        EXPECT_EQ(LTXAVVAE::trimmed_encode_frames(c.frames), c.kept) << c.frames;
    }

    TinyRunner tiny = TinyRunner::make(video_vae_runner_tiny_encoder(), false);
    const vx::Tensor<float> twenty = input("ltx_runner.frames", {16, 16, 20, 3, 1});
    const vx::Tensor<float> got    = tiny.runner->_compute(kThreads, twenty, false);
    // 17 frames through two time-halving stages: 17 -> 9 -> 5 latent frames.
    ASSERT_EQ(got.shape(), (vx::TensorShape{1, 1, 5, 128, 1}));
    const vx::Tensor<float> first17 = vx::ops::slice<float>(twenty, 2, 0, 17);
    EXPECT_EQ(got.values(), tiny.runner->_compute(kThreads, first17, false).values());
    const vx::Tensor<float> eight = vx::ops::slice<float>(twenty, 2, 0, 8);
    const vx::Tensor<float> first = vx::ops::slice<float>(twenty, 2, 0, 1);
    EXPECT_EQ(tiny.runner->_compute(kThreads, eight, false).values(),
              tiny.runner->_compute(kThreads, first, false).values());
}

TEST(LtxVideoVaeRunner, RefusesInputsItCannotTake) {
    TinyRunner tiny    = TinyRunner::make(video_vae_runner_join({video_vae_runner_tiny_encoder(), video_vae_runner_tiny_decoder()}));
    TinyRunner no_enc  = TinyRunner::make(video_vae_runner_tiny_decoder(), true);
    const struct {
        const char* what;
        LTXAVVAE::LTXVideoVAERunner* runner;
        vx::TensorShape shape;
        bool decode;
        std::string log;
    } cases[] = {
        {"encode without an encoder", no_enc.runner.get(), {16, 16, 1, 3, 1}, false,
         "LTX video VAE encode requires encoder weights"},
        {"3-D frames", tiny.runner.get(), {16, 16, 3}, false,
         "LTX video VAE encoder expects 4D image or 5D video input, got dim=3"},
        {"6-D frames", tiny.runner.get(), {16, 16, 1, 3, 1, 1}, false,
         "LTX video VAE encoder expects 4D image or 5D video input, got dim=6"},
        {"four colour channels", tiny.runner.get(), {16, 16, 1, 4, 1}, false, "multiples of 16, got [16, 16, 1, 4, 1]"},
        {"width not a multiple of 16", tiny.runner.get(), {24, 16, 1, 3, 1}, false, "multiples of 16"},
        {"two clips", tiny.runner.get(), {16, 16, 1, 3, 2}, false, "multiples of 16"},
        {"64 latent channels", tiny.runner.get(), {2, 2, 2, 64, 1}, true, "expects one latent [w, h, t, 128(, 1)]"},
        {"3-D latent", tiny.runner.get(), {2, 2, 128}, true, "expects one latent"},
        {"two latents", tiny.runner.get(), {2, 2, 2, 128, 2}, true, "expects one latent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        EXPECT_TRUE(c.runner->_compute(kThreads, input("ltx_runner.bad", c.shape), c.decode).empty());
        EXPECT_EQ(log.count(c.log), 1u);
    }
    vx_test::LogCapture log;
    EXPECT_TRUE(tiny.runner->apply_latent_statistics(kThreads, input("ltx_runner.bad", {2, 2, 2, 64, 1}), true).empty());
    EXPECT_EQ(log.count("latent statistics expect latents"), 1u);
    EXPECT_TRUE(tiny.runner->_compute_temporal_tiled(kThreads, input("ltx_runner.bad", {2, 2, 2, 128, 1}),
                                                     VAETemporalDirection::Encode, {})
                    .empty());
    EXPECT_FALSE(tiny.runner->supports_temporal_tiling(VAETemporalDirection::Encode));
    EXPECT_TRUE(tiny.runner->supports_temporal_tiling(VAETemporalDirection::Decode));
}

TEST(LtxVideoVaeRunner, LatentStatisticsAndConversions) {
    TinyRunner tiny  = TinyRunner::make(video_vae_runner_tiny_decoder(), true);
    auto& runner     = *tiny.runner;
    const auto& mean = tiny.values.at(kVideoVaeRunnerPrefix + ".per_channel_statistics.mean-of-means");
    const auto& sd   = tiny.values.at(kVideoVaeRunnerPrefix + ".per_channel_statistics.std-of-means");
    for (const vx::TensorShape& shape : {vx::TensorShape{3, 2, 2, 128, 1}, vx::TensorShape{3, 2, 2, 128, 2},
                                         vx::TensorShape{3, 2, 2, 128}}) {
        SCOPED_TRACE(vx::tensor_shape_to_string(shape));
        const vx::Tensor<float> x    = input("ltx_runner.raw", shape, -3.0, 3.0);
        const vx::Tensor<float> norm = runner.apply_latent_statistics(kThreads, x, true);
        ASSERT_EQ(norm.shape(), shape);
        const int64_t plane = 3 * 2 * 2;
        for (int64_t i = 0; i < x.numel(); i += 37) {
            const int64_t c = (i / plane) % 128;
            EXPECT_NEAR(norm.values()[i], (x.values()[i] - mean[c]) / sd[c], 1e-5f) << i;
        }
        const vx::Tensor<float> back = runner.apply_latent_statistics(kThreads, norm, false);
        ASSERT_EQ(back.shape(), shape);
        EXPECT_LE(max_abs_diff(back, x), 1e-5f);
    }

    // Means and log-variance: the means; the diffusion side works on the latents as they are.
    const vx::Tensor<float> moments = input("ltx_runner.moments", {2, 2, 3, 256});
    const vx::Tensor<float> means   = runner.vae_output_to_latents(moments, nullptr);
    ASSERT_EQ(means.shape(), (vx::TensorShape{2, 2, 3, 128}));
    EXPECT_EQ(means.values(), std::vector<float>(moments.values().begin(), moments.values().begin() + 2 * 2 * 3 * 128));
    EXPECT_EQ(runner.diffusion_to_vae_latents(moments).values(), moments.values());
    EXPECT_EQ(runner.vae_to_diffusion_latents(moments).values(), moments.values());
}

namespace {

// Fails the graph of every tile after the first.
class FailingLaterTiles : public LTXAVVAE::LTXVideoVAERunner {
public:
    using LTXVideoVAERunner::LTXVideoVAERunner;
    int tiles = 0;
    ggml_cgraph* build_temporal_tile_graph(const vx::Tensor<float>& slice, int start, int overlap) override {
        ++tiles;
        return start == 0 ? LTXVideoVAERunner::build_temporal_tile_graph(slice, start, overlap) : nullptr;
    }
};

bool carries_features(const LTXAVVAE::LTXVideoVAERunner& runner) { return runner.carried_bytes() != 0; }

// Records the bytes carried when each tile's graph is built.
class RecordingTiles : public LTXAVVAE::LTXVideoVAERunner {
public:
    using LTXVideoVAERunner::LTXVideoVAERunner;
    std::vector<size_t> carried;
    ggml_cgraph* build_temporal_tile_graph(const vx::Tensor<float>& slice, int start, int overlap) override {
        ggml_cgraph* gf = LTXVideoVAERunner::build_temporal_tile_graph(slice, start, overlap);
        carried.push_back(carried_bytes());
        return gf;
    }
};

} // namespace

// A decoder that does not look ahead in time sees, in every tile, exactly the
// frames the whole decode sees, so the tiles join into the whole decode.
TEST(LtxVideoVaeStreaming, TilesJoinIntoTheWholeDecode) {
    TinyRunner tiny = TinyRunner::make(streaming_decoder(), true, true);
    auto& runner    = *tiny.runner;
    VAETemporalTilingConfig config;
    config.tile_frames = 4;
    config.overlap     = 1;
    const struct {
        int64_t latent_frames, frames;
        std::vector<std::string> tiles;
    } cases[] = {
        {10, 73,
         {"LTX VAE temporal tile 1/3: latent frames [0, 4), overlap=1",
          "LTX VAE temporal tile 2/3: latent frames [3, 7), overlap=1",
          "LTX VAE temporal tile 3/3: latent frames [6, 10), overlap=0"}},
        {3, 17, {"LTX VAE temporal tile 1/1: latent frames [0, 3), overlap=0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.latent_frames);
        const vx::Tensor<float> z     = input("ltx_runner.z", {2, 2, c.latent_frames, 128, 1});
        const vx::Tensor<float> whole = runner._compute(kThreads, z, true);
        ASSERT_EQ(whole.shape(), (vx::TensorShape{16, 16, c.frames, 3, 1}));
        vx_test::LogCapture log;
        const vx::Tensor<float> tiled = runner._compute_temporal_tiled(kThreads, z, VAETemporalDirection::Decode, config);
        for (const std::string& line : c.tiles) {
            EXPECT_EQ(log.count(line), 1u) << line;
        }
        ASSERT_EQ(tiled.shape(), whole.shape());
        EXPECT_LE(max_abs_diff(tiled, whole), 1e-4f);
        EXPECT_FALSE(carries_features(runner));
    }

    // Through the autoencoder's decode with temporal tiling asked for.
    const vx::Tensor<float> z = input("ltx_runner.z", {2, 2, 6, 128, 1});
    vx::TilingConfig whole_cfg;
    vx::TilingConfig tiles_cfg;
    tiles_cfg.temporal_tiling = true;
    const vx::Tensor<float> want = runner.decode(kThreads, z, whole_cfg, true, false, false, true);
    vx_test::LogCapture log;
    const vx::Tensor<float> got = runner.decode(kThreads, z, tiles_cfg, true, false, false, true);
    EXPECT_EQ(log.count("LTX VAE temporal tile 2/2: latent frames [3, 6), overlap=0"), 1u);
    ASSERT_EQ(got.shape(), want.shape());
    EXPECT_LE(max_abs_diff(got, want), 1e-4f);
}

// A decoder that looks ahead: the frames before each seam differ from the
// whole decode (the tile's last frame stands in for the next one), as the
// reference's tiles do.
TEST(LtxVideoVaeStreaming, TilesOfADecoderThatLooksAheadMatchTorch) {
    TinyRunner tiny = TinyRunner::make(streaming_decoder(), true);
    VAETemporalTilingConfig config;
    config.tile_frames = 4;
    config.overlap     = 1;
    const vx::Tensor<float> z   = input("ltx.stream_latent", {1, 1, 10, 128, 1});
    const vx::Tensor<float> got = tiny.runner->decode_temporal_tiled_streaming(kThreads, z, 5, config);
    ASSERT_EQ(got.shape(), (vx::TensorShape{8, 8, 73, 3, 1}));
    EXPECT_TRUE(vx_test::near(got.values(), video_vae_runner_ltx_ref("decode_stream.frames"), 1e-3, 1e-3));
}

// A decoder that looks ahead, with an overlap that covers its look-ahead: the
// tiles join into the whole decode. Counting the output frames at the end of
// a tile that see the replicated last frame instead of the next one: conv_in
// and the first residual layer 3, the time-doubling convolution 4, doubled 8;
// residual 10, convolution 11, doubled 22; residual 24, convolution 25,
// doubled 50; conv_out 51. A tile trims 8 x overlap output frames, so overlap
// 7 (56) cuts every such frame and overlap 4 (32) keeps 19 of them.
TEST(LtxVideoVaeStreaming, AnOverlapCoveringTheLookAheadJoinsIntoTheWholeDecode) {
    TinyRunner tiny           = TinyRunner::make(streaming_decoder(), true);
    auto& runner              = *tiny.runner;
    const vx::Tensor<float> z = input("ltx.stream_latent", {1, 1, 10, 128, 1});
    const vx::Tensor<float> whole = runner._compute(kThreads, z, true);
    ASSERT_EQ(whole.shape(), (vx::TensorShape{8, 8, 73, 3, 1}));
    EXPECT_TRUE(vx_test::near(whole.values(), video_vae_runner_ltx_ref("decode_stream.whole"), 1e-3, 1e-3));
    const struct {
        int overlap;
        bool joins;
    } cases[] = {{7, true}, {4, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.overlap);
        VAETemporalTilingConfig config;
        config.tile_frames = 8;
        config.overlap     = c.overlap;
        const vx::Tensor<float> tiled = runner.decode_temporal_tiled_streaming(kThreads, z, 5, config);
        ASSERT_EQ(tiled.shape(), whole.shape());
        if (c.joins) {
            EXPECT_LE(max_abs_diff(tiled, whole), 1e-4f);
        } else {
            EXPECT_GT(max_abs_diff(tiled, whole), 2e-3f); // 7.6e-3 in the reference
        }
        EXPECT_FALSE(carries_features(runner));
    }
}

// One set of carried frames for the whole decode: a frame of every
// convolution's input (the decoder's convolutions are not causal), made by
// the first tile and overwritten by the later ones.
TEST(LtxVideoVaeStreaming, TilesCarryOneFrameOfEachConvolutionsInput) {
    TinyRunner tiny = TinyRunner::make<RecordingTiles>(streaming_decoder(), true);
    auto& runner    = static_cast<RecordingTiles&>(*tiny.runner);
    ASSERT_FALSE(runner
                     .decode_temporal_tiled_streaming(kThreads, input("ltx_runner.z", {2, 2, 10, 128, 1}), 5,
                                                      VAETemporalTilingConfig{4, 1, 1})
                     .empty());
    // conv_in over 128 channels, eight convolutions over 16 at 2 x 2, conv_out
    // over 8 at 4 x 4
    const size_t one_set = sizeof(float) * (2 * 2 * (128 + 8 * 16) + 4 * 4 * 8);
    ASSERT_EQ(runner.carried.size(), 3u);
    for (size_t bytes : runner.carried) {
        EXPECT_GE(bytes, one_set);
        EXPECT_LT(bytes, one_set + 10 * 64); // no more than each slot's alignment
    }
    EXPECT_EQ(runner.carried[1], runner.carried[0]);
    EXPECT_EQ(runner.carried[2], runner.carried[0]);
    EXPECT_FALSE(carries_features(runner));
}

TEST(LtxVideoVaeStreaming, AFailingTileGivesNothingAndLeavesNoCarriedFeatures) {
    TinyRunner tiny = TinyRunner::make<FailingLaterTiles>(streaming_decoder(), true);
    auto& runner    = static_cast<FailingLaterTiles&>(*tiny.runner);
    VAETemporalTilingConfig config;
    config.tile_frames = 4;
    config.overlap     = 1;
    const vx::Tensor<float> z = input("ltx_runner.z", {2, 2, 10, 128, 1});
    EXPECT_TRUE(runner.decode_temporal_tiled_streaming(kThreads, z, 5, config).empty());
    EXPECT_EQ(runner.tiles, 2); // the third tile is not tried
    EXPECT_FALSE(carries_features(runner));
}

// The whole clip is decoded in steps that hold one step's work beside the
// output frames (0.75 activations of the top width over the clip here), not
// the clip's activations (4.08 when it was one pass over the clip); tiles
// hold one tile's work (1.44 and 0.41 with the carried frames kept in the
// runner cache). Measured by the largest compute buffer the runner reports,
// in activations of the top width over the whole clip; every decode equals
// the whole one (the decoder does not look ahead, so tiles see what it sees).
TEST(LtxVideoVaeRunner, DecodeGraphsHoldOneStepsWork) {
    const int64_t side = 3, latent = 16, frames = 4 * latent - 3;
    const vx::Tensor<float> z  = input("ltx_runner.z", {side, side, latent, 128, 1});
    const double activation_mb = double(4 * side * 4 * side * frames * 64 * sizeof(float)) / (1 << 20);
    const vx::Tensor<float> whole = TinyRunner::make(wide_top_decoder(), true, true).runner->_compute(kThreads, z, true);
    ASSERT_EQ(whole.shape(), (vx::TensorShape{16 * side, 16 * side, frames, 3, 1}));
    const struct {
        const char* what;
        int tile_frames, overlap; // 0: the whole clip
        double most_activations;
    } cases[] = {
        {"the whole clip", 0, 0, 2.0},
        {"tiles of four latent frames", 4, 1, 1.6},
        {"tiles of one latent frame", 1, 0, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TinyRunner tiny = TinyRunner::make(wide_top_decoder(), true, true); // reports its buffers when they change
        vx_test::LogCapture log;
        const vx::Tensor<float> out =
            c.tile_frames == 0 ? tiny.runner->_compute(kThreads, z, true)
                               : tiny.runner->decode_temporal_tiled_streaming(kThreads, z, 5, {c.tile_frames, c.overlap, 1});
        ASSERT_EQ(out.shape(), whole.shape());
        EXPECT_LE(max_abs_diff(out, whole), 1e-4f);
        EXPECT_FALSE(carries_features(*tiny.runner));
        const double largest = vx_test::largest_compute_buffer_mb(log, "ltx_video_vae");
        EXPECT_GT(largest, 0.0);
        EXPECT_LT(largest, c.most_activations * activation_mb);
    }
}
