// The LTX audio-video layer against the torch float64 re-implementation of
// tests/fixtures/ltxav/generate.py (text cross-attention with and without
// adaLN, gated and ungated attentions, one timestep row or one per token,
// and the video-only step), the adaLN-single source, the parameters the
// layer creates, and the factor 1 of zero gate logits.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/ltxav/ltxav_blocks.h"
#include "support/fixture_values.h"

namespace {

using vx_test::BlockParams;
using vx_test::HelperGraph;
using vx_test::near;

// Runs small LTXAV blocks in a HelperGraph and compares their outputs with stored arrays or with
// values worked out in the test. A block is initialised under the prefix b and seeded, its forward
// builds the graph, and g.run then computes it. Weights and inputs are generated by name, so the
// names here have to agree with those behind the reference arrays. The parameter test stops at
// tensor metadata and computes nothing. Widths equal heads times head size, 2 · 16 = 32 for video
// and 2 · 8 = 16 for audio, with 6 video, 4 audio and 3 text tokens.
constexpr int64_t VD = 32, AD = 16, VH = 2, AH = 2, VDH = 16, ADH = 8, N = 6, A = 4, L = 3;

// The static keeps the arrays loaded after the first call, so the file is read once and later
// lookups reuse it.
const std::vector<float>& reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/ltxav/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// The name handed to the generator includes the prefix given to init. Two blocks initialised under
// the same prefix therefore get equal values for parameters of equal name and shape, which the
// zero gate test relies on.
void seed(BlockParams& p) {
    for (const auto& [name, t] : p.tensors) {
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
}

ggml_tensor* value(HelperGraph& g, const std::string& name, int64_t ne0, int64_t ne1) {
    return g.f32(vx_test::fixture_values(name, ne0 * ne1, -1.0, 1.0), ne0, ne1);
}

// Rotary tables are read from the reference file, under "in." plus the name, instead of being
// generated. Each pair holds one 2 × 2 matrix, and there is one row per token and head.
ggml_tensor* table(HelperGraph& g, const std::string& name, int64_t pairs, int64_t rows) {
    return g.f32(reference("in." + name), 2, 2, pairs, rows);
}

TEST(LTXAVBlocks, LayerMatchesTheReference) {
    struct Case {
        const char* name;
        bool adaln, gated, per_token, audio;
    };
    const Case cases[] = {
        {"plain", false, false, false, true},  {"plain_gated", false, true, false, true},
        {"adaln", true, false, false, true},   {"adaln_gated", true, true, false, true},
        {"pertoken", true, true, true, true},  {"video", true, true, false, false},
    };
    // Without a back-end in the build context the helpers take their plain
    // graph forms instead of the fused rotary and modulation operations.
    for (const Case& c : cases) {
        // Both graph forms are held to the same reference arrays and the same tolerance.
        for (ggml_backend_t context_backend : {vx_test::helper_backend(), ggml_backend_t(nullptr)}) {
            SCOPED_TRACE(std::string(c.name) + (context_backend == nullptr ? ", plain graph forms" : ""));
            const std::string k = c.name;
            // With adaLN a timestep row carries 9 vectors of the stream width (9 · 32 = 288 for
            // video), without it 6 (192). The text context must be as wide as its stream when
            // adaLN is on; the other cases use 24 and 12, so that a context width different from
            // the stream is covered too.
            const int64_t n = c.adaln ? 9 : 6, VC = c.adaln ? VD : 24, AC = c.adaln ? AD : 12;
            // A single timestep row serves the whole stream; the per-token case has one row for
            // each of the 6 video and 4 audio tokens.
            const int64_t rv = c.per_token ? N : 1, ra = c.per_token ? A : 1;
            // The constructor takes gated before adaln, the reverse of the order in Case. The last
            // two switches give the video and the audio feed-forward their output bias.
            LTXAV::BasicAVTransformerBlock block(VD, AD, VH, AH, VDH, ADH, VC, AC, c.gated, c.adaln, false, true, true);
            BlockParams p;
            p.init(block, "b");
            seed(p);

            HelperGraph g(context_backend);
            LTXAV::BasicAVTransformerBlock::Inputs in;
            in.video_context  = value(g, k + ".video_context", VC, L);
            in.audio_context  = value(g, k + ".audio_context", AC, L);
            in.video_timestep = value(g, k + ".video_timestep", n * VD, rv);
            in.audio_timestep = value(g, k + ".audio_timestep", n * AD, ra);
            // The 4 vectors here and the single one of the gate below add up to the 5 rows of the
            // scale_shift_table_a2v_ca tables.
            in.video_cross_ss = value(g, k + ".video_cross_ss", 4 * VD, rv);
            in.audio_cross_ss = value(g, k + ".audio_cross_ss", 4 * AD, ra);
            in.a2v_gate       = value(g, k + ".a2v_gate", VD, rv);
            in.v2a_gate       = value(g, k + ".v2a_gate", AD, ra);
            // Prompt embeddings hold 2 vectors per stream, matching the 2 rows of the prompt
            // tables, which exist only with adaLN.
            if (c.adaln) {
                in.video_prompt_emb = value(g, k + ".video_prompt", 2 * VD, 1);
                in.audio_prompt_emb = value(g, k + ".audio_prompt", 2 * AD, 1);
            }
            in.video_pe       = table(g, k + ".video_pe", VDH / 2, N * VH);
            in.audio_pe       = table(g, k + ".audio_pe", ADH / 2, A * AH);
            // Attention between the streams runs with the audio head layout on both sides, so the
            // video table also has ADH / 2 = 4 pairs per row and N · AH rows, unlike the 8 pairs
            // of video_pe.
            in.video_cross_pe = table(g, k + ".video_cross_pe", ADH / 2, N * AH);
            in.audio_cross_pe = table(g, k + ".audio_cross_pe", ADH / 2, A * AH);
            ggml_tensor* video = value(g, k + ".video", VD, N);
            ggml_tensor* audio = c.audio ? value(g, k + ".audio", AD, A) : nullptr;

            auto [xv, xa] = block.forward(&g.rc, video, audio, in);
            // Without audio there is no second output to reshape, so this case ends before the
            // concatenation.
            if (!c.audio) {
                EXPECT_EQ(xa, nullptr) << "the missing audio stream comes back as it was";
                EXPECT_TRUE(near(g.run(xv), reference(k + ".video_out"), 1e-3));
                continue;
            }
            // Flattening and joining the two streams lets one graph run compute both. The first 32
            // · 6 = 192 values are video, the remaining 16 · 4 = 64 are audio.
            ggml_tensor* both = ggml_concat(g.ctx(), ggml_reshape_1d(g.ctx(), xv, VD * N),
                                            ggml_reshape_1d(g.ctx(), xa, AD * A), 0);
            const std::vector<float> out = g.run(both);
            EXPECT_TRUE(near(std::vector<float>(out.begin(), out.begin() + VD * N), reference(k + ".video_out"), 1e-3));
            EXPECT_TRUE(near(std::vector<float>(out.begin() + VD * N, out.end()), reference(k + ".audio_out"), 1e-3));
        }
    }

    // An audio stream without tokens is returned as given.
    LTXAV::BasicAVTransformerBlock block(VD, AD, VH, AH, VDH, ADH, VD, AD, false, false, false, true, true);
    BlockParams p;
    p.init(block, "b");
    HelperGraph g(vx_test::helper_backend());
    // Only the video's text context and timestep are set. The audio inputs, the cross modulation
    // and the rotary tables keep their defaults, since an empty audio stream must not need them.
    LTXAV::BasicAVTransformerBlock::Inputs in;
    in.video_context  = value(g, "empty.context", VD, L);
    in.video_timestep = value(g, "empty.timestep", 6 * VD, 1);
    ggml_tensor* empty = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, AD, 0, 1);
    // Compares the tensor pointers, so building the graph is enough and nothing is run.
    EXPECT_EQ(block.forward(&g.rc, value(g, "empty.video", VD, N), empty, in).second, empty);
}

TEST(LTXAVBlocks, AdaLayerNormSingleMatchesTheReference) {
    LTXAV::AdaLayerNormSingle ada(32, 6);
    BlockParams p;
    p.init(ada, "b");
    seed(p);
    for (const auto& [name, t] : p.tensors) {
        EXPECT_EQ(t->type, GGML_TYPE_F32) << name;
    }
    HelperGraph g(vx_test::helper_backend());
    // Two timesteps, one fractional and one large, go through together. The modulation has 6 · 32
    // values for each and the embedding 32, so the joined output splits after 384 values.
    auto [m, e] = ada.forward(&g.rc, g.f32({0.25f, 700.0f}, 2));
    ggml_tensor* both = ggml_concat(g.ctx(), ggml_reshape_1d(g.ctx(), m, 6 * 32 * 2),
                                    ggml_reshape_1d(g.ctx(), e, 32 * 2), 0);
    const std::vector<float> out = g.run(both);
    EXPECT_TRUE(near(std::vector<float>(out.begin(), out.begin() + 6 * 32 * 2), reference("adaln.modulation"), 1e-4));
    EXPECT_TRUE(near(std::vector<float>(out.begin() + 6 * 32 * 2, out.end()), reference("adaln.embedded"), 1e-4));
}

TEST(LTXAVBlocks, AdaValuesAddAHalfPrecisionTableToEachTimestepRow) {
    constexpr int64_t D = 8, COUNT = 3, ROWS = 2;
    // The expected sums use the table after its trip through BF16. With the unrounded values,
    // errors of up to about 0.002 near 1 would far exceed the 1e-6 tolerance.
    const std::vector<float> table = vx_test::round_trip(GGML_TYPE_BF16, vx_test::fixture_values("ada.t", D * COUNT, -1, 1));
    const std::vector<float> emb   = vx_test::fixture_values("ada.e", D * COUNT * ROWS, -1, 1);
    HelperGraph g(vx_test::helper_backend());
    ggml_tensor* t = g.input(GGML_TYPE_BF16, table, D, COUNT);
    // Asks for 2 of the 3 table rows starting at row 1, so row 0 must not appear in the result.
    std::vector<ggml_tensor*> v = LTXAV::get_ada_values(&g.rc, t, g.f32(emb, D * COUNT, ROWS), D, COUNT, 1, 2);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(std::vector<int64_t>(v[0]->ne, v[0]->ne + 3), (std::vector<int64_t>{D, 1, ROWS}));
    const std::vector<float> out = g.run(ggml_concat(g.ctx(), v[0], v[1], 1)); // [D, 2, ROWS]
    std::vector<float> expected;
    for (int64_t r = 0; r < ROWS; r++) {
        for (int64_t c = 1; c < 3; c++) {
            for (int64_t i = 0; i < D; i++) {
                // The table row is shared by all timestep rows while the embedding is not: for r =
                // 1, c = 2, i = 0 this adds table[16] and emb[40].
                expected.push_back(table[c * D + i] + emb[(r * COUNT + c) * D + i]);
            }
        }
    }
    EXPECT_TRUE(near(out, expected, 1e-6));
}

TEST(LTXAVBlocks, ParametersFollowTheSwitchesAndTheStoredTypes) {
    auto shapes = [](GGMLBlock& block, const TensorStorageMap& catalogue) {
        // The last argument makes the context hold tensor metadata only, with no memory for
        // weights. Shapes and types are copied into out before the context is freed, because the
        // tensors go with it.
        ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 512, nullptr, true});
        block.init(ctx, catalogue, "b");
        std::map<std::string, ggml_tensor*> tensors;
        block.get_param_tensors(tensors, "b");
        std::map<std::string, std::pair<std::vector<int64_t>, ggml_type>> out;
        for (const auto& [name, t] : tensors) {
            // The search also finds audio_ff.net.2.bias, which contains the same text. Ordinary
            // weights are left out to keep the expected maps short.
            if (name.find("table") != std::string::npos || name.find("gate_logits") != std::string::npos ||
                name.find("ff.net.2.bias") != std::string::npos) {
                out[name] = {std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t)), t->type};
            }
        }
        ggml_free(ctx);
        return out;
    };
    using Shapes = std::map<std::string, std::pair<std::vector<int64_t>, ggml_type>>;
    LTXAV::BasicAVTransformerBlock plain(VD, AD, VH, AH, VDH, ADH, 24, 12, false, false, false, false, true);
    // Comparing whole maps also proves absence: no prompt tables, no gate logits and no video
    // feed-forward bias.
    EXPECT_EQ(shapes(plain, {}), (Shapes{{"b.scale_shift_table", {{VD, 6}, GGML_TYPE_F32}},
                                         {"b.audio_scale_shift_table", {{AD, 6}, GGML_TYPE_F32}},
                                         {"b.scale_shift_table_a2v_ca_video", {{VD, 5}, GGML_TYPE_F32}},
                                         {"b.scale_shift_table_a2v_ca_audio", {{AD, 5}, GGML_TYPE_F32}},
                                         {"b.audio_ff.net.2.bias", {{AD}, GGML_TYPE_F32}}}));
    TensorStorageMap stored;
    // Only this table has a stored type, so it must become BF16 while the prompt table keeps F32.
    stored["b.scale_shift_table"] = vx_test::storage("b.scale_shift_table", GGML_TYPE_BF16, {VD, 9});
    LTXAV::BasicAVTransformerBlock full(VD, AD, VH, AH, VDH, ADH, VD, AD, true, true, false, true, true);
    const Shapes s = shapes(full, stored);
    EXPECT_EQ(s.at("b.scale_shift_table"), std::make_pair(std::vector<int64_t>{VD, 9}, GGML_TYPE_BF16));
    EXPECT_EQ(s.at("b.prompt_scale_shift_table"), std::make_pair(std::vector<int64_t>{VD, 2}, GGML_TYPE_F32));
    EXPECT_EQ(s.at("b.audio_prompt_scale_shift_table").first, (std::vector<int64_t>{AD, 2}));
    // Gate logits map the width of the querying stream to one value per head, and both directions
    // between the streams use the audio head count.
    EXPECT_EQ(s.at("b.audio_to_video_attn.to_gate_logits.weight").first, (std::vector<int64_t>{VD, AH}));
    EXPECT_EQ(s.at("b.video_to_audio_attn.to_gate_logits.weight").first, (std::vector<int64_t>{AD, AH}));
    EXPECT_EQ(s.count("b.ff.net.2.bias"), 1u);

    // Prompt tables modulate the text context: it must have its stream's width.
    struct Refused {
        int64_t video_context, audio_context;
        const char* tensor;
    };
    // Each entry breaks one stream only, 24 against 32 for video or 12 against 16 for audio, so
    // the message must name that stream's table.
    for (const Refused& r : {Refused{24, AD, "b.prompt_scale_shift_table:"},
                             Refused{VD, 12, "b.audio_prompt_scale_shift_table:"}}) {
        SCOPED_TRACE(r.tensor);
        LTXAV::BasicAVTransformerBlock block(VD, AD, VH, AH, VDH, ADH, r.video_context, r.audio_context, false, true,
                                            false, true, true);
        ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 512, nullptr, true});
        try {
            block.init(ctx, {}, "b");
            // ADD_FAILURE records the failure and goes on, so the context below is still freed;
            // FAIL would return from the test at once.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // rfind with position 0 yields 0 only when the message starts with the tensor name.
            EXPECT_EQ(std::string(e.what()).rfind(r.tensor, 0), 0u) << e.what();
        }
        ggml_free(ctx);
    }
}

TEST(LTXAVBlocks, ZeroGateLogitsLeaveTheAttentionUnchanged) {
    HelperGraph g(vx_test::helper_backend());
    const std::vector<float> x = vx_test::fixture_values("gate.x", VD * N, -1.0, 1.0);
    ggml_tensor* input = g.f32(x, VD, N);
    std::vector<ggml_tensor*> outs;
    // Blocks and parameters are kept in vectors because the graph is run after the loop and still
    // uses their tensors.
    std::vector<std::unique_ptr<BlockParams>> params;
    std::vector<std::shared_ptr<LTXAV::CrossAttention>> blocks;
    for (bool gated : {false, true}) {
        blocks.push_back(std::make_shared<LTXAV::CrossAttention>(VD, VD, VH, VDH, gated, false));
        params.push_back(std::make_unique<BlockParams>());
        params.back()->init(*blocks.back(), "b");
        seed(*params.back());
        if (gated) {
            // With weight and bias both zero the logits are 0 for every input, while the other
            // parameters stay equal to those of the ungated block.
            params.back()->set("b.to_gate_logits.weight", std::vector<float>(VD * VH, 0.0f));
            params.back()->set("b.to_gate_logits.bias", std::vector<float>(VH, 0.0f));
        }
        outs.push_back(blocks.back()->forward(&g.rc, input, nullptr, nullptr, nullptr, nullptr));
    }
    // Joining along the width places both results side by side for each token: token 1 has the
    // ungated values at 64 to 95 and the gated ones at 96 to 127.
    const std::vector<float> both = g.run(ggml_concat(g.ctx(), outs[0], outs[1], 0));
    std::vector<float> plain, gated;
    for (int64_t t = 0; t < N; t++) {
        plain.insert(plain.end(), both.begin() + t * 2 * VD, both.begin() + t * 2 * VD + VD);
        gated.insert(gated.end(), both.begin() + t * 2 * VD + VD, both.begin() + (t + 1) * 2 * VD);
    }
    EXPECT_TRUE(near(gated, plain, 1e-6));
    // Two outputs of nothing but zeros would also match, so the plain result has to be non-zero.
    EXPECT_GT(std::fabs(plain[0]) + std::fabs(plain[1]), 0.0f);
}

} // namespace
