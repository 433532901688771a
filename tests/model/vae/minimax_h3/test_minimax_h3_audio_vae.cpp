// The ZoduRuv-U3 audio codec at reduced widths: the attention block's output
// and a two-frame decode against the torch references of
// tests/fixtures/minimax_h3_audio/generate.py, frame counts both ways, the
// stereo sides, the causal attention block, the clamp, the inputs it refuses
// and its log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "core/tensor/tensor_ops.h"
#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/vae/minimax_h3/minimax_h3_audio_vae.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"

namespace {

using MiniMaxH3::AudioVAEConfig;
using MiniMaxH3::AudioVAERunner;
using Shape = vx::TensorShape;

// Encoder from 4 channels (width 128, two heads of 64), vocoder from 128 channels.
AudioVAEConfig narrow() {
    AudioVAEConfig c;
    c.encoder_channels = 4;
    c.attention_heads  = 2;
    c.mlp_hidden       = 16;
    c.vocoder_channels = 128;
    return c;
}

// Fan-in values for every weight (latents_mean and the input projection's
// biases in [-1, 1]), with the vocoder's convolution weights scaled by
// `vocoder_gain`; without `biases` the vocoder has none, so that the waveform
// follows the latent instead of its own offsets. latents_std lies in
// [0.5, 1.5].
std::vector<float> weight_values(const std::string& name, ggml_tensor* t, float vocoder_gain, bool biases) {
    if (name == "latents_std") {
        return vx_test::fixture_values(name, ggml_nelements(t), 0.5, 1.5);
    }
    std::vector<float> v = vx_test::fan_in_values(name, t->ne, ggml_n_dims(t));
    const auto ends_with = [&](const std::string& end) {
        return name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    const bool vocoder = name.rfind("decoder.", 0) == 0;
    float      scale   = 1.0f;
    if (vocoder && ends_with(".weight")) {
        scale = vocoder_gain;
    } else if (!biases && vocoder && ends_with(".bias")) {
        scale = 0.0f;
    }
    for (float& x : v) {
        x *= scale;
    }
    return v;
}

// A narrow codec with its weights resident in one buffer.
struct TinyCodec {
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    std::unique_ptr<AudioVAERunner> runner;
    ggml_backend_buffer_t buffer = nullptr;
    // The defaults keep the vocoder's signal well inside full scale.
    explicit TinyCodec(float vocoder_gain = 0.375f, bool biases = false) {
        vx_test::ScopedNetworkOverride override("minimax_h3_audio_vae", {narrow(), ""});
        manager->segmented = false;
        runner = std::make_unique<AudioVAERunner>(vx_test::helper_backend(), TensorStorageMap{}, "", manager);
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors);
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, runner->runtime_backend);
        for (const auto& [name, t] : tensors) {
            vx_test::set_values(t, weight_values(name, t, vocoder_gain, biases));
            manager->register_param(t, runner->runtime_backend, true);
        }
    }
    ~TinyCodec() {
        runner.reset();
        ggml_backend_buffer_free(buffer);
    }
};

TinyCodec& codec() {
    static TinyCodec tiny;
    return tiny;
}

vx::Tensor<float> signal(const std::string& name, const Shape& shape, double lo = -1.0, double hi = 1.0) {
    return vx::Tensor<float>(shape, vx_test::fixture_values(name, vx::tensor_numel(shape), lo, hi));
}

// Row r (of `len` values) of a tensor.
std::vector<float> row(const vx::Tensor<float>& t, int64_t r, int64_t len) {
    return std::vector<float>(t.values().data() + r * len, t.values().data() + (r + 1) * len);
}

float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float d = 0.0f;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        d = std::max(d, std::fabs(a[i] - b[i]));
    }
    return d;
}

const std::vector<float>& reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/minimax_h3_audio/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Two frames of stereo audio through the encoder and attention block, and a
// two-frame latent through the vocoder, as the torch re-implementation computes them.
TEST(MiniMaxH3AudioVAE, MatchesTorch) {
    const vx::Tensor<float> h =
        codec().runner->pre_block(vx_test::kComputeThreads, signal("h3a.ref.wave", {1600, 1, 2, 1}, -0.5, 0.5));
    ASSERT_EQ(h.shape(), (Shape{32, 2, 2, 1}));
    EXPECT_LT(max_abs_diff(h.values(), reference("pre_block")), 1e-3f);
    const vx::Tensor<float> y =
        codec().runner->decode(vx_test::kComputeThreads, signal("h3a.ref.latent", {2, 2, 32, 1}));
    ASSERT_EQ(y.shape(), (Shape{1600, 2, 1, 1}));
    // Half-precision rounding moves the reference's waveform (+-0.24) by up to
    // 1.3e-3 from its exact run; the bound is four times that.
    EXPECT_LT(max_abs_diff(y.values(), reference("decode")), 5e-3f);
    // The reference waveform moves and stays inside full scale.
    const auto [lo, hi] = std::minmax_element(reference("decode").begin(), reference("decode").end());
    EXPECT_GT(*hi - *lo, 0.1f);
    EXPECT_GT(*lo, -1.0f);
    EXPECT_LT(*hi, 1.0f);
}

// F frames of stereo audio encode to [F, 2, 32, 1] and decode to [800F, 2, 1, 1];
// two equal sides give equal latent rows and equal waveforms, different sides different rows.
TEST(MiniMaxH3AudioVAE, FramesOf800SamplesBothWays) {
    const struct {
        const char* name;
        int64_t frames;
        bool equal_sides;
    } cases[] = {{"one frame", 1, false}, {"three frames", 3, false}, {"equal sides", 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t T = 800 * c.frames;
        vx::Tensor<float> wave = signal(std::string("h3a.wave.") + c.name, {T, 1, 2, 1}, -0.5, 0.5);
        if (c.equal_sides) {
            std::copy(wave.values().data(), wave.values().data() + T, wave.values().data() + T);
        }
        const vx::Tensor<float> z = codec().runner->encode(vx_test::kComputeThreads, wave);
        ASSERT_EQ(z.shape(), (Shape{c.frames, 2, 32, 1}));
        // Each (side, channel) row holds F frames: side s of channel k is row 2k + s.
        float side_gap = 0.0f;
        for (int64_t k = 0; k < 32; ++k) {
            side_gap = std::max(side_gap, max_abs_diff(row(z, 2 * k, c.frames), row(z, 2 * k + 1, c.frames)));
        }
        if (c.equal_sides) {
            EXPECT_EQ(side_gap, 0.0f);
        } else {
            EXPECT_GT(side_gap, 1e-3f);
        }
        const vx::Tensor<float> y = codec().runner->decode(vx_test::kComputeThreads, z);
        ASSERT_EQ(y.shape(), (Shape{T, 2, 1, 1}));
        if (c.equal_sides) {
            EXPECT_EQ(max_abs_diff(row(y, 0, T), row(y, 1, T)), 0.0f);
        }
    }
}

// The stored statistics: with latents_mean m the encoder's latent moves by
// -m/std per channel, and the decoder adds m back (a latent shifted by -m/std
// decodes as the unshifted one did with mean 0).
TEST(MiniMaxH3AudioVAE, LatentStatisticsNormaliseAndRestore) {
    std::map<std::string, ggml_tensor*> tensors;
    codec().runner->get_param_tensors(tensors);
    ggml_tensor* mean = tensors.at("latents_mean");
    ggml_tensor* stdv = tensors.at("latents_std");
    std::vector<float> sd(32), stored(32);
    ggml_backend_tensor_get(stdv, sd.data(), 0, ggml_nbytes(stdv));
    ggml_backend_tensor_get(mean, stored.data(), 0, ggml_nbytes(mean));
    const std::vector<float> m = vx_test::fixture_values("h3a.mean", 32, -1.0, 1.0);
    const int64_t F = 2;
    const vx::Tensor<float> wave = signal("h3a.stats.wave", {800 * F, 1, 2, 1}, -0.5, 0.5);
    const vx::Tensor<float> z    = signal("h3a.stats.latent", {F, 2, 32, 1});
    vx::Tensor<float> shifted    = z;
    for (int64_t k = 0; k < 32; ++k) {
        for (int64_t i = 0; i < 2 * F; ++i) {
            shifted.values()[k * 2 * F + i] -= m[k] / sd[k];
        }
    }
    vx_test::set_values(mean, std::vector<float>(32, 0.0f));
    const vx::Tensor<float> enc0 = codec().runner->encode(vx_test::kComputeThreads, wave);
    const vx::Tensor<float> dec0 = codec().runner->decode(vx_test::kComputeThreads, z);
    vx_test::set_values(mean, m);
    const vx::Tensor<float> enc1 = codec().runner->encode(vx_test::kComputeThreads, wave);
    const vx::Tensor<float> dec1 = codec().runner->decode(vx_test::kComputeThreads, shifted);
    vx_test::set_values(mean, stored);
    ASSERT_EQ(enc1.shape(), (Shape{F, 2, 32, 1}));
    ASSERT_EQ(dec1.shape(), (Shape{800 * F, 2, 1, 1}));
    vx::Tensor<float> want = enc0;
    for (int64_t k = 0; k < 32; ++k) {
        for (int64_t i = 0; i < 2 * F; ++i) {
            want.values()[k * 2 * F + i] -= m[k] / sd[k];
        }
    }
    EXPECT_LT(max_abs_diff(enc1.values(), want.values()), 1e-5f);
    EXPECT_LT(max_abs_diff(dec1.values(), dec0.values()), 1e-3f);
    EXPECT_GT(max_abs_diff(dec1.values(), codec().runner->decode(vx_test::kComputeThreads, shifted).values()), 1e-2f);
}

// A batch of two latents decodes to four planar channels: both sides of the
// first item, then both of the second, each as its latent alone decodes.
TEST(MiniMaxH3AudioVAE, BatchDecodesToSidesInItemOrder) {
    const int64_t F = 2, T = 1600;
    const vx::Tensor<float> z = signal("h3a.batch", {F, 2, 32, 2});
    const vx::Tensor<float> y = codec().runner->decode(vx_test::kComputeThreads, z);
    ASSERT_EQ(y.shape(), (Shape{T, 4, 1, 1}));
    ASSERT_GT(max_abs_diff(row(y, 0, T), row(y, 2, T)), 1e-4f); // the items tell apart
    ASSERT_GT(max_abs_diff(row(y, 0, T), row(y, 1, T)), 1e-4f); // and so do the sides
    for (int64_t n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        const vx::Tensor<float> item(Shape{F, 2, 32, 1},
                                     std::vector<float>(z.values().data() + n * F * 64, z.values().data() + (n + 1) * F * 64));
        const vx::Tensor<float> alone = codec().runner->decode(vx_test::kComputeThreads, item);
        ASSERT_EQ(alone.shape(), (Shape{T, 2, 1, 1}));
        EXPECT_LT(max_abs_diff(row(y, 2 * n, T), row(alone, 0, T)), 1e-5f);
        EXPECT_LT(max_abs_diff(row(y, 2 * n + 1, T), row(alone, 1, T)), 1e-5f);
    }
}

// A vocoder with biases goes past full scale: samples stop at +-1.
TEST(MiniMaxH3AudioVAE, DecodedSamplesStayInFullScale) {
    TinyCodec loud(0.25f, true);
    const vx::Tensor<float> y = loud.runner->decode(vx_test::kComputeThreads, signal("h3a.loud", {2, 2, 32, 1}));
    ASSERT_EQ(y.shape(), (Shape{1600, 2, 1, 1}));
    const auto [lo, hi] = std::minmax_element(y.values().data(), y.values().data() + y.numel());
    EXPECT_GE(*lo, -1.0f);
    EXPECT_LE(*hi, 1.0f);
    EXPECT_TRUE(*lo == -1.0f || *hi == 1.0f) << *lo << " " << *hi;
}

// The attention block: changing frame k of its input leaves the outputs of
// the earlier frames exactly as they were and changes frame k.
TEST(MiniMaxH3AudioVAE, AttentionBlockIsCausal) {
    const AudioVAEConfig config = narrow();
    const int64_t W = config.width(), L = 6, B = 2, k = 3;
    MiniMaxH3::AudioAttentionProjection block(config);
    vx_test::BlockParams params;
    params.init(block, "pre_block");
    for (const auto& [name, t] : params.tensors) {
        params.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
    std::vector<float> x = vx_test::fixture_values("h3a.causal", W * L * B, -1.0, 1.0);
    auto run = [&](const std::vector<float>& input) {
        vx_test::HelperGraph graph(nullptr, 8192);
        ggml_backend_cpu_set_n_threads(vx_test::helper_backend(), vx_test::kComputeThreads);
        ggml_tensor* out = block.forward(&graph.rc, graph.f32(input, W, L, B, 1)); // [32, L, B]
        return graph.run(out);
    };
    const std::vector<float> before = run(x);
    ASSERT_EQ(before.size(), static_cast<size_t>(32 * L * B));
    for (int64_t b = 0; b < B; ++b) {
        for (int64_t i = 0; i < W; ++i) {
            x[(b * L + k) * W + i] += i % 2 == 0 ? 0.5f : -0.25f; // not a constant shift, which the norms remove
        }
    }
    const std::vector<float> after = run(x);
    for (int64_t b = 0; b < B; ++b) {
        for (int64_t l = 0; l < L; ++l) {
            SCOPED_TRACE(testing::Message() << "item " << b << " frame " << l);
            const auto at = [&](const std::vector<float>& v) {
                return std::vector<float>(v.begin() + (b * L + l) * 32, v.begin() + (b * L + l + 1) * 32);
            };
            if (l < k) {
                EXPECT_EQ(at(before), at(after));
            } else if (l == k) {
                EXPECT_GT(max_abs_diff(at(before), at(after)), 1e-4f);
            }
        }
    }
}

// Inputs the codec cannot take give an error line and an empty result.
TEST(MiniMaxH3AudioVAE, RefusesInputsOfOtherLayouts) {
    const struct {
        const char* name;
        bool encode;
        Shape shape;
        const char* message;
    } cases[] = {
        {"sides in the channel dimension", true, {800, 2, 1, 1}, "must be stereo [samples, 1, 2, 1]"},
        {"mono", true, {800, 1, 1, 1}, "must be stereo [samples, 1, 2, 1]"},
        {"length off the frame grid", true, {1000, 1, 2, 1}, "is not a multiple of 800 samples"},
        {"latent of three sides", false, {2, 3, 32, 1}, "the latent must be [frames, 2, 32, N]"},
        {"latent of 16 channels", false, {2, 2, 16, 1}, "the latent must be [frames, 2, 32, N]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vx_test::LogCapture log;
        const vx::Tensor<float> in = signal("h3a.refused", c.shape);
        const vx::Tensor<float> out = c.encode ? codec().runner->encode(1, in) : codec().runner->decode(1, in);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(log.count(c.message), 1u);
        EXPECT_EQ(log.count("completed"), 0u);
    }
}

// A computed result logs its timing line; a graph that fails logs an error
// line instead (a runner without a residency manager cannot prepare weights).
TEST(MiniMaxH3AudioVAE, LogsTimingOnlyForAResult) {
    const vx::Tensor<float> z = signal("h3a.log", {1, 2, 32, 1});
    {
        vx_test::LogCapture log;
        EXPECT_FALSE(codec().runner->decode(vx_test::kComputeThreads, z).empty());
        EXPECT_EQ(log.count("ZoduRuv-U3 audio VAE decode completed, taking"), 1u);
        EXPECT_EQ(log.count("failed"), 0u);
    }
    vx_test::ScopedNetworkOverride override("minimax_h3_audio_vae", {narrow(), ""});
    AudioVAERunner unmanaged(vx_test::helper_backend(), TensorStorageMap{}, "", nullptr);
    const struct {
        const char* name;
        bool encode;
        const char* message;
    } cases[] = {{"decode", false, "ZoduRuv-U3 audio VAE decode failed"},
                 {"encode", true, "ZoduRuv-U3 audio VAE encode failed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vx_test::LogCapture log;
        const vx::Tensor<float> out = c.encode ? unmanaged.encode(1, signal("h3a.log.w", {800, 1, 2, 1}))
                                               : unmanaged.decode(1, z);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(log.count(c.message), 1u);
        EXPECT_EQ(log.count("completed"), 0u);
    }
}

} // namespace
