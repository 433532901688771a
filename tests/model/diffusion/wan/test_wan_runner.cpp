// The Wan runner and its builder: the rotary table against numpy (the full
// 21 x 60 x 104 grid, the speech model's reference frames, the first row),
// one table per input shape, inputs refused with an empty result, and the
// runners, text and image encoders the builder makes for each model kind.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/t5_conditioner.h"
#include "families/model_families.h"
#include "model/common/rope.h"
#include "model/diffusion/wan/wan_fixture.h"
#include "model/te/clip.h"
#include "pipeline/model_builders.h"
#include "support/builder_context.h"
#include "support/capture.h"

namespace {

using vx_test::near;
using wan_test::input;
using wan_test::kPrefix;
using wan_test::SeededWan;

// The rows of `tokens` of a [2, 2, 64, N] table.
std::vector<float> rows(const std::vector<float>& table, const std::vector<float>& tokens, size_t first = 0,
                        size_t count = 64) {
    // Token indices arrive as floats because the fixture stores float arrays; indices of this size
    // are exact in a float. `first` and `count` are in frequencies, and their sum must not exceed
    // 64, or the slice runs into the next token's row.
    std::vector<float> out;
    for (float token : tokens) {
        // A row is 64 rotations of 4 floats, 256 in all. For token 1 with `first` 22 and `count`
        // 42, the copied range is 256 + 88 = 344 up to 512.
        const size_t row = static_cast<size_t>(token) * 256;
        out.insert(out.end(), table.begin() + row + 4 * first, table.begin() + row + 4 * (first + count));
    }
    return out;
}

TEST(WanRotaryTable, FullGridMatchesNumpy) {
    const WAN::WanConfig config;
    // Patches of 2 x 2 turn 60 x 104 into 30 x 52 = 1560 tokens per frame, and 21 frames make
    // 32760.
    const vx::Tensor<float> table = WAN::wan_rope_table(config, 21, 60, 104);
    ASSERT_EQ(table.shape(), (vx::TensorShape{2, 2, 64, 32760}));
    // The fixture names the tokens to compare, so a selection of rows stands for the full table.
    const std::vector<float>& tokens = wan_test::ref("pe.tokens");
    EXPECT_TRUE(near(rows(table.values(), tokens), wan_test::ref("pe.rows"), 1e-6));

    // The first token: the identity rotation for every frequency.
    for (int k = 0; k < 64; k++) {
        // Token 0 is at position 0 on all three axes. Its rotations are stored as cos, -sin, sin,
        // cos, which gives 1, -0, 0, 1.
        const float* m = table.values().data() + 4 * k;
        EXPECT_EQ(m[0], 1.0f);
        EXPECT_EQ(m[1], 0.0f);
        // The comparison above cannot tell -0 from 0, because the two are equal as floats; the
        // sign bit can.
        EXPECT_TRUE(std::signbit(m[1])) << k; // -sin 0
        EXPECT_EQ(m[2], 0.0f);
        EXPECT_EQ(m[3], 1.0f);
    }
}

TEST(WanRotaryTable, ReferenceFramesFollowTheVideoAndOddHeightsRoundUp) {
    const WAN::WanConfig config;
    struct Case {
        int64_t frames;
        const char* ref;
    };
    for (const Case& c : {Case{20, "pe.ref20"}, Case{25, "pe.ref25"}}) {
        SCOPED_TRACE(c.frames);
        // One reference frame of the video's size adds another 1560 tokens: 21 * 1560 = 32760 for
        // 20 frames and 26 * 1560 = 40560 for 25.
        const vx::Tensor<float> table = WAN::wan_rope_table(config, c.frames, 60, 104, 1, 60, 104);
        ASSERT_EQ(table.shape(), (vx::TensorShape{2, 2, 64, (c.frames + 1) * 1560}));
        // The first reference token's frame entries; its row and column start again at 0.
        const float first_ref = static_cast<float>(c.frames * 1560);
        // The first 22 of the 64 frequencies belong to the frame axis. They hold the reference's
        // own time position, which is compared with numpy for two clip lengths.
        EXPECT_TRUE(near(rows(table.values(), {first_ref}, 0, 22), wan_test::ref(c.ref), 1e-6));
        // The other 42 frequencies, 21 for the row and 21 for the column, must equal those of the
        // video's first token exactly.
        EXPECT_EQ(rows(table.values(), {first_ref}, 22, 42), rows(table.values(), {0.0f}, 22, 42));
    }

    // 45 rows are 23 patch rows; the last row's position is 22.
    const std::vector<float> odd = Rope::gen_wan_pe(1, 45, 4, 1, 2, 2, 10000, {44, 42, 42});
    // 23 patch rows by 2 patch columns are 46 tokens; rounding 45 / 2 down would give 44.
    ASSERT_EQ(odd.size(), size_t(23 * 2 * 256));
    // Token 45 is in the last row, and skipping the 22 frame frequencies reaches the row axis.
    // Frequency 0 turns by the position itself, so the angle is 22 radians.
    const float* last = odd.data() + (23 * 2 - 1) * 256 + 4 * 22; // row axis, frequency 0
    EXPECT_FLOAT_EQ(last[0], std::cos(22.0f));
    EXPECT_FLOAT_EQ(last[2], std::sin(22.0f));
}

// Stores the addresses of the tensors, not copies. They have to outlive the returned parameters,
// which is why the tests keep them in named variables.
DiffusionParams params_of(const vx::Tensor<float>* x, const vx::Tensor<float>* t, const vx::Tensor<float>* context,
                          const vx::Tensor<float>* clip = nullptr, const vx::Tensor<float>* concat = nullptr) {
    DiffusionParams p;
    p.x        = x;
    p.timesteps = t;
    p.context  = context;
    p.y        = clip;
    p.c_concat = concat;
    // Sets the Wan extras without a control latent or speech; tests that need one of them replace
    // this value afterwards.
    p.extra    = WanExtra{};
    return p;
}

TEST(WanRunner, RotaryTableIsMadeOncePerShape) {
    SeededWan model;
    const vx::Tensor<float> x      = input("wan.x", {4, 4, 2, 4});
    const vx::Tensor<float> longer = input("wan.x", {4, 4, 3, 4});
    const vx::Tensor<float> t({1}, {500.0f});
    const vx::Tensor<float> text = input("wan.text", {32, 5, 1});

    // Both calls use the same shapes, so the second can reuse the rotary table of the first. The
    // equal values below show that reuse leaves the result unchanged.
    const vx::Tensor<float> a = model.runner->compute(2, params_of(&x, &t, &text));
    const vx::Tensor<float> b = model.runner->compute(2, params_of(&x, &t, &text));
    ASSERT_EQ(a.shape(), x.shape());
    EXPECT_EQ(a.values(), b.values());
    EXPECT_EQ(model.runner->rope_builds, 1);
    EXPECT_EQ(model.runner->compute(2, params_of(&longer, &t, &text)).shape(), longer.shape());
    // One frame more changes the number of tokens and their positions, so a second table is
    // needed.
    EXPECT_EQ(model.runner->rope_builds, 2);
}

TEST(WanRunner, ReferenceLatentsAreReadOnlyBySpeechModels) {
    SeededWan text_model;
    SeededWan speech_model("s2v", {"audio_injector.x"});
    // Guards the premise of the test: if the runner had settled on another kind, the comparison
    // for the speech model would have no meaning.
    ASSERT_EQ(speech_model.runner->config.model_type, "s2v");
    const vx::Tensor<float> x = input("wan.x", {4, 4, 2, 4});
    // One timestep for each of the two frames, since the speech model refuses a reference latent
    // that comes with a single one.
    const vx::Tensor<float> t({2}, {800.0f, 600.0f});
    const vx::Tensor<float> text = input("wan.text", {32, 5, 1});
    const std::vector<vx::Tensor<float>> refs = {input("wan.ref", {4, 4, 1, 4})};
    DiffusionParams with_refs = params_of(&x, &t, &text);
    with_refs.ref_latents     = &refs;
    for (SeededWan* model : {&text_model, &speech_model}) {
        const bool speech = model == &speech_model;
        SCOPED_TRACE(speech ? "speech model" : "text model");
        // The plain run goes first and accounts for one table. Any build counted beyond that is
        // due to the reference.
        const vx::Tensor<float> plain = model->runner->compute(2, params_of(&x, &t, &text));
        const vx::Tensor<float> refd  = model->runner->compute(2, with_refs);
        ASSERT_EQ(plain.shape(), x.shape());
        ASSERT_EQ(refd.shape(), x.shape());
        // A single check covers both kinds: the text model must give identical values with and
        // without the reference, the speech model different ones.
        EXPECT_EQ(refd.values() != plain.values(), speech);
        // The reference gets its own rotary rows (a table of another key).
        EXPECT_EQ(model->runner->rope_builds, speech ? 2 : 1);
    }
}

TEST(WanRunner, RefusedInputsGiveAnEmptyResult) {
    SeededWan text_model;
    SeededWan image_model("i2v");
    SeededWan control_model("t2v", {"vace_blocks.0.x"});
    SeededWan speech_model("s2v", {"audio_injector.x"});
    const vx::Tensor<float> x     = input("wan.x", {4, 4, 2, 4});
    const vx::Tensor<float> half  = input("wan.x", {4, 4, 2, 2});
    const vx::Tensor<float> t({1}, {500.0f});
    const vx::Tensor<float> three({3}, {500.0f, 400.0f, 300.0f});
    const vx::Tensor<float> text  = input("wan.text", {32, 5, 1});
    const vx::Tensor<float> wide  = input("wan.text", {48, 5, 1});
    const vx::Tensor<float> clip  = input("wan.clip", {1280, 3, 1});
    const vx::Tensor<float> small = input("wan.clip", {1024, 3, 1});
    // Has two channels, so that joined to `half` it gives the expected 4. The channel check then
    // passes and the difference in height, 6 against 4, is what gets refused.
    const vx::Tensor<float> other = input("wan.x", {4, 6, 2, 2});
    // The 8 rows are right for two frames, which leaves the plane count, 1 instead of 25, as the
    // sole error.
    const vx::Tensor<float> speech = input("wan.audio", {1024, 8, 1});
    const std::vector<vx::Tensor<float>> refs = {input("wan.ref", {4, 4, 1, 4})};
    DiffusionParams controlled = params_of(&x, &t, &text);
    // `x` serves as the control latent: its width, height and frames fit, but it has 4 channels
    // where 96 are needed.
    controlled.extra           = WanExtra{&x, 1.0f, nullptr};
    DiffusionParams spoken     = params_of(&x, &t, &text);
    spoken.extra               = WanExtra{nullptr, 1.0f, &speech};
    DiffusionParams one_step_ref = params_of(&x, &t, &text);
    one_step_ref.ref_latents     = &refs;
    // `narrow_ref` uses two timesteps so that it passes the rule of one per frame and fails on its
    // size. `one_step_ref` is the reverse, with a fitting size and too few timesteps.
    const vx::Tensor<float> frames({2}, {800.0f, 600.0f});
    const std::vector<vx::Tensor<float>> narrow_refs = {input("wan.ref", {2, 4, 1, 4})};
    DiffusionParams narrow_ref = params_of(&x, &frames, &text);
    narrow_ref.ref_latents     = &narrow_refs;

    struct Case {
        const char* what;
        WAN::WanRunner* runner;
        DiffusionParams params;
        const char* message;
    };
    const Case cases[] = {
        {"another channel count", text_model.runner.get(), params_of(&half, &t, &text),
         "expects 4 input channels, got 2"},
        {"too many channels with the joined latent", text_model.runner.get(), params_of(&x, &t, &text, nullptr, &half),
         "expects 4 input channels, got 6"},
        {"a joined latent of another size", text_model.runner.get(), params_of(&half, &t, &text, nullptr, &other),
         "does not match the latent"},
        {"timesteps neither one nor one per frame", text_model.runner.get(), params_of(&x, &three, &text),
         "expects one timestep or one per frame (2), got 3"},
        {"no text", text_model.runner.get(), params_of(&x, &t, nullptr), "expects a text context [32, L, 1]"},
        {"another text width", text_model.runner.get(), params_of(&x, &t, &wide), "expects a text context"},
        {"an image model without an image embedding", image_model.runner.get(), params_of(&x, &t, &text),
         "an image-to-video model needs an image embedding"},
        {"an image embedding of another width", image_model.runner.get(), params_of(&x, &t, &text, &small),
         "expects an image embedding [1280, L, 1]"},
        {"a control latent of another channel count", control_model.runner.get(), controlled,
         "expects a VACE context [4, 4, 2, 96], got [4, 4, 2, 4]"},
        {"speech features of one plane", speech_model.runner.get(), spoken,
         "expects speech features [1024, 8, 25], got [1024, 8, 1]"},
        {"a reference latent with one timestep", speech_model.runner.get(), one_step_ref,
         "a reference latent needs one timestep per frame"},
        {"a reference latent of another size", speech_model.runner.get(), narrow_ref,
         "expects a reference latent [4, 4, F, 4], got [2, 4, 1, 4]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case keeps the count free of messages from earlier cases, some of
        // which use the same runner.
        vx_test::LogCapture log;
        EXPECT_TRUE(c.runner->compute(2, c.params).empty());
        // Checks the reason as well as the refusal, since an empty result alone could come from a
        // different check than the one meant.
        EXPECT_EQ(log.count(c.message), 1u);
    }
    // The image model computes with its embedding; the text model ignores one.
    EXPECT_EQ(image_model.runner->compute(2, params_of(&x, &t, &text, &clip)).shape(), x.shape());
    EXPECT_EQ(text_model.runner->compute(2, params_of(&x, &t, &text, &clip)).values(),
              text_model.runner->compute(2, params_of(&x, &t, &text)).values());
}

// Main blocks 0 .. count - 1 under `prefix`, plus `extra` names as they are.
void add_blocks(TensorStorageMap& map, const std::string& prefix, int count, const std::vector<std::string>& extra = {}) {
    auto add = [&](const std::string& name) { map[name] = vx_test::storage(name, GGML_TYPE_F32, {8}); };
    for (int i = 0; i < count; i++) {
        add(prefix + ".blocks." + std::to_string(i) + ".modulation");
    }
    for (const std::string& e : extra) {
        add(e);
    }
}

TEST(WanFamily, BuilderMakesTheRunnersAndEncodersOfEachKind) {
    struct Case {
        const char* what;
        VXVersion version;
        int blocks;
        std::vector<std::string> extra;
        int high_noise_blocks; // 0: no high-noise model
        const char* desc;
        const char* high_noise_desc;
        bool clip_vision;
    };
    const std::string p = kPrefix + ".";
    // The high-noise case gives its two models different block counts, 40 and 30. If the second
    // runner read the main model's names, it would report a 14B size instead of the 1.3B one.
    const Case cases[] = {
        {"text model", VERSION_WAN2, 30, {}, 0, "Wan2.1-T2V-1.3B", nullptr, false},
        {"image model", VERSION_WAN2, 40, {p + "img_emb.proj.0.weight"}, 0, "Wan2.1-I2V-14B", nullptr, true},
        {"first-last-frame model", VERSION_WAN2, 40, {p + "img_emb.emb_pos"}, 0, "Wan2.1-FLF2V-14B", nullptr, true},
        {"small image model", VERSION_WAN2, 30, {p + "img_emb.proj.0.weight"}, 0, "Wan2.1-I2V-1.3B", nullptr, true},
        {"2.2 image model with a high-noise expert", VERSION_WAN2_2_I2V, 40, {}, 30, "Wan2.2-I2V-14B",
         "Wan2.1-T2V-1.3B", false},
        {"speech model without speech encoder weights", VERSION_WAN2_2_S2V, 40, {p + "audio_injector.x"}, 0,
         "Wan2.2-S2V-14B", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The version is fixed when the context is made, so each case gets its own context with an
        // empty slate of tensors.
        vx_test::BuilderContext b(c.version);
        add_blocks(b.tensors, kPrefix, c.blocks, c.extra);
        if (c.high_noise_blocks > 0) {
            add_blocks(b.tensors, "model.high_noise_diffusion_model", c.high_noise_blocks);
            // The high-noise model is described in two places, its blocks in the catalogue and its
            // path in the configuration; the test sets both together.
            b.config.high_noise_diffusion_model_path = "high_noise.safetensors";
        }
        vx::model_builders::CoreRunners runners;
        // An assertion that ends the test, because the checks below look into runners that exist
        // after a successful build.
        ASSERT_TRUE(vx::model_builders::build_core_runners(b.context, runners));
        // The cast yields null for a conditioner of any other type, so this checks the type as
        // well as the presence.
        EXPECT_NE(std::dynamic_pointer_cast<T5CLIPEmbedder>(runners.conditioner), nullptr);
        auto main = std::dynamic_pointer_cast<WAN::WanRunner>(runners.diffusion_model);
        ASSERT_NE(main, nullptr);
        EXPECT_EQ(main->get_desc(), c.desc);
        EXPECT_EQ(main->prefix, kPrefix);
        auto high = std::dynamic_pointer_cast<WAN::WanRunner>(runners.high_noise_diffusion_model);
        // Works in both directions: a high-noise runner must exist when one is described and must
        // be absent otherwise.
        EXPECT_EQ(high != nullptr, c.high_noise_desc != nullptr);
        if (high != nullptr) {
            EXPECT_EQ(high->get_desc(), c.high_noise_desc);
            EXPECT_EQ(high->prefix, "model.high_noise_diffusion_model");
        }
        // The 2.2 image model has no image embedding tensors and gets no vision encoder, unlike
        // the 2.1 image models in the table.
        EXPECT_EQ(runners.clip_vision != nullptr, c.clip_vision);
        EXPECT_EQ(runners.audio_encoder, nullptr);
    }

    // A block count without a released size fails the build.
    vx_test::BuilderContext b(VERSION_WAN2);
    // 12 blocks match neither 30 nor 40. The runner's constructor throws for such a count, but the
    // builder turns that into a false return and one logged message, so its callers check the
    // result instead of catching.
    add_blocks(b.tensors, kPrefix, 12);
    vx_test::LogCapture log;
    vx::model_builders::CoreRunners runners;
    EXPECT_FALSE(vx::model_builders::build_core_runners(b.context, runners));
    EXPECT_EQ(log.count("invalid num_layers(12) of wan"), 1u);
}

} // namespace
