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

#include "core/records/condition_records.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/minimax_h3/minimax_h3_attention.h"
#include "model/diffusion/minimax_h3/minimax_h3_extra.h"
#include "model/diffusion/minimax_h3/minimax_h3_fixture.h"
#include "model/diffusion/minimax_h3/minimax_h3_runner.h"
#include "model/diffusion/z_image/z_image_fixture.h"
#include "support/capture.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"

namespace {

using namespace MiniMaxH3;
using minimax_h3_test::catalogue;
using minimax_h3_test::reference;
using minimax_h3_test::small_config;
using z_image_test::kPrefix;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A runner whose weights hold vx_test::fan_in_values of their names.
struct SeededRunner : vx_test::FanInRunner<MiniMaxH3Runner> {
    explicit SeededRunner(const Config& c, const char* model_args = nullptr)
        : FanInRunner(vx_test::made_by, [&](const std::shared_ptr<vx_test::TestResidencyManager>& m) {
              return std::make_unique<MiniMaxH3Runner>(vx_test::helper_backend(), catalogue(c), kPrefix, m,
                                                       model_args);
          }) {}
};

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
    std::vector<ReferenceBlock> blocks{{3, 0, 0}, {0, 1, -1}};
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

TEST(MiniMaxH3Runner, StepsAtBothEndsOfTheScheduleStayFinite) {
    // Timestep 0 is taken as t = 1e-6, so the audio's sigma/t scale stays finite.
    SeededRunner s(small_config());
    const ReferenceStep step;
    for (float timestep : {0.f, 1000.f}) {
        SCOPED_TRACE(timestep);
        const vx::Tensor<float> out =
            s.runner->compute(1, step.packed, vx::Tensor<float>({1}, {timestep}), step.context, step.videos,
                              step.audios, {}, {}, step.blocks, 3, ReferenceStep::kSamplerShift,
                              ReferenceStep::kModelShift, kNaN);
        ASSERT_EQ(out.shape(), step.packed.shape());
        for (float v : out.values()) {
            ASSERT_TRUE(std::isfinite(v));
        }
    }
}

// 256 wide in 4 heads of 64, two layers (the first with low-rank query,
// output and fc1 projections), 24 video and 4 audio channels, one head, a
// 96-wide prompt.
Config tiny_video_config() {
    Config c;
    c.hidden                = 256;
    c.heads                 = 4;
    c.head_dim              = 64;
    c.ffn                   = 512;
    c.time_freq_dim         = 64;
    c.time_hidden_dim       = 256;
    c.time_embed_dim        = 128;
    c.video_latent_channels = 24;
    c.audio_latent_channels = 4;
    c.text_dim              = 96;
    c.rope_freqs            = 8;
    c.refiner_layers        = 2;
    c.layers                = 2;
    c.low_rank              = {{8, 0, 0, 12, 16, 0}, {}};
    return c;
}

// The small network as an image checkpoint: six heads, two time embedders,
// no audio path.
Config image_config() {
    Config c                  = small_config();
    c.audio_latent_channels   = 0;
    c.pdd_num_inference_steps = 6;
    c.two_time                = true;
    return c;
}

TEST(MiniMaxH3Runner, TinyVideoCheckpointStepMatchesTorch) {
    SeededRunner s(tiny_video_config());
    EXPECT_EQ(s.runner->config.hidden, 256);
    EXPECT_EQ(s.runner->config.low_rank.size(), 2u);
    EXPECT_EQ(s.runner->config.low_rank[0].fc1_rank, 16);
    // Reference video 0 with audio clip 0, reference image 1, audio clip 1
    // alone; two text tokens, a video and an audio one.
    const std::vector<vx::Tensor<float>> videos{input("h3s.cv0", {4, 4, 2, 24}), input("h3s.cv1", {4, 4, 1, 24})};
    const std::vector<vx::Tensor<float>> audios{input("h3s.ca0", {2, 2, 4}), input("h3s.ca1", {3, 2, 4})};
    const std::vector<ReferenceBlock> blocks{{3, 0, 0}, {0, 1, -1}, {2, -1, 1}};
    const vx::Tensor<int> ids({4}, {1, 1, 0, 2});
    const vx::Tensor<float> out =
        s.runner->compute(1, input("h3s.x", {4, 4, 5, 25}), vx::Tensor<float>({1}, {700.f}), input("h3s.ctx", {96, 4}),
                          videos, audios, ids, {}, blocks, 3, 12.f, 3.f, kNaN);
    // 80 values a plane: 24 video planes, then 24 audio values and 56 zeros.
    ASSERT_EQ(out.shape(), (vx::TensorShape{4, 4, 5, 25}));
    EXPECT_TRUE(vx_test::near(out.values(), reference("step.tiny"), 1e-3));
}

TEST(MiniMaxH3Runner, CheckpointWithoutAudioPathGeneratesNoAudio) {
    SeededRunner s(image_config());
    // First-frame and end-frame keyframes, both shifts 1 (three time pairs),
    // a step endpoint for the second time embedder and the head bank. The
    // step asks for two audio frames as the image versions' records do.
    const vx::Tensor<float> video = input("h3k.x", {4, 4, 5, 2});
    const vx::Tensor<float> t({1}, {600.f});
    const vx::Tensor<float> ctx = input("h3k.ctx", {48, 3});
    const std::vector<vx::Tensor<float>> keyframes{input("h3k.kf0", {4, 4, 1, 2}), input("h3k.kf1", {4, 4, 1, 2})};
    const vx::Tensor<int> ids({3}, {1, 1, 0});
    const vx::Tensor<int> flags({2}, {0, 1});
    const vx::Tensor<float> out =
        s.runner->compute(1, video, t, ctx, keyframes, {}, ids, flags, {}, 2, 1.f, 1.f, 0.5f);
    ASSERT_EQ(out.shape(), (vx::TensorShape{4, 4, 5, 2}));
    EXPECT_TRUE(vx_test::near(out.values(), reference("step.image"), 1e-3));
    EXPECT_EQ(s.runner->compute(1, video, t, ctx, keyframes, {}, ids, flags, {}, 0, 1.f, 1.f, 0.5f).values(),
              out.values());
    // A latent packed with two planes of audio values keeps its layout: the
    // video prediction, then zero planes.
    const vx::Tensor<float> x =
        pack(4, 4, 5, 4, video.values(), vx_test::fixture_values("h3k.audio", 80 + 48, -1.0, 1.0));
    const vx::Tensor<float> packed_out =
        s.runner->compute(1, x, t, ctx, keyframes, {}, ids, flags, {}, 2, 1.f, 1.f, 0.5f);
    ASSERT_EQ(packed_out.shape(), x.shape());
    std::vector<float> expected = out.values();
    expected.resize(4 * 4 * 5 * 4, 0.f);
    EXPECT_EQ(packed_out.values(), expected);
    // The engine's record: modality ids and end-frame flags in its two int inputs.
    MiniMaxH3Extra extra;
    extra.int_input_a    = &ids;
    extra.int_input_b    = &flags;
    extra.audio_length   = 2;
    extra.sampling_shift = extra.model_shift = 1.f;
    extra.sigma_next     = 0.5f;
    DiffusionParams p = z_image_test::params_of(&x, &t, &ctx);
    p.ref_latents     = &keyframes;
    p.extra           = extra;
    EXPECT_EQ(s.runner->compute(1, p).values(), expected);
    // Reference audio has nowhere to go.
    const std::vector<vx::Tensor<float>> clip{input("h3k.clip", {2, 2, 4})};
    EXPECT_TRUE(s.runner->compute(1, video, t, ctx, {}, clip, {}, {}, {{2, -1, 0}}, 2, 1.f, 1.f, 0.5f).empty());
}

TEST(MiniMaxH3Runner, RefusesStepInputsItCannotLayOut) {
    SeededRunner s(small_config());
    const ReferenceStep ok;
    struct Case {
        const char* what;
        vx::Tensor<float> x;
        vx::Tensor<float> timesteps;
        vx::Tensor<float> context;
        std::vector<vx::Tensor<float>> videos;
        std::vector<vx::Tensor<float>> audios;
        vx::Tensor<int> ids;
        vx::Tensor<int> flags;
        std::vector<ReferenceBlock> blocks;
        int audio_length;
    };
    auto with = [&](const char* what) {
        return Case{what, ok.packed, ok.timesteps, ok.context, ok.videos, ok.audios, {}, {}, ok.blocks, 3};
    };
    std::vector<Case> cases;
    cases.push_back(with("rank 3 latent"));
    cases.back().x = input("r.x", {4, 4, 3});
    cases.push_back(with("a batch of two"));
    cases.back().x = input("r.x", {4, 4, 3, 3, 2});
    cases.push_back(with("odd width"));
    cases.back().x = input("r.x", {5, 4, 3, 3});
    cases.push_back(with("latent one audio value short"));
    cases.back().x = input("r.x", {4, 4, 3, 2});
    cases.push_back(with("no timestep"));
    cases.back().timesteps = vx::Tensor<float>();
    cases.push_back(with("timestep not finite"));
    cases.back().timesteps = vx::Tensor<float>({1}, {kNaN});
    cases.push_back(with("negative audio length"));
    cases.back().audio_length = -1;
    cases.push_back(with("no audio frames for the audio path"));
    cases.back().audio_length = 0;
    cases.push_back(with("no context"));
    cases.back().context = vx::Tensor<float>();
    cases.push_back(with("context of another width"));
    cases.back().context = input("r.ctx", {40, 3});
    cases.push_back(with("condition video of other channels"));
    cases.back().videos[1] = input("r.cv", {4, 4, 1, 3});
    cases.push_back(with("condition video of odd height"));
    cases.back().videos[1] = input("r.cv", {4, 3, 1, 2});
    cases.push_back(with("condition audio of one row"));
    cases.back().audios[0] = input("r.ca", {2, 1, 4});
    cases.push_back(with("fewer modality ids than context tokens"));
    cases.back().ids = vx::Tensor<int>({2}, {1, 1});
    cases.push_back(with("modality id 3"));
    cases.back().ids = vx::Tensor<int>({3}, {1, 3, 1});
    cases.push_back(with("reference item naming a missing video"));
    cases.back().blocks[1].latent_index = 2;
    cases.push_back(with("reference item naming a missing audio clip"));
    cases.back().blocks[0].audio_index = 1;
    cases.push_back(with("audio reference item without a clip"));
    cases.back().blocks[0].audio_index = -1;
    cases.push_back(with("fewer end-frame flags than keyframes"));
    cases.back().blocks = {};
    cases.back().flags  = vx::Tensor<int>({1}, {1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        const vx::Tensor<float> out =
            s.runner->compute(1, c.x, c.timesteps, c.context, c.videos, c.audios, c.ids, c.flags, c.blocks,
                              c.audio_length, ReferenceStep::kSamplerShift, ReferenceStep::kModelShift, kNaN);
        EXPECT_TRUE(out.empty());
        size_t errors = 0;
        for (const vx_test::LogLine& line : log.lines()) {
            errors += line.level == VX_LOG_ERROR;
        }
        EXPECT_GE(errors, 1u);
    }
    // The runner is still usable after the refusals.
    EXPECT_TRUE(vx_test::near(ok.run(*s.runner, ok.packed).values(), ok.expected, 1e-3));
}

TEST(MiniMaxH3Runner, PatchesOtherThanOneByTwoByTwoAreRefused) {
    struct Case {
        int32_t t, h, w;
        bool ok;
    };
    const Case cases[] = {{1, 2, 2, true}, {2, 2, 2, false}, {1, 1, 1, false}, {1, 4, 4, false}, {1, 2, 1, false}};
    for (const Case& c : cases) {
        Config config  = small_config();
        config.patch_t = c.t;
        config.patch_h = c.h;
        config.patch_w = c.w;
        if (c.ok) {
            EXPECT_NO_THROW(check_buildable(config));
        } else {
            EXPECT_THROW(check_buildable(config), std::runtime_error) << c.t << c.h << c.w;
        }
    }
}

TEST(MiniMaxH3Runner, AttentionBudgetFromTheModelArguments) {
    struct Case {
        const char* args;
        float budget;
        size_t warnings;
    };
    const Case cases[] = {
        {nullptr, 2.f, 0},
        {"minimax_h3_attn_chunk_budget=0", 0.f, 0},
        {"minimax_h3_attn_chunk_budget=-1", 2.f, 1},
        {"minimax_h3_attn_chunk_budget=inf", 2.f, 1},
        {"minimax_h3_attn_chunk_budget=nan", 2.f, 1},
        {"minimax_h3_attn_chunk_budget=1.5GiB", 2.f, 1},
        {"minimax_h3_attn_chunk_budget=0.5,minimax_h3_attn_chunk_budget=4", 4.f, 0},
        {"minimax_h3_attn_chunk_budget=3,minimax_h3_attn_chunk_budget=-2", 3.f, 1},
        {"other_budget=7,minimax_h3_attn_chunk_budget=0.25", 0.25f, 0},
    };
    const TensorStorageMap weights = catalogue(small_config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args ? c.args : "(no args)");
        vx_test::LogCapture log;
        MiniMaxH3Runner runner(vx_test::helper_backend(), weights, kPrefix, nullptr, c.args);
        EXPECT_EQ(runner.attn_chunk_budget, c.budget);
        EXPECT_EQ(log.count("ignoring invalid ZoduRuv-U3 model arg"), c.warnings);
        char line[96];
        std::snprintf(line, sizeof line, "ZoduRuv-U3 attention chunk budget: %.3g GiB", double(c.budget));
        EXPECT_EQ(log.count(line), 1u);
        // Every attention of the blocks and of the token refiner gets it.
        std::vector<GGMLBlock*> all;
        runner.model.get_all_blocks(all);
        size_t attentions = 0;
        for (GGMLBlock* block : all) {
            if (auto* a = dynamic_cast<Attention*>(block)) {
                ++attentions;
                EXPECT_EQ(a->chunk_budget, c.budget);
            }
        }
        EXPECT_EQ(attentions, 4u);
    }
}

} // namespace
