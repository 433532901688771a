// The ZoduRuv-U3 runner on small networks against the torch re-implementation
// of tests/fixtures/minimax_h3/generate.py: packed steps with references and
// generated audio, the image variant without an audio path, the attention
// budget of the model arguments, and the inputs it refuses.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/minimax_h3_attention.h"
#include "model/diffusion/minimax_h3_runner.h"
#include "model/diffusion/model_extras.h"
#include "model/diffusion/z_image/z_image_fixture.h"
#include "pipeline/video.h"
#include "support/capture.h"
#include "support/fixture_values.h"

namespace {

using namespace MiniMaxH3;
using z_image_test::kPrefix;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The small network of the model tests: 64 wide in 4 heads, 2 video and 4
// audio channels, a 48-wide prompt.
Config small_config() {
    Config c;
    c.hidden                = 64;
    c.heads                 = 4;
    c.head_dim              = 16;
    c.ffn                   = 96;
    c.time_freq_dim         = 24;
    c.time_hidden_dim       = 40;
    c.time_embed_dim        = 32;
    c.video_latent_channels = 2;
    c.audio_latent_channels = 4;
    c.text_dim              = 48;
    c.rope_freqs            = 2;
    c.refiner_layers        = 2;
    c.layers                = 2;
    c.low_rank              = {};
    return c;
}

TensorStorageMap catalogue(const Config& c) {
    ggml_context* scratch = ggml_init({ggml_tensor_overhead() * 4096, nullptr, true});
    std::map<std::string, ggml_tensor*> all;
    MiniMaxH3Transformer3DModel network(c);
    network.init(scratch, TensorStorageMap{}, kPrefix);
    network.get_param_tensors(all, kPrefix);
    TensorStorageMap out;
    for (const auto& [name, t] : all) {
        out[name] = TensorStorage(name, t->type, t->ne, ggml_n_dims(t), 0);
    }
    ggml_free(scratch);
    return out;
}

// A runner whose weights hold vx_test::fan_in_values of their names.
struct SeededRunner {
    std::shared_ptr<vx_test::TestResidencyManager> manager = std::make_shared<vx_test::TestResidencyManager>();
    std::unique_ptr<MiniMaxH3Runner> runner;
    ggml_backend_buffer_t buffer = nullptr;

    explicit SeededRunner(const Config& c, const char* model_args = nullptr) {
        manager->segmented = false;
        runner = std::make_unique<MiniMaxH3Runner>(vx_test::helper_backend(), catalogue(c), kPrefix, manager,
                                                   model_args);
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors, kPrefix);
        buffer = z_image_test::seed_fan_in_values(runner->params_ctx, tensors, *manager);
    }
    ~SeededRunner() {
        runner.reset();
        ggml_backend_buffer_free(buffer);
    }
    SeededRunner(const SeededRunner&)            = delete;
    SeededRunner& operator=(const SeededRunner&) = delete;
};

const std::vector<float>& reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/minimax_h3/refs.bin");
    return vx_test::reference_array(arrays, name);
}

vx::Tensor<float> input(const std::string& name, const vx::TensorShape& shape) {
    return z_image_test::input(name, shape);
}

// The packed latent [W, H, T, channels]: `video`, then `audio`, then zeros.
vx::Tensor<float> pack(int64_t W, int64_t H, int64_t T, int64_t channels, const std::vector<float>& video,
                       const std::vector<float>& audio) {
    std::vector<float> v(static_cast<size_t>(W * H * T * channels), 0.0f);
    std::copy(video.begin(), video.end(), v.begin());
    std::copy(audio.begin(), audio.end(), v.begin() + static_cast<std::ptrdiff_t>(video.size()));
    return vx::Tensor<float>({W, H, T, channels}, std::move(v));
}

// The model test's packed sequence (a reference video with its own clip, a
// reference image, 3 generated audio frames, a 4x4x3 video) as one step: at
// timestep 600 with sampler shift 3 and model shift 1.8 the model sees
// t = 0.6 and sigma = 9/19, the time pairs of the model reference.
struct ReferenceStep {
    static constexpr float kT = 0.6f, kSigma = 9.f / 19.f, kSamplerShift = 3.f, kModelShift = 1.8f;
    vx::Tensor<float> packed;
    vx::Tensor<float> timesteps{{1}, {600.f}};
    vx::Tensor<float> context = input("h3m.ctx", {48, 3});
    std::vector<vx::Tensor<float>> videos{input("h3m.cv0", {4, 4, 2, 2}), input("h3m.cv1", {4, 4, 1, 2})};
    std::vector<vx::Tensor<float>> audios{input("h3m.ca0", {2, 2, 4})};
    std::vector<MiniMaxH3ReferenceBlock> blocks{{3, 0, 0}, {0, 1, -1}};
    std::vector<float> audio_in = vx_test::fixture_values("h3m.audio", 24, -1.0, 1.0);
    std::vector<float> expected; // [4, 4, 3, 3]

    ReferenceStep() {
        // The runner scales the packed audio by sigma/t before the network:
        // pack the model reference's audio input divided by it.
        std::vector<float> packed_audio;
        for (float a : audio_in) packed_audio.push_back(a * kT / kSigma);
        packed   = pack(4, 4, 3, 3, vx_test::fixture_values("h3m.video", 96, -1.0, 1.0), packed_audio);
        expected = reference("model.video");
        const float ratio = kSamplerShift / kModelShift;
        const std::vector<float>& audio_out = reference("model.audio");
        for (size_t i = 0; i < audio_out.size(); ++i) {
            expected.push_back((1.f - ratio) * audio_in[i] + (1.f + (ratio - 1.f) * kSigma) * audio_out[i]);
        }
        expected.resize(4 * 4 * 3 * 3, 0.f);
    }

    vx::Tensor<float> run(MiniMaxH3Runner& r, const vx::Tensor<float>& x) const {
        return r.compute(1, x, timesteps, context, videos, audios, {}, {}, blocks, 3, kSamplerShift, kModelShift,
                         kNaN);
    }
};

TEST(MiniMaxH3Runner, PackedStepMatchesTheModelReference) {
    SeededRunner s(small_config());
    const ReferenceStep step;
    const vx::Tensor<float> out = step.run(*s.runner, step.packed);
    ASSERT_EQ(out.shape(), (vx::TensorShape{4, 4, 3, 3}));
    EXPECT_TRUE(vx_test::near(out.values(), step.expected, 1e-3));

    // A rank-5 latent gives a rank-5 result.
    const vx::Tensor<float> x5({4, 4, 3, 3, 1}, step.packed.values());
    const vx::Tensor<float> out5 = step.run(*s.runner, x5);
    ASSERT_EQ(out5.shape(), (vx::TensorShape{4, 4, 3, 3, 1}));
    EXPECT_TRUE(vx_test::near(out5.values(), step.expected, 1e-3));

    // The same step through the engine's record.
    MiniMaxH3Extra extra;
    extra.conditions       = &step.audios;
    extra.reference_blocks = &step.blocks;
    extra.audio_length     = 3;
    extra.sampling_shift   = ReferenceStep::kSamplerShift;
    extra.model_shift      = ReferenceStep::kModelShift;
    DiffusionParams p = z_image_test::params_of(&step.packed, &step.timesteps, &step.context);
    p.ref_latents     = &step.videos;
    p.extra           = extra;
    const vx::Tensor<float> via_record = s.runner->compute(1, p);
    EXPECT_TRUE(vx_test::near(via_record.values(), step.expected, 1e-3));
}

} // namespace
