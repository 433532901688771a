// The whole ZoduRuv-U3 transformer at a small configuration against the torch
// re-implementation of tests/fixtures/minimax_h3/generate.py, on a packed
// sequence with a reference video and its audio clip, a reference image,
// generated audio and a generated video.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/timestep_embedding.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/minimax_h3/minimax_h3_fixture.h"
#include "model/diffusion/minimax_h3/minimax_h3_model.h"
#include "support/fixture_values.h"

namespace {

using namespace MiniMaxH3;

using minimax_h3_test::inputs;
using minimax_h3_test::kRoot;
using minimax_h3_test::reference;

// Runs the complete forward pass with every kind of segment present. Weights and inputs are
// generated from their names, so renaming a tensor or an input changes its values and breaks the
// match with the stored reference.
TEST(MiniMaxH3Model, MatchesTorchOnAPackedSequenceWithReferences) {
    const Config c = minimax_h3_test::small_config();
    MiniMaxH3Transformer3DModel model(c);
    vx_test::BlockParams p;
    p.init(model, kRoot);
    for (const auto& [name, t] : p.tensors) {
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
    // Optional parameters exist only when the configuration asks for them: the audio projection is
    // there because this configuration has audio channels.
    EXPECT_EQ(p.tensors.count(kRoot + ".audio_patch_proj.weight"), 1u);
    EXPECT_EQ(p.tensors.count(kRoot + ".hyperflow_gate"), 0u);

    LayoutInputs in;
    in.context_tokens          = 3;
    in.frames                  = 3;
    in.height                  = 4;
    in.width                   = 4;
    in.audio_length            = 3;
    in.condition_videos        = {{2, 4, 4}, {1, 4, 4}};
    in.condition_audio_lengths = {2};
    // The first block pairs condition video 0 with clip 0; the second is an image that uses
    // condition video 1. The tensors passed to forward must keep this order.
    in.reference_blocks        = {{3, 0, 0}, {0, 1, -1}};
    in.raw_time = in.raw_endpoint = 0.4f;
    // Times here are one minus the noise level. Level 0.6 under shift 3 corresponds to 1/3
    // unshifted, which shift 1.8 turns into 0.6 / 1.2667 = 9/19, and 1 - 9/19 = 0.5263158.
    in.model_time = in.model_endpoint = 0.5263158f;
    PackedSequenceLayout layout;
    std::string error;
    ASSERT_TRUE(build_layout(in, &layout, &error)) << error;
    // The time features below are shaped with four rows, one per time pair, so a different count
    // has to stop the test here.
    ASSERT_EQ(layout.times.size(), 4u);
    const int64_t n = static_cast<int64_t>(layout.positions.size() / 3);
    // Context 3, clip 2 * 2 = 4, reference video 2 * 4 = 8, image 4, generated audio 3 * 2 = 6 and
    // generated video 3 * 4 = 12 make 37 tokens.
    ASSERT_EQ(n, 37);

    vx_test::HelperGraph g(vx_test::helper_backend(), 65536);
    // Latents are ordered width, height, frames, channels; audio is ordered frames, two rows,
    // channels.
    ggml_tensor* video = g.f32(inputs("h3m.video", 4 * 4 * 3 * 2), 4, 4, 3, 2);
    ggml_tensor* audio = g.f32(inputs("h3m.audio", 3 * 2 * 4), 3, 2, 4, 1);
    ggml_tensor* ctx   = g.f32(inputs("h3m.ctx", 48 * 3), 48, 3);
    std::vector<ggml_tensor*> cond_videos = {g.f32(inputs("h3m.cv0", 4 * 4 * 2 * 2), 4, 4, 2, 2),
                                             g.f32(inputs("h3m.cv1", 4 * 4 * 1 * 2), 4, 4, 1, 2)};
    std::vector<ggml_tensor*> cond_audios = {g.f32(inputs("h3m.ca0", 2 * 2 * 4), 2, 2, 4)};
    ggml_tensor* positions = g.f32(layout.positions, 3, n);
    TimeInputs time;
    time.features = g.f32(timestep_embedding(layout.times, 24, 10000, true, 1.0f), 24, 4);
    // 0.6 is the noise level that belongs to raw time 0.4. NaN stands for no next level, in line
    // with endpoints that equal their times.
    auto [v, a] = model.forward(&g.rc, video, audio, ctx, cond_videos, cond_audios, positions, time, layout, 0.6f,
                                std::numeric_limits<float>::quiet_NaN());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(vx_test::extents(v), (std::vector<int64_t>{4, 4, 3, 2}));
    EXPECT_EQ(vx_test::extents(a), (std::vector<int64_t>{3, 2, 4, 1}));
    // Both outputs are flattened and joined so that a single run computes them: 4 * 4 * 3 * 2 = 96
    // video values, then 3 * 2 * 4 = 24 audio values, the order in which the expected values are
    // joined below.
    const std::vector<float> out = g.run(ggml_concat(g.ctx(), ggml_reshape_1d(g.ctx(), v, 96), ggml_reshape_1d(g.ctx(), a, 24), 0));
    std::vector<float> expect = reference("model.video");
    const std::vector<float>& expect_audio = reference("model.audio");
    expect.insert(expect.end(), expect_audio.begin(), expect_audio.end());
    EXPECT_TRUE(vx_test::near(out, expect, 1e-3));

    // Collects the cut points in graph order. The comparison covers names, number and order, so
    // adding, dropping or moving a cut in the network has to be matched here.
    std::vector<std::string> cuts;
    for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
        if (vx::ggml_graph_cut::is_graph_cut_tensor(ggml_graph_node(g.graph(), i))) {
            cuts.push_back(ggml_get_name(ggml_graph_node(g.graph(), i)));
        }
    }
    using vx::ggml_graph_cut::make_graph_cut_name;
    EXPECT_EQ(cuts, (std::vector<std::string>{make_graph_cut_name("minimax_h3.condition_proj", "hidden_states"),
                                              make_graph_cut_name("minimax_h3.token_refiner.blocks.0", "hidden_states"),
                                              make_graph_cut_name("minimax_h3.token_refiner.blocks.1", "hidden_states"),
                                              make_graph_cut_name("minimax_h3.blocks.0", "hidden_states"),
                                              make_graph_cut_name("minimax_h3.blocks.1", "hidden_states")}));
}

// Covers the configuration without audio channels: forward takes a null audio tensor and returns
// null for the audio result. It also turns on the second time embedder, which reads the endpoints,
// and the bank of output heads.
TEST(MiniMaxH3Model, ImageVariantWithKeyframesHeadBankAndTwoTimesMatchesTorch) {
    Config c                   = minimax_h3_test::small_config();
    c.audio_latent_channels    = 0;
    c.pdd_num_inference_steps  = 6;
    c.two_time                 = true;
    MiniMaxH3Transformer3DModel model(c);
    vx_test::BlockParams p;
    p.init(model, "h3i");
    for (const auto& [name, t] : p.tensors) {
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
    EXPECT_EQ(p.tensors.count("h3i.audio_patch_proj.weight"), 0u);
    EXPECT_EQ(p.tensors.count("h3i.endpoint_time_embedder.proj_in.weight"), 1u);

    LayoutInputs in;
    in.context_tokens            = 3;
    in.frames                    = 5;
    in.height                    = 4;
    in.width                     = 4;
    in.condition_videos          = {{1, 4, 4}, {1, 4, 4}};
    in.condition_end_frame_flags = {0, 1};
    in.context_modality_ids      = {1, 1, 0};
    in.raw_time                  = 0.4f;
    // The endpoints now differ from the times. Raw endpoint 0.5 is one minus the next noise level
    // 0.5, the last argument of forward.
    in.raw_endpoint              = 0.5f;
    in.model_time                = 0.52f;
    in.model_endpoint            = 0.6f;
    PackedSequenceLayout layout;
    std::string error;
    ASSERT_TRUE(build_layout(in, &layout, &error)) << error;
    // Four pairs exist although no audio is generated; the model pair is kept either way.
    ASSERT_EQ(layout.times.size(), 4u);
    const int64_t n = static_cast<int64_t>(layout.positions.size() / 3);
    // Context 3, two keyframes of 4 tokens and 5 * 4 = 20 video tokens make 31.
    ASSERT_EQ(n, 31);

    vx_test::HelperGraph g(vx_test::helper_backend(), 65536);
    ggml_tensor* video = g.f32(inputs("h3i.video", 4 * 4 * 5 * 2), 4, 4, 5, 2);
    ggml_tensor* ctx   = g.f32(inputs("h3i.ctx", 48 * 3), 48, 3);
    std::vector<ggml_tensor*> keyframes = {g.f32(inputs("h3i.kf0", 32), 4, 4, 1, 2),
                                           g.f32(inputs("h3i.kf1", 32), 4, 4, 1, 2)};
    TimeInputs time;
    time.features          = g.f32(timestep_embedding(layout.times, 24, 10000, true, 1.0f), 24, 4);
    // Endpoint features need the same four rows as the time features, since row i of both
    // describes pair i.
    time.endpoint_features = g.f32(timestep_embedding(layout.endpoints, 24, 10000, true, 1.0f), 24, 4);
    auto [v, a] = model.forward(&g.rc, video, nullptr, ctx, keyframes, {}, g.f32(layout.positions, 3, n), time,
                                layout, 0.6f, 0.5f);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(vx_test::extents(v), (std::vector<int64_t>{4, 4, 5, 2}));
    EXPECT_TRUE(vx_test::near(g.run(v), reference("image.video"), 1e-3));
}

// With `adaln_curve` set, the time embedding is read from a learned table of that many rows and
// the embedder's projection weights do not exist. Only the table is filled, as only time_embedding
// is run.
TEST(MiniMaxH3Model, LearnedTimeTableInterpolatesBetweenRows) {
    Config c      = minimax_h3_test::small_config();
    c.adaln_curve = 5;
    MiniMaxH3Transformer3DModel model(c);
    vx_test::BlockParams p;
    p.init(model, kRoot);
    EXPECT_EQ(p.tensors.count(kRoot + ".time_embedder.proj_in.weight"), 0u);
    std::vector<float> table(32 * 5);
    // Each entry is its column plus 100 times its row, so a result shows which rows were mixed and
    // in what proportion.
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i % 32) + 100.f * static_cast<float>(i / 32);
    p.set(kRoot + ".adaln_t_table", table);
    vx_test::HelperGraph g(vx_test::helper_backend());
    TimeInputs time;
    // Two times, each given as a lower row, an upper row and the fraction between them. The second
    // uses fraction 1 between rows 3 and 4, which reaches the last row without an index past the
    // table.
    time.lower     = g.typed<int32_t>(GGML_TYPE_I32, {0, 3}, 2);
    time.upper     = g.typed<int32_t>(GGML_TYPE_I32, {1, 4}, 2);
    time.fractions = g.f32({0.25f, 1.f}, 1, 2);
    const std::vector<float> out = g.run(model.time_embedding(&g.rc, time));
    ASSERT_EQ(out.size(), 64u);
    for (int j = 0; j < 32; ++j) {
        EXPECT_FLOAT_EQ(out[static_cast<size_t>(j)], j + 25.f) << j;        // row 0 + 0.25 of the way to row 1
        EXPECT_FLOAT_EQ(out[static_cast<size_t>(32 + j)], j + 400.f) << j;  // row 4
    }
}

// The audio values are appended to the video as extra channel planes, rounded up to whole planes.
TEST(MiniMaxH3Model, MergedOutputPadsTheAudioToWholePlanes) {
    struct Case {
        int64_t audio_length, channels;
        int64_t planes;
    };
    // 2x2x1 video planes of 4 values: 3·2·1 = 6 audio values take 2 planes
    // (2 zeros), 2·2·2 = 8 exactly 2, 1·2·1 = 2 one plane.
    const Case cases[] = {{3, 1, 2}, {2, 2, 2}, {1, 1, 1}};
    for (const Case& c : cases) {
        vx_test::HelperGraph g(vx_test::helper_backend());
        const std::vector<float> video = {1, 2, 3, 4, 5, 6, 7, 8};
        std::vector<float> audio;
        // Audio values are negative and start at -1, so they cannot be mistaken for the positive
        // video values or for the zero padding.
        for (int64_t i = 0; i < c.audio_length * 2 * c.channels; ++i) audio.push_back(-1.f - static_cast<float>(i));
        ggml_tensor* out = merge_av_latents(&g.rc, g.f32(video, 2, 2, 1, 2), g.f32(audio, c.audio_length, 2, c.channels, 1));
        EXPECT_EQ(vx_test::extents(out), (std::vector<int64_t>{2, 2, 1, 2 + c.planes})) << c.audio_length;
        std::vector<float> expect = video;
        expect.insert(expect.end(), audio.begin(), audio.end());
        expect.resize(static_cast<size_t>(4 * (2 + c.planes)), 0.f);
        // Exact equality holds because merging only moves values and adds zeros.
        EXPECT_EQ(g.run(out), expect) << c.audio_length;
    }
    vx_test::HelperGraph g(vx_test::helper_backend());
    ggml_tensor* video = g.f32({1, 2, 3, 4}, 2, 2, 1, 1);
    // Without audio the video tensor itself comes back, checked by pointer, so no node is added.
    EXPECT_EQ(merge_av_latents(&g.rc, video, nullptr), video);
}

// A context 64 wide already has the model's width, unlike the 48-wide text of the first test, and
// is returned as the same tensor. Nothing is computed, which is why the weights are never set.
TEST(MiniMaxH3Model, ContextOfModelWidthSkipsProjectionAndRefiner) {
    const Config c = minimax_h3_test::small_config();
    MiniMaxH3Transformer3DModel model(c);
    vx_test::BlockParams p;
    p.init(model, kRoot);
    vx_test::HelperGraph g(vx_test::helper_backend());
    ggml_tensor* ctx = g.f32(inputs("h3m.ctx", 64 * 3), 64, 3);
    EXPECT_EQ(model.refine_context(&g.rc, ctx), ctx);
}

}  // namespace
