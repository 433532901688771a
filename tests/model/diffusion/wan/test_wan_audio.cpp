// The speech conditioning of the Wan transformer: a small speech model with
// speech features against the torch re-implementation of
// tests/fixtures/wan/generate.py, the causality of the audio encoder, the
// injector's reference tokens, and the runner's speech input.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/diffusion/wan/wan.h"
#include "model/diffusion/wan/wan_audio.h"
#include "model/diffusion/wan/wan_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"

namespace {

using vx_test::fixture_values;
using vx_test::HelperGraph;
using wan_test::kPrefix;

// Shared by the network's configuration and by the feature rows the tests generate; the two must
// agree, or the audio encoder gets rows of the wrong width.
constexpr int64_t kAudioIn = 16;

// The small network with 16-wide speech features and an injection after
// both blocks.
WAN::WanConfig speech_config() {
    WAN::WanConfig c           = wan_test::small_config("s2v");
    c.audio_feature_dim        = kAudioIn;
    // Block indices counted from 0. They have to lie below the number of blocks, which is 2 in the
    // small network.
    c.audio_injection_layers   = {0, 1};
    return c;
}

TEST(WanSpeech, SmallSpeechNetworkMatchesTorch) {
    constexpr int W = 4, H = 4;
    struct Case {
        const char* name;
        int T;
        std::vector<float> timesteps;
    };
    // The timestep lists have as many entries as the clip has frames, since a reference latent
    // goes with one timestep per frame.
    const Case cases[] = {{"s2v_audio1", 1, {700.0f}}, {"s2v_audio3", 3, {900.0f, 700.0f, 500.0f}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WAN::WanConfig config = speech_config();
        WAN::Wan model(config);
        vx_test::BlockParams p;
        p.init(model, kPrefix);
        wan_test::seed(p);
        HelperGraph g(vx_test::helper_backend());
        const std::string n = c.name;
        ggml_tensor* x     = g.f32(fixture_values(n + ".x", W * H * c.T * 4, -1.0, 1.0), W, H, c.T, 4);
        ggml_tensor* t     = g.f32(c.timesteps, c.T);
        ggml_tensor* ctx   = g.f32(fixture_values(n + ".context", 32 * 5, -1.0, 1.0), 32, 5, 1);
        ggml_tensor* ref   = g.f32(fixture_values(n + ".ref", W * H * 4, -1.0, 1.0), W, H, 1, 4);
        // Speech comes as [features, rows, planes] with four rows per latent frame and 25 planes.
        // Three frames take 16 * 12 * 25 = 4800 values.
        ggml_tensor* audio = g.f32(fixture_values(n + ".audio", kAudioIn * 4 * c.T * 25, -1.0, 1.0), kAudioIn,
                                   4 * c.T, 25);
        // The arguments after `W` add one reference frame of the same size to the table. A 4 x 4
        // latent has 2 x 2 patches, so three video frames and the reference need (3 + 1) * 4 = 16
        // rows.
        const vx::Tensor<float> table = WAN::wan_rope_table(config, c.T, H, W, 1, H, W);
        ggml_tensor* pe = g.f32(table.values(), 2, 2, 64, table.shape()[3]);
        ggml_tensor* y  = model.forward(&g.rc, x, t, ctx, pe, nullptr, nullptr, 1.0f, 1, audio, ref);
        // The frame count is that of `x`: the reference joins the token sequence but must not
        // appear in the output.
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{W, H, c.T, 4}));
        EXPECT_TRUE(vx_test::near(g.run(y), wan_test::ref(n + ".y"), 1e-3));
    }
}

TEST(WanSpeech, AudioFrameSeesOnlyRowsUpToFourTimesItsIndex) {
    // 12 rows -> 3 frames; rows 5 .. 11 changed: frames 0 and 1 (rows up to
    // 4) stay, frame 2 changes.
    constexpr int64_t D = 128, R = 12;
    WAN::WanCausalAudioEncoder encoder(kAudioIn, D, 4);
    vx_test::BlockParams p;
    p.init(encoder, "enc");
    wan_test::seed(p);
    std::vector<float> a = fixture_values("audio.rows", kAudioIn * R * 25, -1.0, 1.0);
    std::vector<float> b = a;
    for (int64_t l = 0; l < 25; l++) {
        for (int64_t r = 5; r < R; r++) {
            for (int64_t i = 0; i < kAudioIn; i++) {
                // Features vary fastest, then rows, then planes. Row 5 of plane 1 starts at (12 +
                // 5) * 16 = 272. The change is made in all 25 planes, so a leak through any of
                // them would show.
                b[(l * R + r) * kAudioIn + i] += 0.5f;
            }
        }
    }
    // Every call builds a new graph over the same encoder and weights, so a difference between two
    // results can come only from the rows.
    auto run = [&](const std::vector<float>& rows) {
        HelperGraph g(vx_test::helper_backend());
        auto [local, global] = encoder.forward(&g.rc, g.f32(rows, kAudioIn, R, 25));
        EXPECT_EQ(vx_test::extents(local), (std::vector<int64_t>{D, 5, 3, 1}));
        EXPECT_EQ(vx_test::extents(global), (std::vector<int64_t>{D, 3, 1, 1}));
        // Joins both outputs along the first axis so that a frame's values lie next to each other.
        // The five local tokens give 640 values, and the global vector is repeated five times to
        // the same width, as the reshaped tensor expects for the join.
        std::vector<float> out = g.run(ggml_concat(g.rc.ggml_ctx, ggml_reshape_2d(g.rc.ggml_ctx, local, D * 5, 3),
                                                   ggml_repeat_4d(g.rc.ggml_ctx, global, D * 5, 3, 1, 1), 0));
        return out; // per frame: 5 local tokens, then the global vector repeated
    };
    const std::vector<float> out_a = run(a), out_b = run(b);
    // 5 local plus 5 repeated global vectors of width 128 make 1280 floats per frame.
    const size_t frame = static_cast<size_t>(D * 10);
    // Compared exactly, without a tolerance: frames 0 and 1 go through the same arithmetic in both
    // runs, so even a tiny influence of a later row counts as a failure.
    EXPECT_EQ(std::vector<float>(out_a.begin(), out_a.begin() + 2 * frame),
              std::vector<float>(out_b.begin(), out_b.begin() + 2 * frame));
    // The counterpart to the check above. An encoder that ignored its input would pass that one,
    // but not this.
    EXPECT_NE(std::vector<float>(out_a.begin() + 2 * frame, out_a.end()),
              std::vector<float>(out_b.begin() + 2 * frame, out_b.end()));
}

TEST(WanSpeech, InjectorLeavesReferenceTokensUntouched) {
    constexpr int64_t D = 128, T = 2, per_frame = 3, ref_tokens = 4;
    WAN::WanAudioInjector injector(D, 1, 1, true, 1e-6f);
    vx_test::BlockParams p;
    p.init(injector, "inj");
    wan_test::seed(p);
    HelperGraph g(vx_test::helper_backend());
    // 2 * 3 video tokens come first and the 4 reference tokens last, 10 in all.
    const int64_t n_total = T * per_frame + ref_tokens;
    const std::vector<float> xs = fixture_values("inj.x", D * n_total, -1.0, 1.0);
    ggml_tensor* x      = g.f32(xs, D, n_total, 1);
    ggml_tensor* local  = g.f32(fixture_values("inj.local", D * 5 * T, -1.0, 1.0), D, 5, T);
    ggml_tensor* global = g.f32(fixture_values("inj.global", D * T, -1.0, 1.0), D, T);
    // The third argument is the number of video tokens, 6, which tells the injector where the
    // reference tokens begin. `x` alone does not show that boundary.
    ggml_tensor* y      = injector.forward(&g.rc, x, T * per_frame, T, 0, local, global);
    EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{D, n_total, 1, 1}));
    const std::vector<float> out = g.run(y);
    const size_t video = static_cast<size_t>(D * T * per_frame);
    // The tail must equal the input bit for bit, so adding even a small residual to the reference
    // tokens would fail. The next check makes sure that the injection did act on the video tokens.
    EXPECT_EQ(std::vector<float>(out.begin() + video, out.end()), std::vector<float>(xs.begin() + video, xs.end()));
    EXPECT_NE(std::vector<float>(out.begin(), out.begin() + video), std::vector<float>(xs.begin(), xs.begin() + video));
}

TEST(WanSpeech, RunnerTakesSpeechFeaturesOfFourRowsPerFrame) {
    // The extra tensor name marks the catalogue as that of a speech model with an audio injector.
    wan_test::SeededWan speech_model("s2v", {"audio_injector.x"});
    const vx::Tensor<float> x = wan_test::input("wan.x", {4, 4, 2, 4});
    const vx::Tensor<float> frames({2}, {800.0f, 600.0f});
    const vx::Tensor<float> text = wan_test::input("wan.text", {32, 5, 1});
    const vx::Tensor<float> speech     = wan_test::input("wan.audio", {1024, 8, 25});
    const vx::Tensor<float> short_rows = wan_test::input("wan.audio", {1024, 7, 25});
    auto run = [&](const vx::Tensor<float>& audio) {
        // Everything except `audio` is fixed, so the two results below differ only through the
        // speech features. An empty tensor means that no speech is given, which the runner
        // accepts.
        return speech_model.runner->compute(vx_test::kComputeThreads, x, frames, text, {}, {}, {}, 1.0f, audio, {});
    };
    const vx::Tensor<float> silent = run({});
    const vx::Tensor<float> spoken = run(speech);
    ASSERT_EQ(spoken.shape(), x.shape());
    EXPECT_NE(spoken.values(), silent.values());
    vx_test::LogCapture log;
    // Two latent frames need 2 * 4 = 8 rows, so 7 are refused. The refusal is an empty tensor and
    // one log message, not an exception; callers have to test for the empty result.
    EXPECT_TRUE(run(short_rows).empty());
    EXPECT_EQ(log.count("expects speech features [1024, 8, 25], got [1024, 7, 25]"), 1u);
}

} // namespace
