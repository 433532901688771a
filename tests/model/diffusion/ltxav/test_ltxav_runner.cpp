// The LTX audio-video runner on a tiny network: a packed step against the
// network run on the two halves, the merged layout with its zero fill, the
// separate audio latent taking precedence, the cached rotary tables and their
// keys, the connector table lengths, and the packed inputs and text contexts
// it refuses.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "conditioning/llm_cond/llm_cond_fixture.h"
#include "conditioning/ltxav/ltxav_conditioner.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/ltxav/ltxav.h"
#include "model/diffusion/ltxav/ltxav_extra.h"
#include "model/diffusion/z_image/z_image_fixture.h"
#include "model/te/llm_runner.h"
#include "pipeline/model_builders.h"
#include "support/block_catalogue.h"
#include "support/builder_context.h"
#include "support/capture.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"

namespace ltxav_runner_test {

using vx_test::HelperGraph;
using vx_test::near;
using z_image_test::input;
using z_image_test::kPrefix;

// The audio latent layout is fixed by the audio codec: 16 mel bins, 8 channels.
constexpr int64_t C = 8, MEL = 16, CL = 8;

// Video 64 wide in 2 heads, audio 32 wide in 2 heads, one gated layer; both
// connectors (one gated layer, 128 registers) on the halves of a 96-wide
// context.
LTXAV::LTXAVConfig tiny_config() {
    LTXAV::LTXAVConfig c;
    c.in_channels = c.out_channels = C;
    c.hidden_size = c.cross_attention_dim = 64;
    c.num_attention_heads                 = 2;
    c.attention_head_dim                  = 32;
    c.num_layers                          = 1;
    c.audio_in_channels = c.audio_out_channels = MEL * CL;
    c.audio_hidden_size = c.audio_cross_attention_dim = 32;
    c.audio_num_attention_heads                       = 2;
    c.audio_attention_head_dim                        = 16;
    c.has_video_connector                             = true;
    c.video_connector_dim                             = 64;
    c.video_connector_heads                           = 2;
    c.video_connector_head_dim                        = 32;
    c.video_connector_layers                          = 1;
    c.has_audio_connector                             = true;
    c.audio_connector_dim                             = 32;
    c.audio_connector_heads                           = 2;
    c.audio_connector_head_dim                        = 16;
    c.audio_connector_layers                          = 1;
    // Gate logits carry the head counts the detection reads.
    c.gated_self_attention = c.video_connector_gated_attention = c.audio_connector_gated_attention = true;
    return c;
}

// Entries of every weight of a network of `c`, stored as the network asks for.
TensorStorageMap catalogue(const LTXAV::LTXAVConfig& c) {
    return vx_test::block_catalogue(LTXAV::LTXAVModelBlock(c), kPrefix, std::nullopt);
}

// A runner of the tiny network whose weights hold vx_test::fan_in_values of
// their names.
struct SeededRunner : vx_test::FanInRunner<LTXAV::LTXAVRunner> {
    explicit SeededRunner(const LTXAV::LTXAVConfig& c = tiny_config()) : FanInRunner(catalogue(c), kPrefix) {}

    const vx::PECache::Entry* table(const std::string& name) const {
        auto it = runner->pe_cache.entries.find(name);
        return it == runner->pe_cache.entries.end() || it->second.empty() ? nullptr : &it->second.front();
    }
};

// x [W, H, T, channels] whose first C planes are `video` and whose next
// values are `audio`, the rest zero.
vx::Tensor<float> pack(int64_t W, int64_t H, int64_t T, int64_t channels, const std::vector<float>& video,
                       const std::vector<float>& audio) {
    std::vector<float> v(W * H * T * channels, 0.0f);
    std::copy(video.begin(), video.end(), v.begin());
    std::copy(audio.begin(), audio.end(), v.begin() + video.size());
    return vx::Tensor<float>({W, H, T, channels}, std::move(v));
}

ggml_tensor* table_input(HelperGraph& g, const vx::PECache::Entry* e) {
    if (e == nullptr) {
        return nullptr;
    }
    const auto& s = e->value.shape();
    return g.f32(e->value.values(), s[0], s[1], s[2], s[3]);
}

TEST(LTXAVRunner, DetectsTheTinyNetwork) {
    const LTXAV::LTXAVConfig c = LTXAV::LTXAVConfig::detect_from_weights(catalogue(tiny_config()), kPrefix);
    EXPECT_EQ(c.in_channels, C);
    EXPECT_EQ(c.hidden_size, 64);
    EXPECT_EQ(c.num_attention_heads, 2);
    EXPECT_EQ(c.audio_hidden_size, 32);
    EXPECT_EQ(c.audio_num_attention_heads, 2);
    EXPECT_TRUE(c.has_video_connector && c.has_audio_connector);
    EXPECT_EQ(c.video_connector_registers, 128);
}

TEST(LTXAVRunner, RefusesAStreamItCannotSplitIntoHeads) {
    // 72 wide without gate logits: no head width fits, so the detected heads
    // do not make up the stream's width.
    LTXAV::LTXAVConfig c      = tiny_config();
    c.gated_self_attention   = false;
    c.hidden_size            = c.cross_attention_dim = c.video_connector_dim = 72;
    c.attention_head_dim     = c.video_connector_head_dim = 36;
    auto manager             = std::make_shared<vx_test::TestResidencyManager>();
    EXPECT_THROW(LTXAV::LTXAVRunner(vx_test::helper_backend(), catalogue(c), kPrefix, manager), std::runtime_error);
}

TEST(LTXAVRunner, PackedStepEqualsTheNetworkOnTheHalves) {
    SeededRunner s;
    // 5·3·2 = 30 values a plane; 3 audio frames are 384 values: 12 whole
    // planes and 24 values of a 13th, followed by 6 zeros.
    const int64_t W = 5, H = 3, T = 2, G = W * H * T, TA = 3, NA = MEL * TA * CL, PLANES = 13;
    const std::vector<float> video = vx_test::fixture_values("runner.video", G * C, -1.0, 1.0);
    const std::vector<float> audio = vx_test::fixture_values("runner.audio", NA, -1.0, 1.0);
    const vx::Tensor<float> t({1}, {0.7f});
    const vx::Tensor<float> context = input("runner.context", {96, 5});
    const vx::Tensor<float> empty;

    // A packed latent with one spare plane beyond the audio (ignored).
    const vx::Tensor<float> x = pack(W, H, T, C + PLANES + 1, video, audio);
    const vx::Tensor<float> out = s.runner->compute(1, x, t, context, empty, empty, int(TA), 25.0f, empty);
    ASSERT_EQ(out.shape(), (vx::TensorShape{W, H, T, C + PLANES}));

    // The network on the halves, with the tables the runner cached.
    for (const char* name : {"ltxav_video_pe", "ltxav_audio_pe", "ltxav_video_cross_pe", "ltxav_audio_cross_pe",
                             "ltxav_video_connector_pe", "ltxav_audio_connector_pe"}) {
        EXPECT_NE(s.table(name), nullptr) << name;
    }
    EXPECT_EQ(s.table("ltxav_video_connector_pe")->value.shape(), (vx::TensorShape{2, 2, 16, 2 * 1024}));
    HelperGraph g(vx_test::helper_backend(), 32768);
    auto [v_out, a_out] = s.runner->model.forward(
        &g.rc, g.f32(video, W, H, T, C), g.f32(audio, MEL, TA, CL, 1), g.f32({0.7f}, 1), nullptr,
        g.f32(context.values(), 96, 5), table_input(g, s.table("ltxav_video_pe")),
        table_input(g, s.table("ltxav_audio_pe")), table_input(g, s.table("ltxav_video_cross_pe")),
        table_input(g, s.table("ltxav_audio_cross_pe")), table_input(g, s.table("ltxav_video_connector_pe")),
        table_input(g, s.table("ltxav_audio_connector_pe")));
    ASSERT_NE(a_out, nullptr);
    const std::vector<float> both = g.run(ggml_concat(g.ctx(), ggml_reshape_1d(g.ctx(), v_out, G * C),
                                                      ggml_reshape_1d(g.ctx(), ggml_cont(g.ctx(), a_out), NA), 0));
    std::vector<float> expected = both;
    expected.resize(G * (C + PLANES), 0.0f); // zero fill of the last plane
    EXPECT_TRUE(near(out.values(), expected, 1e-5));

    // The same audio given apart from x wins over what x packs.
    const vx::Tensor<float> separate({MEL, TA, CL, 1}, std::vector<float>(audio));
    const vx::Tensor<float> other =
        pack(W, H, T, C + PLANES, video, vx_test::fixture_values("runner.other", NA, -1.0, 1.0));
    const vx::Tensor<float> out2 = s.runner->compute(1, other, t, context, separate, empty, int(TA), 25.0f, empty);
    EXPECT_TRUE(near(out2.values(), expected, 1e-5));

    // A rank-5 latent gives a rank-5 result.
    const vx::Tensor<float> x5({W, H, T, C + PLANES, 1}, std::vector<float>(x.values().begin(),
                                                                         x.values().begin() + G * (C + PLANES)));
    const vx::Tensor<float> out5 = s.runner->compute(1, x5, t, context, empty, empty, int(TA), 25.0f, empty);
    EXPECT_EQ(out5.shape(), (vx::TensorShape{W, H, T, C + PLANES, 1}));
    EXPECT_TRUE(near(out5.values(), expected, 1e-5));
}

TEST(LTXAVRunner, TablesAreBuiltOncePerGenerationAndKeyedOnTheFrameRate) {
    SeededRunner s;
    const int64_t W = 2, H = 2, T = 2, G = W * H * T, TA = 1;
    const vx::Tensor<float> x =
        pack(W, H, T, C + MEL * CL / G, vx_test::fixture_values("runner.v", G * C, -1.0, 1.0),
             vx_test::fixture_values("runner.a", MEL * CL, -1.0, 1.0));
    const vx::Tensor<float> empty;
    ASSERT_FALSE(s.runner->compute(1, x, vx::Tensor<float>({1}, {0.9f}), empty, empty, empty, TA, 0.0f, empty).empty());
    const vx::PECache::Entry* first = s.table("ltxav_video_pe");
    ASSERT_NE(first, nullptr);
    const float* data        = first->value.values().data();
    const std::string at_zero = first->values;

    // A later step (other timestep, frame rate 24 stated) reuses every table.
    ASSERT_FALSE(
        s.runner->compute(1, x, vx::Tensor<float>({1}, {0.5f}), empty, empty, empty, TA, 24.0f, empty).empty());
    EXPECT_EQ(s.table("ltxav_video_pe")->values, at_zero);
    EXPECT_EQ(s.table("ltxav_video_pe")->value.values().data(), data);
    EXPECT_FALSE(s.runner->compute(1, x, vx::Tensor<float>({1}, {0.5f}), empty, empty, empty, TA, -3.0f, empty)
                     .empty());
    EXPECT_EQ(s.table("ltxav_video_pe")->values, at_zero);

    // Another frame rate is another table.
    ASSERT_FALSE(
        s.runner->compute(1, x, vx::Tensor<float>({1}, {0.5f}), empty, empty, empty, TA, 25.0f, empty).empty());
    EXPECT_NE(s.table("ltxav_video_pe")->values, at_zero);
}

TEST(LTXAVRunner, VideoOnlyStepsBuildNoAudioTables) {
    struct Case {
        const char* what;
        int64_t channels;
        int audio_length;
    };
    const int64_t W = 2, H = 2, T = 2;
    const Case cases[] = {{"no audio frames, extra channels dropped", C + 16, 0},
                          {"exactly the video channels", C, 2}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SeededRunner s;
        const vx::Tensor<float> x = input("runner.x", {W, H, T, k.channels});
        const vx::Tensor<float> empty;
        const vx::Tensor<float> out =
            s.runner->compute(1, x, vx::Tensor<float>({1}, {0.9f}), empty, empty, empty, k.audio_length, 24.0f, empty);
        EXPECT_EQ(out.shape(), (vx::TensorShape{W, H, T, C}));
        EXPECT_NE(s.table("ltxav_video_pe"), nullptr);
        for (const char* name : {"ltxav_audio_pe", "ltxav_video_cross_pe", "ltxav_audio_cross_pe",
                                 "ltxav_video_connector_pe", "ltxav_audio_connector_pe"}) {
            EXPECT_EQ(s.table(name), nullptr) << name;
        }
    }
}

TEST(LTXAVRunner, ConnectorTablesCoverTheRegisterPaddedText) {
    SeededRunner s;
    struct Case {
        const char* what;
        int64_t width, tokens;
        bool audio;
        int64_t expected;
    };
    // Split width 96 = 64 video + 32 audio; caption width 2·3840.
    const Case cases[] = {
        {"split context, short", 96, 300, false, 1024},
        {"split context, audio half", 96, 5, true, 1024},
        {"split context of 1024 tokens is already refined", 96, 1024, false, 0},
        {"split context of 1100 tokens", 96, 1100, true, 0},
        {"connector width at any length", 64, 1100, false, 1152},
        {"audio connector width", 32, 1025, true, 1152},
        {"caption pair: halves 3840 wide fit no connector", 7680, 10, false, 0},
        {"another width", 48, 10, false, 0},
        {"video width on the audio connector", 64, 10, true, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(s.runner->connector_tokens(k.width, k.tokens, k.audio), k.expected);
    }
}

TEST(LTXAVRunner, RefusesPackedInputsThatDoNotFit) {
    SeededRunner s;
    const vx::Tensor<float> t({1}, {0.9f});
    const vx::Tensor<float> empty;
    struct Case {
        const char* what;
        vx::TensorShape x;
        int audio_length;
        vx::TensorShape audio;
    };
    // 2·2·2 = 8 values a plane; one audio frame needs 128 values = 16 planes.
    const Case cases[] = {
        {"rank 3", {2, 2, 2}, 0, {}},
        {"rank 6", {2, 2, 2, C, 1, 1}, 0, {}},
        {"a batch of two", {2, 2, 2, C, 2}, 0, {}},
        {"fewer channels than the video", {2, 2, 2, C - 1}, 0, {}},
        {"packed audio one value short", {2, 2, 2, C + 15}, 1, {}},
        {"a negative audio length", {2, 2, 2, C}, -1, {}},
        {"separate audio of other mel bins", {2, 2, 2, C}, 1, {MEL / 2, 1, CL, 1}},
        {"separate audio of other channels", {2, 2, 2, C}, 1, {MEL, 1, CL + 1, 1}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const vx::Tensor<float> x     = input("refuse.x", k.x);
        const vx::Tensor<float> audio = k.audio.empty() ? empty : input("refuse.a", k.audio);
        EXPECT_TRUE(s.runner->compute(1, x, t, empty, audio, empty, k.audio_length, 24.0f, empty).empty());
    }
    // An empty latent through the step entry is refused as well.
    LTXAVExtra extra;
    DiffusionParams p = z_image_test::params_of(&empty, &t, nullptr);
    p.extra           = extra;
    EXPECT_TRUE(s.runner->compute(1, p).empty());
}

TEST(LTXAVRunner, ModulatedTextContextsRefuseRowsTheyCannotApply) {
    // Prompt tables, no connectors: the context's 96 values a token split into
    // the two halves reach the cross-attentions with their token count.
    LTXAV::LTXAVConfig c     = tiny_config();
    c.cross_attention_adaln = true;
    c.has_video_connector = c.has_audio_connector = false;
    SeededRunner s(c);
    ASSERT_TRUE(s.runner->config.cross_attention_adaln);
    const vx::Tensor<float> empty;
    const vx::Tensor<float> x = input("prompt.x", {2, 2, 2, C}); // 8 video tokens
    struct Case {
        const char* what;
        int64_t rows;           // timestep rows
        int64_t context_tokens; // 0: no context
        const char* error;      // empty: runs
    };
    const Case cases[] = {
        {"one row", 1, 5, ""},
        {"one row per token of the video and of the context", 8, 8, ""},
        {"no text context", 1, 0, "the modulated text cross-attention needs a text context"},
        {"one row per video token, not per context token", 8, 5, "neither one per batch entry nor one per token"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const vx::Tensor<float> t = input("prompt.t", {k.rows});
        const vx::Tensor<float> context =
            k.context_tokens > 0 ? input("prompt.context", {96, k.context_tokens}) : empty;
        vx_test::LogCapture log;
        const vx::Tensor<float> out = s.runner->compute(1, x, t, context, empty, empty, 0, 24.0f, empty);
        if (*k.error == '\0') {
            EXPECT_EQ(out.shape(), (vx::TensorShape{2, 2, 2, C}));
        } else {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(log.count(k.error), 1u);
        }
    }
}

// The record's builder: the Gemma conditioner under "text_encoders.llm" with
// the aggregate projection under "text_embedding_projection", and the runner
// under "model.diffusion_model"; a transformer the runner refuses fails the
// build and leaves the caller's runners alone.
TEST(LTXAVRunner, BuilderMakesTheGemmaConditionerAndTheRunner) {
    struct Files {
        vx_test::BuilderContext b{VERSION_LTXAV};
        explicit Files(const LTXAV::LTXAVConfig& transformer) {
            b.tensors = vx_test::tiny_llm_catalogue(vx_test::tiny_llm(LLM::LLMArch::GEMMA3_12B, 32, 1, 64), false);
            for (const auto& [name, storage] : catalogue(transformer)) {
                b.tensors[name] = storage;
            }
            b.add("text_embedding_projection.video_aggregate_embed.weight", 188160, 4096);
            b.add("text_embedding_projection.audio_aggregate_embed.weight", 188160, 2048);
        }
    };
    Files files(tiny_config());
    vx::model_builders::CoreRunners runners;
    vx_test::LogCapture log;
    ASSERT_TRUE(vx::model_builders::build_core_runners(files.b.context, runners));
    EXPECT_EQ(log.count("ltxav text encoder: gemma 3"), 1u);

    auto* conditioner = dynamic_cast<LTXAVEmbedder*>(runners.conditioner.get());
    ASSERT_NE(conditioner, nullptr);
    EXPECT_TRUE(conditioner->aggregate);
    ASSERT_NE(conditioner->text_encoder->runner(), nullptr);
    EXPECT_EQ(conditioner->text_encoder->runner()->config.arch, LLM::LLMArch::GEMMA3_12B);
    std::map<std::string, ggml_tensor*> params;
    conditioner->get_param_tensors(params);
    EXPECT_EQ(params.count("text_encoders.llm.model.layers.0.self_attn.q_proj.weight"), 1u);
    EXPECT_EQ(params.count("text_embedding_projection.audio_aggregate_embed.bias"), 1u);

    auto* runner = dynamic_cast<LTXAV::LTXAVRunner*>(runners.diffusion_model.get());
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->config.audio_hidden_size, 32);
    params.clear();
    runner->get_param_tensors(params, "model.diffusion_model");
    EXPECT_EQ(params.count("model.diffusion_model.audio_embeddings_connector.learnable_registers"), 1u);

    // 72 wide without gate logits: heads that do not make up the width.
    LTXAV::LTXAVConfig uneven = tiny_config();
    uneven.gated_self_attention = false;
    uneven.hidden_size = uneven.cross_attention_dim = uneven.video_connector_dim = 72;
    uneven.attention_head_dim = uneven.video_connector_head_dim = 36;
    Files refused(uneven);
    const auto kept = runners.diffusion_model;
    EXPECT_FALSE(vx::model_builders::build_core_runners(refused.b.context, runners));
    EXPECT_EQ(log.count("failed to build model runners: ltxav: the video stream is 72 wide"), 1u);
    EXPECT_EQ(runners.diffusion_model, kept);
}

} // namespace ltxav_runner_test
