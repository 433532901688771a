// The Hunyuan Video runner: the rotary table against torch, the text-side
// length it is built for, a latent joined with its condition channels and
// padded, the inputs it refuses with an empty result, and the checkpoints it
// refuses to build.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "conditioning/llm_cond/llm_cond_fixture.h"
#include "conditioning/llm_conditioner.h"
#include "model/diffusion/hunyuan_video/hunyuan_video.h"
#include "model/diffusion/hunyuan_video/hunyuan_video_extra.h"
#include "model/diffusion/z_image/z_image_fixture.h"
#include "pipeline/model_builders.h"
#include "support/block_catalogue.h"
#include "support/builder_context.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"

namespace {

using vx_test::near;
using z_image_test::input;
using z_image_test::kPrefix;

// Each test starts from the entries of one small network: small_config gives the widths,
// runner_catalogue turns them into parameter entries, and the runner or its detection has only
// those entries to work from. SeededRunner then carries most tests to rope_table, text_length or
// compute, while the last two construct the runner directly or through the model builders. Numbers
// are compared only for the rotary table; forward passes are judged by shape or by whether the
// result is empty. The reference arrays are read on the first call here and shared by later ones.
const std::vector<float>& runner_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/hunyuan_video/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Width 256 in two heads of 128 (the released rotary widths), one block of
// each kind, 4 latent channels read as 8, a 24-wide text encoder, glyph mapper.
HunyuanVideo::HunyuanVideoConfig small_config() {
    HunyuanVideo::HunyuanVideoConfig c;
    c.hidden_size         = 256;
    c.num_heads           = 2;
    // Wider than the 4 latent channels, which leaves room for up to 4 condition channels. With
    // both counts equal, neither the join nor the padding would have anything to do.
    c.in_channels         = 8;
    c.out_channels        = 4;
    c.context_in_dim      = 24;
    c.mlp_ratio           = 2.0f;
    c.depth               = 1;
    c.depth_single_blocks = 1;
    c.use_byt5            = true;
    return c;
}

// Entries of every parameter of a network of `c` under kPrefix, in the types
// the network asks for.
TensorStorageMap runner_catalogue(const HunyuanVideo::HunyuanVideoConfig& c) {
    // The model is a temporary, built only so that its parameters can be listed. The entries are
    // returned by value and do not depend on it afterwards.
    return vx_test::block_catalogue(HunyuanVideo::HunyuanVideoModel(c), kPrefix, std::nullopt);
}

// Weights are derived from the parameter names, so they come out the same in each run without a
// checkpoint on disk.
struct SeededRunner : vx_test::FanInRunner<HunyuanVideo::HunyuanVideoRunner> {
    explicit SeededRunner(const TensorStorageMap& entries) : FanInRunner(entries, kPrefix, VERSION_HUNYUAN_VIDEO) {}
};

// A round trip: the configuration itself is never handed over, so each field checked here has to
// be recoverable from the entries under the prefix.
TEST(HunyuanVideoRunner, DetectsTheNetworkItWasSavedFrom) {
    const auto c = HunyuanVideo::HunyuanVideoConfig::detect_from_weights(runner_catalogue(small_config()), kPrefix);
    EXPECT_EQ(c.hidden_size, 256);
    EXPECT_EQ(c.num_heads, 2);
    EXPECT_EQ(c.in_channels, 8);
    EXPECT_EQ(c.out_channels, 4);
    EXPECT_EQ(c.context_in_dim, 24);
    EXPECT_FLOAT_EQ(c.mlp_ratio, 2.0f);
    EXPECT_EQ(c.depth, 1u);
    EXPECT_EQ(c.depth_single_blocks, 1u);
    // small_config does not set qkv_bias, so this expects the configuration's default to come
    // back, next to the glyph mapper that was switched on explicitly.
    EXPECT_TRUE(c.use_byt5 && c.qkv_bias);
    EXPECT_FALSE(c.use_cond_type_embedding || c.guidance_embed || c.use_time_r);
}

TEST(HunyuanVideoRunner, RotaryRowsMatchTorch) {
    SeededRunner s(runner_catalogue(small_config()));
    const vx::Tensor<float> table = s.runner->rope_table({5, 4, 3, 8}, 5);
    // The 18 image positions come from halving the latent's sides and rounding up, 5 to 3 and 4 to
    // 2, over 3 frames: 3 x 2 x 3. The 5 text positions bring that to 23. The 64 is half the head
    // width of 256 / 2 = 128, one 2 x 2 block per frequency.
    EXPECT_EQ(table.shape(), (vx::TensorShape{2, 2, 64, 5 + 18}));
    EXPECT_TRUE(near(table.values(), runner_ref("runner.pe"), 1e-5));

    // Glyph states count only for a network with the glyph mapper; vision
    // tokens only for one with the vision projection.
    const vx::Tensor<float> context = input("ctx", {24, 7, 1});
    const vx::Tensor<float> glyphs  = input("glyphs", {1472, 3, 1});
    const vx::Tensor<float> vision  = input("vision", {16, 4, 1});
    EXPECT_EQ(s.runner->text_length(context, {}, {}), 7);
    EXPECT_EQ(s.runner->text_length(context, glyphs, {}), 10);
    // 7 context tokens and 3 glyph tokens make 10. The 4 vision tokens must not raise it to 14,
    // because small_config has no vision projection.
    EXPECT_EQ(s.runner->text_length(context, glyphs, vision), 10);
}

TEST(HunyuanVideoRunner, JoinsConditionChannelsAndRefusesMisfits) {
    SeededRunner s(runner_catalogue(small_config()));
    const vx::Tensor<float> t       = vx::Tensor<float>({1}, {500.0f});
    const vx::Tensor<float> context = input("ctx", {24, 3, 1});
    const vx::Tensor<float> empty;
    // Shapes list the two sides, the frames, the channels and optionally a batch of 1. An empty
    // c_concat stands for no condition latent.
    struct Case {
        const char* what;
        vx::TensorShape x, c_concat;
        bool accepted;
    };
    // The patch embedding reads 8 channels: 4 alone, or 4 + 2 = 6, are filled up to 8, while 4 + 6
    // = 10 cannot fit. A latent of 8 channels is refused even though it would fill the embedding
    // exactly, since the latent itself must have 4. The second case also shows that x may have a
    // batch dimension when c_concat has none.
    const Case cases[] = {
        {"latent padded to the patch embedding's channels", {5, 3, 2, 4}, {}, true},
        {"latent and condition channels, padded", {5, 3, 2, 4, 1}, {5, 3, 2, 2}, true},
        {"odd sides padded to 34 x 34 and sliced back", {33, 33, 9, 4}, {}, true},
        {"latent of other channels", {5, 3, 2, 8}, {}, false},
        {"more channels than the patch embedding reads", {5, 3, 2, 4}, {5, 3, 2, 6}, false},
        {"condition latent of another size", {5, 3, 2, 4}, {4, 3, 2, 2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const vx::Tensor<float> x  = input("x", c.x);
        const vx::Tensor<float> cc = c.c_concat.empty() ? empty : input("cc", c.c_concat);
        const vx::Tensor<float> out = s.runner->compute(1, x, t, context, cc, empty, empty, empty, empty, empty);
        if (c.accepted) {
            // The result has the rank of x as well as its sizes: five entries come back for {5, 3,
            // 2, 4, 1} and four for {5, 3, 2, 4}. Padding added to the channels or sides must not
            // show here.
            EXPECT_EQ(out.shape(), c.x);
        } else {
            EXPECT_TRUE(out.empty());
        }
    }
}

TEST(HunyuanVideoRunner, ChecksTheOptionalInputsItReads) {
    SeededRunner s(runner_catalogue(small_config())); // glyph mapper; no vision, vector, guidance or reference timestep
    const vx::Tensor<float> x       = input("x", {5, 3, 2, 4});
    const vx::Tensor<float> t       = vx::Tensor<float>({1}, {500.0f});
    const vx::Tensor<float> context = input("ctx", {24, 3, 1});
    const vx::Tensor<float> empty;
    // pair fills two arguments of compute, one before the glyph states and one after the vision
    // states, so a single tensor covers two optional inputs that this network has no part for.
    struct Case {
        const char* what;
        vx::Tensor<float> y, byt5, vision, pair;
        bool accepted;
    };
    // 1471 misses the glyph width by one, so a check that is merely approximate would let it
    // through. In the last case the extra inputs must not cause a refusal, whatever their sizes.
    const Case cases[] = {
        {"glyph states", empty, input("g", {1472, 2, 1}), empty, empty, true},
        {"glyph states of another width", empty, input("g", {1471, 2, 1}), empty, empty, false},
        {"parts the network lacks are ignored", input("y", {7}), empty, input("v", {9, 2, 1}), input("p", {2}),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const vx::Tensor<float> out =
            s.runner->compute(1, x, t, context, empty, c.y, c.pair, c.byt5, c.vision, c.pair);
        EXPECT_EQ(out.empty(), !c.accepted);
    }
}

TEST(HunyuanVideoRunner, RefusesCheckpointsItCannotBuild) {
    TensorStorageMap uneven_final = runner_catalogue(small_config());
    // The final layer has to give each token 4 channels for each of its 2 x 2 latent positions, 16
    // values. 17 is not a multiple of 4, so no whole patch fits it.
    const int64_t ne[2]           = {256, 4 * 4 + 1};
    uneven_final[kPrefix + ".final_layer.linear.weight"] =
        TensorStorage(kPrefix + ".final_layer.linear.weight", GGML_TYPE_F32, ne, 2, 0);
    // Key norms of 64 give heads of 64 against the 128-wide rotary table.
    TensorStorageMap narrow_heads = runner_catalogue(small_config());
    const std::string key_norm    = kPrefix + ".double_blocks.0.img_attn.norm.key_norm.scale";
    // Width 256 still divides evenly, into four heads of 64, so the mismatch lies in the rotary
    // width and not in the split.
    const int64_t head[1]         = {64};
    narrow_heads[key_norm]        = TensorStorage(key_norm, GGML_TYPE_F32, head, 1, 0);
    for (const TensorStorageMap& entries : {uneven_final, narrow_heads}) {
        auto manager = std::make_shared<vx_test::TestResidencyManager>();
        // A bad checkpoint is reported by an exception from the constructor, unlike a bad input,
        // for which compute returns an empty tensor.
        EXPECT_THROW(HunyuanVideo::HunyuanVideoRunner(vx_test::helper_backend(), entries, kPrefix, VERSION_HUNYUAN_VIDEO,
                                                 manager),
                     std::runtime_error);
    }
}

TEST(HunyuanVideoRunner, BuilderMakesItBesideTheLLMConditioner) {
    vx_test::BuilderContext b(VERSION_HUNYUAN_VIDEO);
    b.tensors = vx_test::tiny_llm_catalogue(vx_test::tiny_llm(LLM::LLMArch::QWEN2_5_VL, 64, 28, 151936), false);
    // Both networks share one tensor map, as in a combined checkpoint. An entry with an equal name
    // would be overwritten, and kPrefix keeps the diffusion names apart.
    for (const auto& [name, storage] : runner_catalogue(small_config())) {
        b.tensors[name] = storage;
    }
    vx::model_builders::CoreRunners runners;
    ASSERT_TRUE(vx::model_builders::build_core_runners(b.context, runners));
    auto llm = std::dynamic_pointer_cast<LLMEmbedder>(runners.conditioner);
    ASSERT_NE(llm, nullptr);
    // Each part has to land on the back-end assigned to its own module: the text encoder here, the
    // diffusion network below.
    EXPECT_EQ(llm->llm_->runtime_backend, b.backends.runtime_backend(VX_BACKEND_MODULE_TE));
    auto runner = std::dynamic_pointer_cast<HunyuanVideo::HunyuanVideoRunner>(runners.diffusion_model);
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->get_desc(), "hunyuan_video");
    EXPECT_EQ(runner->prefix, kPrefix);
    EXPECT_EQ(runner->runtime_backend, b.backends.runtime_backend(VX_BACKEND_MODULE_DIFFUSION));
    EXPECT_EQ(runner->config.hidden_size, 256);
}

} // namespace
