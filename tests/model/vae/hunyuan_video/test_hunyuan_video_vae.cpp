// The Hunyuan video autoencoder: encoder and carried decoder against a torch
// whole-sequence reference at reduced widths, frame counts and shapes, the
// tensor tree of the released widths, a decoder-only catalogue, the inputs
// it refuses, the latent scale, and one full-size decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "core/tensor/tensor_ops.h"
#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/vae/hunyuan_video/hunyuan_video_vae.h"
#include "pipeline/model_builders.h"
#include "support/builder_context.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"
#include "support/host_memory_override.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"

namespace {

using HunyuanVideo::HunyuanVideoVAEConfig;
using HunyuanVideo::HunyuanVideoVAERunner;

const std::string kPrefix      = "first_stage_model";
const std::string kEncoderMark = kPrefix + ".encoder.conv_in.conv.weight";

// The released layout at a sixteenth of its widths, with 4 latent channels
// (the widths of tests/fixtures/hunyuan_vae/generate.py).
HunyuanVideoVAEConfig narrow() {
    HunyuanVideoVAEConfig c;
    c.level_channels  = {8, 16, 32, 64, 64};
    c.latent_channels = 4;
    return c;
}

// A catalogue holding the encoder's marker tensor (the runner then builds the encoder).
TensorStorageMap with_encoder() {
    TensorStorageMap map;
    map[kEncoderMark] = vx_test::storage(kEncoderMark, GGML_TYPE_F16, {3, 3, 3, 3 * 128});
    return map;
}

// Gives every weight of a built runner its fan-in values, resident in one buffer.
struct Weights {
    ggml_backend_buffer_t buffer = nullptr;
    Weights(HunyuanVideoVAERunner& runner, vx_test::TestResidencyManager& manager) {
        std::map<std::string, ggml_tensor*> tensors;
        runner.get_param_tensors(tensors);
        buffer = ggml_backend_alloc_ctx_tensors(runner.params_ctx, runner.runtime_backend);
        for (const auto& [name, t] : tensors) {
            vx_test::set_values(t, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
            manager.register_param(t, runner.runtime_backend, true);
        }
    }
    ~Weights() { ggml_backend_buffer_free(buffer); }
};

// A narrow runner with encoder and decoder.
struct TinyRunner {
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    std::unique_ptr<HunyuanVideoVAERunner> runner;
    std::unique_ptr<Weights> weights;
    TinyRunner() {
        vx_test::ScopedNetworkOverride override("hunyuan_video_vae", {narrow(), ""});
        manager->segmented = false;
        runner  = std::make_unique<HunyuanVideoVAERunner>(vx_test::helper_backend(), with_encoder(), kPrefix, false,
                                                          VERSION_HUNYUAN_VIDEO, manager);
        weights = std::make_unique<Weights>(*runner, *manager);
    }
    ~TinyRunner() {
        runner.reset();
        weights.reset();
    }
};

// A runner of the released widths without weights (parameters are descriptors only).
std::unique_ptr<HunyuanVideoVAERunner> bare_runner(const TensorStorageMap& map) {
    return std::make_unique<HunyuanVideoVAERunner>(vx_test::helper_backend(), map, kPrefix, false,
                                                   VERSION_HUNYUAN_VIDEO,
                                                   std::make_shared<vx_test::TestResidencyManager>());
}

vx::Tensor<float> input(const std::string& name, const vx::TensorShape& shape) {
    return vx::Tensor<float>(shape, vx_test::fixture_values(name, vx::tensor_numel(shape), -1.0, 1.0));
}

const std::vector<float>& reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/hunyuan_vae/refs.bin");
    return vx_test::reference_array(arrays, name);
}

} // namespace

// The runner the engine builds for Hunyuan Video's record, narrowed through the
// network override: three latent frames decoded one by one with the carried
// convolution tails equal the torch decoder run over the whole sequence, and
// a nine-frame clip encodes like the torch encoder.
TEST(HunyuanVideoVae, EncodesAndDecodesLikeTheWholeSequenceReference) {
    vx_test::ScopedNetworkOverride override("hunyuan_video_vae", {narrow(), ""});
    auto manager       = std::make_shared<vx_test::TestResidencyManager>();
    manager->segmented = false;
    vx_test::BuilderContext builder(VERSION_HUNYUAN_VIDEO);
    builder.tensors         = with_encoder();
    builder.context.manager = manager;
    vx::model_builders::VAERunners built;
    ASSERT_TRUE(vx::model_builders::build_vae_runners(builder.context, {}, built));
    auto* vae = dynamic_cast<HunyuanVideoVAERunner*>(built.vae.get());
    ASSERT_NE(vae, nullptr);
    ASSERT_FALSE(vae->decode_only);
    {
        Weights weights(*vae, *manager);
        const vx::Tensor<float> z       = input("hunyuan.z3", {1, 2, 3, 4, 1});
        const vx::Tensor<float> decoded = vae->_compute(vx_test::kComputeThreads, z, true);
        ASSERT_EQ(decoded.shape(), (vx::TensorShape{16, 32, 9, 3, 1}));
        EXPECT_TRUE(vx_test::near(decoded.values(), reference("decode3"), 1e-3, 1e-3));

        const vx::Tensor<float> x       = input("hunyuan.x9", {16, 32, 9, 3, 1});
        const vx::Tensor<float> encoded = vae->_compute(vx_test::kComputeThreads, x, false);
        ASSERT_EQ(encoded.shape(), (vx::TensorShape{1, 2, 3, 4, 1}));
        EXPECT_TRUE(vx_test::near(encoded.values(), reference("encode9"), 1e-3, 1e-3));
        built.vae.reset();
    }
}

TEST(HunyuanVideoVae, FrameCountsAndShapes) {
    TinyRunner tiny;
    struct Case {
        bool decode;
        vx::TensorShape in;
        vx::TensorShape out;
    };
    const Case cases[] = {
        {false, {32, 16, 1, 3, 1}, {2, 1, 1, 4, 1}},
        {false, {32, 16, 5, 3, 1}, {2, 1, 2, 4, 1}},
        {false, {32, 16, 9, 3, 1}, {2, 1, 3, 4, 1}},
        {false, {16, 32, 3, 1}, {1, 2, 4, 1}}, // an image: the frame axis comes and goes
        {true, {2, 1, 1, 4, 1}, {32, 16, 1, 3, 1}},
        {true, {2, 1, 2, 4, 1}, {32, 16, 5, 3, 1}},
        {true, {2, 1, 3, 4, 1}, {32, 16, 9, 3, 1}},
        {true, {1, 2, 4, 1}, {16, 32, 3, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vx::tensor_shape_to_string(c.in) + (c.decode ? " decode" : " encode"));
        const vx::Tensor<float> out = tiny.runner->_compute(vx_test::kComputeThreads, input("hunyuan.shape", c.in),
                                                            c.decode);
        EXPECT_EQ(out.shape(), c.out);
    }
    // An image decodes exactly like a clip of one frame.
    const vx::Tensor<float> z = input("hunyuan.image", {1, 2, 4, 1});
    EXPECT_EQ(tiny.runner->_compute(1, z, true).values(),
              tiny.runner->_compute(1, z.reshape({1, 2, 1, 4, 1}), true).values());
}

// Through the base's temporal tiling: decoding in independent tiles of two
// latent frames keeps the frame count, and the first output frame is the
// first tile's alone (attention spans a tile's frames, so it differs from
// the whole decode); encoding is not tiled.
TEST(HunyuanVideoVae, TemporalTilingDecodesInIndependentTiles) {
    TinyRunner tiny;
    vx::TilingConfig whole;
    vx::TilingConfig tiles;
    tiles.temporal_tiling   = true;
    tiles.extra_tiling_args = "temporal_tile_frames=2,temporal_tile_overlap=1";
    const vx::Tensor<float> z    = input("hunyuan.tiled", {2, 1, 3, 4, 1});
    const vx::Tensor<float> want = tiny.runner->decode(vx_test::kComputeThreads, z, whole, true, false, false, true);
    const vx::Tensor<float> got  = tiny.runner->decode(vx_test::kComputeThreads, z, tiles, true, false, false, true);
    ASSERT_EQ(want.shape(), (vx::TensorShape{32, 16, 9, 3, 1}));
    ASSERT_EQ(got.shape(), want.shape());
    const vx::Tensor<float> first =
        tiny.runner->decode(vx_test::kComputeThreads, vx::ops::slice<float>(z, 2, 0, 2), whole, true, false, false, true);
    ASSERT_EQ(first.shape(), (vx::TensorShape{32, 16, 5, 3, 1}));
    const size_t frame = 32 * 16;
    for (size_t c = 0; c < 3; c++) {
        auto frame0 = [&](const vx::Tensor<float>& t, size_t frames) {
            const auto at = t.values().begin() + c * frames * frame;
            return std::vector<float>(at, at + frame);
        };
        EXPECT_TRUE(vx_test::near(frame0(got, 9), frame0(first, 5), 1e-6));
    }
    EXPECT_NE(got.values(), want.values());

    const vx::Tensor<float> x = vx::Tensor<float>({16, 16, 5, 3, 1}, vx_test::fixture_values("hunyuan.px", 3840, 0.0, 1.0));
    vx_test::LogCapture log;
    const vx::Tensor<float> encoded = tiny.runner->encode(vx_test::kComputeThreads, x, tiles, false, false);
    EXPECT_EQ(log.count("hunyuan_video_vae does not support temporal tiling for encode"), 1u);
    EXPECT_EQ(encoded.values(), tiny.runner->encode(vx_test::kComputeThreads, x, whole, false, false).values());
    EXPECT_EQ(encoded.shape(), (vx::TensorShape{1, 1, 2, 4, 1}));
}

// The decode graphs hold one output frame's work at a time: one graph per
// latent frame, whose levels past the temporal ones take its frames one by
// one, the carried tails outside the graphs. Measured by the largest compute
// buffer the runner reports, in activations of the top width over four
// frames at full resolution (2.2; 15.0 with the whole sequence in one graph).
TEST(HunyuanVideoVae, DecodeGraphHoldsOneLatentFramesWork) {
    TinyRunner tiny;
    const int64_t side         = 8;
    const vx::Tensor<float> z  = input("hunyuan.frames", {side, side, 4, 4, 1});
    const double activation_mb = double(16 * side * 16 * side * 4 * narrow().level_channels[0] * sizeof(float)) / (1 << 20);
    vx_test::LogCapture log;
    const vx::Tensor<float> out = tiny.runner->_compute(vx_test::kComputeThreads, z, true);
    ASSERT_EQ(out.shape(), (vx::TensorShape{16 * side, 16 * side, 13, 3, 1}));
    EXPECT_EQ(tiny.runner->carried_bytes(), 0u);
    const double largest = vx_test::largest_compute_buffer_mb(log, "hunyuan_video_vae");
    EXPECT_GT(largest, 0.0);
    EXPECT_LT(largest, 3.0 * activation_mb);
}

// The decode in one graph per latent frame equals the decode of the whole
// sequence in one graph (tails carried as graph tensors): within rounding
// with tails of full precision, within the references' tolerance with the
// half-precision tails kept by default; a single frame alike.
TEST(HunyuanVideoVae, FrameGraphsDecodeLikeOneGraph) {
    TinyRunner tiny;
    auto one_graph = [&](const vx::Tensor<float>& z) {
        return HunyuanVideoVAERunner::restore_trailing_singleton_dims(
            tiny.runner->compute([&] { return tiny.runner->build_graph(z, true); }, vx_test::kComputeThreads), 5);
    };
    const vx::Tensor<float> z    = input("hunyuan.graphs", {3, 2, 4, 4, 1});
    const vx::Tensor<float> want = one_graph(z);
    ASSERT_EQ(want.shape(), (vx::TensorShape{48, 32, 13, 3, 1}));
    EXPECT_EQ(tiny.runner->carried_type, GGML_TYPE_F16);
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(type));
        tiny.runner->carried_type   = type;
        const vx::Tensor<float> got = tiny.runner->_compute(vx_test::kComputeThreads, z, true);
        ASSERT_EQ(got.shape(), want.shape());
        const double tolerance      = type == GGML_TYPE_F32 ? 1e-5 : 1e-3;
        EXPECT_TRUE(vx_test::near(got.values(), want.values(), tolerance, tolerance));
        if (type == GGML_TYPE_F16) {
            EXPECT_NE(got.values(), want.values()); // the tails were rounded
        }
    }
    const vx::Tensor<float> image = input("hunyuan.graphs.image", {3, 2, 1, 4, 1});
    EXPECT_TRUE(vx_test::near(tiny.runner->_compute(vx_test::kComputeThreads, image, true).values(),
                              one_graph(image).values(), 1e-5, 1e-5));
}

// The middle block's attention over a long clip takes its queries in runs:
// the graph over the whole sequence holds one run's scores, not the scores
// of every position against every other (4 MB here, 16 activations of
// [C, W·H·T] at the middle width): 6.2 activations, 21.2 with all at once.
TEST(HunyuanVideoVae, MiddleAttentionHoldsOneRunOfScores) {
    TinyRunner tiny;
    const vx::Tensor<float> z  = input("hunyuan.long", {4, 4, 64, 4, 1});
    const int64_t width        = narrow().level_channels.back();
    const double activation_mb = double(4 * 4 * 64 * width * sizeof(float)) / (1 << 20);
    vx_test::LogCapture log;
    const vx::Tensor<float> features = HunyuanVideoVAERunner::restore_trailing_singleton_dims(
        tiny.runner->compute([&] { return tiny.runner->build_head_graph(z); }, vx_test::kComputeThreads), 5);
    ASSERT_EQ(features.shape(), (vx::TensorShape{4, 4, 64, width, 1}));
    const double largest = vx_test::largest_compute_buffer_mb(log, "hunyuan_video_vae");
    EXPECT_GT(largest, 0.0);
    EXPECT_LT(largest, 10.0 * activation_mb);
}

// Tails the host cannot hold are refused as a failed allocation (which the
// engine retries smaller); nothing stays carried, and with the host's memory
// back the same runner decodes. (The first decode leaves the compute buffers
// in place: only the tails ask the host for memory the second time.)
TEST(HunyuanVideoVae, CarriedTailsBeyondTheHostFailAsAnAllocation) {
    TinyRunner tiny;
    const vx::Tensor<float> z = input("hunyuan.frames", {2, 2, 2, 4, 1});
    ASSERT_EQ(tiny.runner->_compute(vx_test::kComputeThreads, z, true).shape(), (vx::TensorShape{32, 32, 5, 3, 1}));
    {
        vx_test::ScopedAllocatableRam host(1024);
        vx_test::LogCapture log;
        EXPECT_TRUE(tiny.runner->_compute(vx_test::kComputeThreads, z, true).empty());
        EXPECT_EQ(tiny.runner->last_compute_status(), GGML_STATUS_ALLOC_FAILED);
        EXPECT_EQ(log.count("the decoder's carried tails need"), 1u);
        EXPECT_EQ(tiny.runner->carried_bytes(), 0u);
    }
    EXPECT_EQ(tiny.runner->_compute(vx_test::kComputeThreads, z, true).shape(), (vx::TensorShape{32, 32, 5, 3, 1}));
}

// The released widths: the tensor tree's counts and a sample of names and
// extents; without the encoder's marker tensor only the decoder is built,
// and encoding says so.
TEST(HunyuanVideoVae, TensorTreeAndDecoderOnlyCatalogue) {
    auto full = bare_runner(with_encoder());
    EXPECT_FALSE(full->decode_only);
    std::map<std::string, ggml_tensor*> tensors;
    full->get_param_tensors(tensors);
    EXPECT_EQ(tensors.size(), 94u + 124u);
    const std::vector<std::pair<std::string, std::vector<int64_t>>> expected = {
        {"encoder.conv_in.conv.weight", {3, 3, 3, 3 * 128}},
        {"encoder.down.0.block.1.conv2.conv.weight", {3, 3, 3, 128 * 128}},
        {"encoder.down.0.downsample.conv.conv.weight", {3, 3, 3, 128 * 64}},
        {"encoder.down.2.downsample.conv.conv.weight", {3, 3, 3, 512 * 128}},
        {"encoder.down.3.downsample.conv.conv.weight", {3, 3, 3, 1024 * 128}},
        {"encoder.down.4.block.0.norm1.gamma", {1024, 1, 1, 1}},
        {"encoder.mid.attn_1.q.weight", {1, 1, 1, 1024 * 1024}},
        {"encoder.conv_out.conv.weight", {3, 3, 3, 1024 * 64}},
        {"encoder.conv_out.conv.bias", {64, 1, 1, 1}},
        {"decoder.conv_in.conv.weight", {3, 3, 3, 32 * 1024}},
        {"decoder.mid.block_2.conv1.conv.bias", {1024, 1, 1, 1}},
        {"decoder.mid.attn_1.proj_out.weight", {1, 1, 1, 1024 * 1024}},
        {"decoder.up.0.upsample.conv.conv.weight", {3, 3, 3, 1024 * 8192}},
        {"decoder.up.1.upsample.conv.conv.weight", {3, 3, 3, 1024 * 4096}},
        {"decoder.up.2.block.2.conv2.conv.weight", {3, 3, 3, 512 * 512}},
        {"decoder.up.2.upsample.conv.conv.weight", {3, 3, 3, 512 * 1024}},
        {"decoder.up.3.upsample.conv.conv.weight", {3, 3, 3, 256 * 512}},
        {"decoder.up.4.block.0.norm2.gamma", {128, 1, 1, 1}},
        {"decoder.norm_out.gamma", {128, 1, 1, 1}},
        {"decoder.conv_out.conv.weight", {3, 3, 3, 128 * 3}},
    };
    for (const auto& [name, ne] : expected) {
        SCOPED_TRACE(name);
        auto found = tensors.find(kPrefix + "." + name);
        ASSERT_NE(found, tensors.end());
        EXPECT_EQ(std::vector<int64_t>(found->second->ne, found->second->ne + 4), ne);
        const bool weight = name.compare(name.size() - 6, 6, "weight") == 0;
        EXPECT_EQ(found->second->type, weight ? GGML_TYPE_F16 : GGML_TYPE_F32);
    }
    for (const char* absent : {"encoder.down.4.downsample.conv.conv.weight", "decoder.up.4.upsample.conv.conv.weight",
                               "decoder.up.0.block.3.norm1.gamma", "encoder.down.0.block.2.norm1.gamma",
                               "decoder.up.1.block.0.nin_shortcut.conv.weight"}) {
        EXPECT_EQ(tensors.count(kPrefix + "." + absent), 0u) << absent;
    }

    auto decoder_only = bare_runner({});
    EXPECT_TRUE(decoder_only->decode_only);
    tensors.clear();
    decoder_only->get_param_tensors(tensors);
    EXPECT_EQ(tensors.size(), 124u);
    for (const auto& entry : tensors) {
        EXPECT_EQ(entry.first.rfind(kPrefix + ".decoder.", 0), 0u) << entry.first;
    }
    vx_test::LogCapture log;
    EXPECT_TRUE(decoder_only->_compute(1, vx::Tensor<float>({16, 16, 1, 3, 1}), false).empty());
    EXPECT_EQ(log.count("Hunyuan Video VAE encoder weights are not available"), 1u);
}

// Inputs outside the network's limits fail before any graph with an error line.
TEST(HunyuanVideoVae, RefusesInputsOutsideItsLimits) {
    auto runner = bare_runner(with_encoder());
    struct Case {
        const char* what;
        bool decode;
        vx::TensorShape shape;
        const char* message;
    };
    const Case cases[] = {
        {"width not a multiple of 16", false, {24, 16, 1, 3, 1}, "multiples of 16"},
        {"height not a multiple of 16", false, {16, 40, 3, 1}, "multiples of 16"},
        {"6 frames", false, {16, 16, 6, 3, 1}, "1 + 4k frames, got 6"},
        {"2 frames", false, {16, 16, 2, 3, 1}, "1 + 4k frames, got 2"},
        {"two samples to encode", false, {16, 16, 1, 3, 2}, "one sample"},
        {"two images to encode", false, {16, 16, 3, 2}, "one sample"},
        {"two samples to decode", true, {2, 2, 2, 32, 2}, "one sample"},
        {"4 image channels", false, {16, 16, 4, 1}, "3 image channels"},
        {"16 latent channels", true, {2, 2, 1, 16, 1}, "32 latent channels"},
        {"no frames", true, {2, 2, 0, 32, 1}, "at least one frame"},
        {"a 3-D tensor", true, {2, 2, 32}, "expects [W, H, C, 1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        EXPECT_TRUE(runner->_compute(1, vx::Tensor<float>(c.shape), c.decode).empty());
        EXPECT_EQ(log.count(c.message), 1u);
    }
}

TEST(HunyuanVideoVae, LatentScaleAndTilingAnswers) {
    auto runner               = bare_runner({});
    const vx::Tensor<float> x = input("hunyuan.latents", {2, 3, 2, 32, 1});
    const vx::Tensor<float> vae = runner->diffusion_to_vae_latents(x);
    ASSERT_EQ(vae.shape(), x.shape());
    for (size_t i = 0; i < x.values().size(); i++) {
        EXPECT_FLOAT_EQ(vae.values()[i] * 1.03682f, x.values()[i]);
    }
    const vx::Tensor<float> back = runner->vae_to_diffusion_latents(vae);
    EXPECT_TRUE(vx_test::near(back.values(), x.values(), 1e-6));
    EXPECT_EQ(runner->vae_output_to_latents(x, nullptr).values(), x.values());

    EXPECT_EQ(runner->get_desc(), "hunyuan_video_vae");
    EXPECT_EQ(runner->get_encoder_output_channels(16), 32);
    EXPECT_TRUE(runner->supports_temporal_tiling(VAETemporalDirection::Decode));
    EXPECT_FALSE(runner->supports_temporal_tiling(VAETemporalDirection::Encode));
    EXPECT_EQ(runner->get_temporal_tile_output_scale(VAETemporalDirection::Decode), 4);
    EXPECT_EQ(runner->get_temporal_tile_output_scale(VAETemporalDirection::Encode), 4);
}

// The released decoder with random half-precision weights: an 8x8 latent of
// two frames decodes to five finite 128x128 frames. Labelled slow
// (tests/CMakeLists.txt).
TEST(HunyuanVideoVaeFullSize, DecodesAn8x8x2Latent) {
    auto manager       = std::make_shared<vx_test::TestResidencyManager>();
    manager->segmented = false;
    HunyuanVideoVAERunner vae(vx_test::helper_backend(), {}, kPrefix, false, VERSION_HUNYUAN_VIDEO, manager);
    ASSERT_TRUE(vae.decode_only);
    std::map<std::string, ggml_tensor*> tensors;
    vae.get_param_tensors(tensors);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(vae.params_ctx, vx_test::helper_backend());
    uint32_t state = 41;
    for (const auto& [name, t] : tensors) {
        // Roughly unit output variance: uniform in ±sqrt(3 / fan-in), gains near 1.
        const int64_t count = ggml_nelements(t);
        const bool    gain  = name.size() > 6 && name.compare(name.size() - 6, 6, ".gamma") == 0;
        float         a     = 0.1f;
        if (ggml_n_dims(t) == 4) {
            // [kw, kh, kt, in·out]: sqrt(in·out) stands for the input channels.
            const double taps = double(t->ne[0] * t->ne[1] * t->ne[2]);
            a                 = float(std::sqrt(3.0 / (taps * std::sqrt(double(t->ne[3])))));
        }
        std::vector<float> v(static_cast<size_t>(count));
        for (float& x : v) {
            state = state * 1664525u + 1013904223u;
            const float u = (float(state >> 8) / float(1u << 24)) * 2.0f - 1.0f;
            x             = gain ? 1.0f + a * u : a * u;
        }
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(v.size());
            ggml_fp32_to_fp16_row(v.data(), h.data(), count);
            ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        } else {
            ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
        }
        manager->register_param(t, vx_test::helper_backend(), true);
    }

    const vx::Tensor<float> z   = input("hunyuan.full_size", {8, 8, 2, 32, 1});
    const vx::Tensor<float> out = vae._compute(vx_test::kComputeThreads, z, true);
    ASSERT_EQ(out.shape(), (vx::TensorShape{128, 128, 5, 3, 1}));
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
