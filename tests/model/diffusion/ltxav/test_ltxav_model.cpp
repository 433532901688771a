// The LTX audio-video network: a tiny model (hidden 256, audio 128, 2
// layers, both connectors) against the torch float64 re-implementation of
// tests/fixtures/ltxav/generate.py with and without audio, the routing of
// the text context to the two streams, the keyframe embedding, and the
// inputs the model refuses.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/ltxav/ltxav_model.h"
#include "support/fixture_values.h"

namespace ltxav_model_test {

using vx_test::BlockParams;
using vx_test::HelperGraph;
using vx_test::near;

// The fixture file is read on the first call and kept in a function-local static, so later lookups
// cost no file access.
const std::vector<float>& reference(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/ltxav/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Needs p.init first: it walks the tensors that init collected and would set nothing on an empty
// map. Values depend only on a tensor's name and shape, not on iteration order, so the reference
// generator can produce the same weights without a shared weight file.
void seed(BlockParams& p) {
    for (const auto& [name, t] : p.tensors) {
        p.set(name, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
    }
}

// Angles uniform in +-3 by name -> a rotary table [2, 2, pairs, rows].
ggml_tensor* angle_table(HelperGraph& g, const std::string& name, int64_t pairs, int64_t rows) {
    std::vector<float> table;
    // Each angle becomes one row-major 2x2 rotation: angle 0 gives 1, 0, 0, 1. The four numbers
    // are pushed together because ggml's first dimension runs fastest, which puts them in the two
    // leading extents of the table.
    for (float a : vx_test::fixture_values(name, pairs * rows, -3.0, 3.0)) {
        table.insert(table.end(), {std::cos(a), -std::sin(a), std::sin(a), std::cos(a)});
    }
    return g.f32(table, 2, 2, pairs, rows);
}

// N = 4*2*2 = 16 is the number of video tokens, so a video latent holds N*C = 128 values. An audio
// latent holds MEL*TA*CL = 4*5*2 = 40.
constexpr int64_t W = 4, H = 2, F = 2, C = 8, N = W * H * F, TA = 5, MEL = 4, CL = 2, T = 5;

// The widths have to agree with each other: heads times head width is 4*64 = 256 for video and
// 4*32 = 128 for audio, and each connector is as wide as the cross-attention it feeds. The audio
// channels are mel bins times latent channels, 4*2 = 8. Change one of these and its partners must
// follow.
LTXAV::LTXAVConfig tiny_config() {
    LTXAV::LTXAVConfig c;
    c.in_channels = c.out_channels = C;
    c.hidden_size = c.cross_attention_dim = 256;
    c.num_attention_heads = 4;
    c.attention_head_dim  = 64;
    c.num_layers          = 2;
    c.audio_in_channels = c.audio_out_channels = MEL * CL;
    c.audio_hidden_size = c.audio_cross_attention_dim = 128;
    c.audio_num_attention_heads = 4;
    c.audio_attention_head_dim  = 32;
    c.audio_mel_bins            = MEL;
    c.audio_latent_channels     = CL;
    c.has_video_connector       = true;
    c.video_connector_dim       = 256;
    c.video_connector_heads     = 4;
    c.video_connector_head_dim  = 64;
    c.video_connector_layers    = 1;
    c.has_audio_connector       = true;
    c.audio_connector_dim       = 128;
    c.audio_connector_heads     = 4;
    c.audio_connector_head_dim  = 32;
    c.audio_connector_layers    = 1;
    c.cross_attention_adaln           = true;
    c.gated_self_attention            = true;
    c.has_keyframes_abs_pos_embedding = true;
    return c;
}

TEST(LTXAVModel, TinyModelMatchesTheReference) {
    LTXAV::LTXAVModelBlock model(tiny_config());
    BlockParams p;
    p.init(model, "m");
    seed(p);
    struct Case {
        const char* name;
        bool audio, per_token;
        const char* suffix;
    };
    // Per-token video timesteps with one audio value: the video side of the
    // exchange repeats the audio value to the video length.
    const Case cases[] = {{"video and audio", true, false, ""},
                          {"no audio frames", false, false, ".video_only"},
                          {"one video timestep per token", true, true, ".per_token"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const bool audio = k.audio;
        HelperGraph g(vx_test::helper_backend(), 32768);
        ggml_tensor* vx = g.f32(vx_test::fixture_values("model.vx", W * H * F * C, -1.0, 1.0), W, H, F, C);
        // The video-only case still passes an audio tensor, but one with zero frames. The frame
        // count is what switches the audio stream off here, not a null pointer.
        ggml_tensor* ax = audio ? g.f32(vx_test::fixture_values("model.ax", MEL * TA * CL, -1.0, 1.0), MEL, TA, CL, 1)
                                : ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, MEL, 0, CL, 1);
        // 384 is 256 + 128, the two cross-attention widths side by side, so the model cuts the
        // context into a video and an audio part. With only 5 tokens it counts as unrefined and
        // goes through both connectors.
        ggml_tensor* context = g.f32(vx_test::fixture_values("model.context", 384 * T, -1.0, 1.0), 384, T);
        ggml_tensor* t = k.per_token ? g.f32(vx_test::fixture_values("model.timesteps", N, 0.0, 1.0), N)
                                     : g.f32({0.6f}, 1);
        // A table has half a head's width in pairs and heads times tokens in rows: 64/2 = 32 pairs
        // and 4*16 = 64 rows for video, 32/2 = 16 pairs and 4*5 = 20 rows for audio. Both cross
        // tables use the audio head width. The connector tables cover 1024 positions, the length
        // the 5 text tokens are padded to.
        auto [video, audio_out] = model.forward(
            &g.rc, vx, ax, t, g.f32({0.3f}, 1), context, angle_table(g, "model.video_pe", 32, 4 * N),
            angle_table(g, "model.audio_pe", 16, 4 * TA), angle_table(g, "model.video_cross_pe", 16, 4 * N),
            angle_table(g, "model.audio_cross_pe", 16, 4 * TA), angle_table(g, "model.video_connector_pe", 32, 4 * 1024),
            angle_table(g, "model.audio_connector_pe", 16, 4 * 1024));
        const std::string suffix = k.suffix;
        ASSERT_EQ(std::vector<int64_t>(video->ne, video->ne + 4), (std::vector<int64_t>{W, H, F, C}));
        if (!audio) {
            // With zero audio frames the model returns null for audio, so the loop has to leave
            // before the concatenation below touches it.
            EXPECT_EQ(audio_out, nullptr);
            EXPECT_TRUE(near(g.run(video), reference("model.video_out" + suffix), 1e-3));
            continue;
        }
        ASSERT_NE(audio_out, nullptr);
        ASSERT_EQ(std::vector<int64_t>(audio_out->ne, audio_out->ne + 4), (std::vector<int64_t>{MEL, TA, CL, 1}));
        // Joining the two outputs lets one graph run produce both. The first N*C = 128 values are
        // video and the remaining 40 are audio, which is how the result is cut apart again.
        ggml_tensor* both = ggml_concat(g.ctx(), ggml_reshape_1d(g.ctx(), video, N * C),
                                        ggml_reshape_1d(g.ctx(), audio_out, MEL * TA * CL), 0);
        const std::vector<float> out = g.run(both);
        EXPECT_TRUE(
            near(std::vector<float>(out.begin(), out.begin() + N * C), reference("model.video_out" + suffix), 1e-3));
        EXPECT_TRUE(
            near(std::vector<float>(out.begin() + N * C, out.end()), reference("model.audio_out" + suffix), 1e-3));
    }
}

// No layers, narrow streams.
LTXAV::LTXAVConfig small_config() {
    // Zero layers keep the graphs down to the code around the transformer blocks. Fields not set
    // here keep the defaults of the config, so a test that depends on another field has to set it
    // itself.
    LTXAV::LTXAVConfig c;
    c.num_layers        = 0;
    c.hidden_size       = 8;
    c.audio_hidden_size = 4;
    return c;
}

TEST(LTXAVModel, ContextIsSplitAndRefinedByItsWidth) {
    // Video cross-attention 8 wide, audio 4, caption 8; connectors without
    // layers (registers only: 100 of them, so a refined context is 1100 long).
    LTXAV::LTXAVConfig c   = small_config();
    c.cross_attention_dim = 8;
    c.audio_cross_attention_dim = 4;
    c.caption_channels          = 8;
    c.has_video_connector = c.has_audio_connector = true;
    c.video_connector_dim = 8;
    c.audio_connector_dim = 4;
    c.video_connector_heads = c.audio_connector_heads = 1;
    c.video_connector_head_dim = 8;
    c.audio_connector_head_dim = 4;
    c.video_connector_layers = c.audio_connector_layers = 0;
    // 100 does not divide 1024, so a padded length of 1100 shows that the connector rounds up to
    // whole register sets. With 128 registers the result would be 1024 and look the same as a
    // fixed length.
    c.video_connector_registers = c.audio_connector_registers = 100;
    LTXAV::LTXAVModelBlock model(c);
    BlockParams p;
    p.init(model, "m");
    seed(p);

    struct Case {
        const char* name;
        int64_t width, tokens;
        bool audio;
        int64_t video_width, video_tokens, audio_width, audio_tokens; // audio_width 0: none
        bool shared;                                                  // both streams read the context itself
    };
    // Width 12 is 8 + 4, a split context, and 1023 against 1024 tokens pins the limit from which
    // it is taken as already refined. Width 16 is two caption halves of 8: the first fits the
    // video connector, while the second does not fit the 4-wide audio connector and keeps its 5
    // tokens. Width 7 matches neither layout.
    const Case cases[] = {
        {"split, long enough: taken as refined", 12, 1024, true, 8, 1024, 4, 1024, false},
        {"split, short: both connectors", 12, 1023, true, 8, 1100, 4, 1100, false},
        {"split, no audio wanted", 12, 5, false, 8, 1100, 0, 0, false},
        {"caption halves: only the video connector fits", 16, 5, true, 8, 1100, 8, 5, false},
        {"another width: shared", 7, 5, true, 7, 5, 7, 5, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HelperGraph g(vx_test::helper_backend(), 16384);
        const std::vector<float> values = vx_test::fixture_values("route", k.width * k.tokens, -1.0, 1.0);
        ggml_tensor* context = g.f32(values, k.width, k.tokens);
        // The connectors have no layers here, so null is passed for both of their rotary tables.
        auto [cv, ca] = model.preprocess_contexts(&g.rc, context, nullptr, nullptr, k.audio);
        ASSERT_NE(cv, nullptr);
        EXPECT_EQ(cv->ne[0], k.video_width);
        EXPECT_EQ(cv->ne[1], k.video_tokens);
        if (k.audio_width == 0) {
            EXPECT_EQ(ca, nullptr);
            continue;
        }
        ASSERT_NE(ca, nullptr);
        EXPECT_EQ(ca->ne[0], k.audio_width);
        EXPECT_EQ(ca->ne[1], k.audio_tokens);
        if (k.shared) {
            // Pointer equality is intended: for an unknown width both streams must get the very
            // same tensor, not a slice or a copy of it.
            EXPECT_EQ(cv, context);
            EXPECT_EQ(ca, context);
            continue;
        }
        // The real tokens keep their features: video first, audio after them.
        const std::vector<float> out = g.run(ggml_concat(g.ctx(), ggml_reshape_1d(g.ctx(), ggml_cont(g.ctx(), cv),
                                                                                  cv->ne[0] * cv->ne[1]),
                                                         ggml_reshape_1d(g.ctx(), ggml_cont(g.ctx(), ca),
                                                                         ca->ne[0] * ca->ne[1]),
                                                         0));
        // Only the 1024-token case gets past this line, since its length is the one left unchanged
        // on the video side.
        if (k.video_tokens != k.tokens) {
            continue; // normalised by the connector
        }
        // A step of 511 samples tokens 0, 511 and 1022, enough to expose a wrong row stride
        // without comparing all 1024.
        for (int64_t t = 0; t < k.tokens; t += 511) {
            for (int64_t i = 0; i < k.video_width; i++) {
                // Comparison is exact because the split only moves values. For token 511, video
                // feature i comes from values[511*12 + i] and audio feature i from values[511*12 +
                // 8 + i]; the audio part of out starts at 8*1024 = 8192.
                ASSERT_EQ(out[t * k.video_width + i], values[t * k.width + i]) << t << " " << i;
            }
            for (int64_t i = 0; i < k.audio_width; i++) {
                ASSERT_EQ(out[k.video_width * k.video_tokens + t * k.audio_width + i],
                          values[t * k.width + k.video_width + i])
                    << t << " " << i;
            }
        }
    }
    // Without a context there is nothing to route, so both results are null even though audio is
    // requested.
    HelperGraph g(vx_test::helper_backend());
    auto none = model.preprocess_contexts(&g.rc, nullptr, nullptr, nullptr, true);
    EXPECT_EQ(none.first, nullptr);
    EXPECT_EQ(none.second, nullptr);
}

TEST(LTXAVModel, KeyframeEmbeddingShiftsTheFirstFrameOfEveryBatchEntry) {
    constexpr int64_t D = 3, TOKENS = 5, B = 2;
    LTXAV::LTXAVConfig c = small_config();
    c.hidden_size       = D;
    const std::vector<float> x = vx_test::fixture_values("keyframes.x", D * TOKENS * B, -1.0, 1.0);
    // The offsets are far larger than the inputs, which lie within +-1, and differ per feature, so
    // a missed token or a swapped feature cannot stay within the tolerance.
    const std::vector<float> e = {10.0f, 20.0f, 30.0f};
    for (bool on : {false, true}) {
        c.has_keyframes_abs_pos_embedding = on;
        LTXAV::LTXAVModelBlock model(c);
        BlockParams p;
        p.init(model, "m");
        // The weight is set only with the flag on.
        if (on) {
            p.set("m.keyframes_abs_pos_embedding", e);
        }
        for (int64_t per_frame : {int64_t(0), int64_t(2), TOKENS, TOKENS + 1}) {
            SCOPED_TRACE(std::string(on ? "with" : "without") + " the embedding, " + std::to_string(per_frame));
            HelperGraph g(vx_test::helper_backend());
            ggml_tensor* in  = g.f32(x, D, TOKENS, B);
            ggml_tensor* out = model.apply_keyframes_abs_pos_embedding(&g.rc, in, per_frame);
            // The input tensor itself comes back when the feature is off, when no frame length is
            // given, or when the length exceeds the sequence (6 > 5). A length equal to the
            // sequence, 5, is still valid and shifts each token.
            if (!on || per_frame == 0 || per_frame > TOKENS) {
                EXPECT_EQ(out, in);
                continue;
            }
            std::vector<float> expected = x;
            for (int64_t b = 0; b < B; b++) {
                for (int64_t t = 0; t < per_frame; t++) {
                    for (int64_t d = 0; d < D; d++) {
                        // The offset restarts with each batch entry: for b = 1, t = 0 the first
                        // index is (1*5 + 0)*3 = 15. With per_frame 2, tokens 2 to 4 of both
                        // entries stay as they were.
                        expected[(b * TOKENS + t) * D + d] += e[d];
                    }
                }
            }
            EXPECT_TRUE(near(g.run(out), expected, 1e-6));
        }
    }
}

TEST(LTXAVModel, RefusesLatentsAndTimestepsThatDoNotFit) {
    LTXAV::LTXAVConfig c = tiny_config();
    c.num_layers        = 0;
    c.has_video_connector = c.has_audio_connector = false;
    LTXAV::LTXAVModelBlock model(c);
    BlockParams p;
    p.init(model, "m");
    struct Case {
        const char* name;
        int64_t channels, video_steps, audio_steps;
    };
    // 12 channels are not a multiple of 8, and 2 video timesteps do not pair with 3 audio ones.
    // Each case breaks a single rule and keeps the other inputs fitting, so the exception can be
    // traced to that rule.
    const Case cases[] = {
        {"channel extent not a multiple of the input channels", C + 4, 1, 1},
        {"audio timesteps of another count", C, 2, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HelperGraph g(vx_test::helper_backend());
        ggml_tensor* vx = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, W, H, 1, k.channels);
        ggml_tensor* ax = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, MEL, TA, CL, 1);
        ggml_tensor* t  = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, k.video_steps);
        ggml_tensor* ta = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, k.audio_steps);
        // The exception has to come while the graph is being built. Nothing is computed, which is
        // why the weights are not seeded and the input tensors are never filled.
        EXPECT_THROW(model.forward(&g.rc, vx, ax, t, ta, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                     std::runtime_error);
    }
}

} // namespace ltxav_model_test
