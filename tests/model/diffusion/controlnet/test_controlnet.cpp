// The ControlNet runner: outputs against a torch re-implementation (plain
// and union form) on a reduced layout, guided-hint reuse across steps, union
// detection from the stored weights and the control-type selection.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/control.h"
#include "model/diffusion/controlnet/controlnet_fixture.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/generation_context.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/resident_runner.h"
#include "pipeline/diffusion_engine_internals.h"

namespace {

using vx_test::controlnet_ref;
using vx_test::fixture_tensor;
using vx_test::near;

// The generator's reduced layout: 32 channels, levels x1 and x2 with one
// residual block each, attention at the second level.
ControlNetConfig reduced(VXVersion version, ControlNetUnionConfig union_config) {
    // The widths here have to agree with Inputs and with the reference arrays: context_dim 16 is
    // the context's first extent, and adm_in_channels 24 is the length of the pooled vector in the
    // union test. With 32 model channels and multipliers 1 and 2, the outputs are 32 and 64
    // channels wide.
    ControlNetConfig c      = ControlNetConfig::for_version(version, union_config);
    c.model_channels        = 32;
    c.time_embed_dim        = 32;
    c.num_res_blocks        = 1;
    c.channel_mult          = {1, 2};
    c.attention_resolutions = {2};
    c.transformer_depth     = {1, 1};
    c.num_heads             = 2;
    c.num_head_channels     = -1;
    c.context_dim           = 16;
    c.adm_in_channels       = 24;
    // Set once more because for_version keeps the union settings only for the SDXL versions; this
    // way the caller's choice holds for whichever version is passed.
    c.union_config          = union_config;
    return c;
}

// Holds a ControlNet with generated weights. The storage map is empty, so nothing is loaded from a
// file. The weights are filled after adopt, since the base knows no runner before that call. The
// prefix is part of each tensor's name and the name seeds its values, so changing "cn" or "cnu"
// changes the weights and the stored references no longer match.
struct Runner : vx_test::ResidentRunner<ControlNet> {
    Runner(const ControlNetConfig& config, const std::string& prefix) {
        adopt(std::make_unique<ControlNet>(vx_test::helper_backend(), OrderedMap<std::string, TensorStorage>{}, config,
                                           prefix, manager),
              vx_test::helper_backend());
        vx_test::fill_controlnet_params(tensors);
    }
};

// Two latents of 6 x 4 with 4 channels. The hint is 48 x 32, eight times the latent on both sides,
// and has a batch of 1 that serves both latents, as does the context. The timesteps do need one
// entry per latent. The names are seeds for the values, so they must stay as the references were
// made with.
struct Inputs {
    vx::Tensor<float> x         = fixture_tensor("cn.x", {6, 4, 4, 2}, -1, 1);
    vx::Tensor<float> hint      = fixture_tensor("cn.hint", {48, 32, 3, 1}, 0, 1);
    vx::Tensor<float> timesteps = vx::Tensor<float>({2}, {3.0f, 700.0f});
    vx::Tensor<float> context   = fixture_tensor("cn.context", {16, 5, 1}, -1, 1);
};

// Compares every output with the array named ref plus its position, such as "plain.0" to
// "plain.4". The size assertion comes first because the loop indexes shapes by the outputs' count;
// when it fails it leaves only this helper, and the calling test goes on.
void expect_outputs(const std::vector<vx::Tensor<float>>& outs, const std::string& ref) {
    // Five outputs: the input convolution, the residual block of the first level, the downsampling
    // from 6 x 4 to 3 x 2, the residual block of the second level with 32 * 2 = 64 channels, and
    // the middle block.
    const std::vector<vx::TensorShape> shapes = {
        {6, 4, 32, 2}, {6, 4, 32, 2}, {3, 2, 32, 2}, {3, 2, 64, 2}, {3, 2, 64, 2}};
    ASSERT_EQ(outs.size(), shapes.size());
    for (size_t i = 0; i < outs.size(); ++i) {
        SCOPED_TRACE("output " + std::to_string(i));
        EXPECT_EQ(outs[i].shape(), shapes[i]);
        EXPECT_TRUE(near(outs[i].values(), controlnet_ref(ref + "." + std::to_string(i)), 1e-3, 2e-3));
    }
}

// Three calls on one runner show the life of the cached hint: the first fills it, the second
// relies on it, and the third runs after it has been dropped. The order matters, since an empty
// hint is accepted only while the cache is filled.
TEST(ControlNetForward, PlainMatchesTorchAndReusesTheGuidedHint) {
    Runner r(reduced(VERSION_SD1, {}), "cn");
    Inputs in;
    auto first = r.runner->compute(vx_test::kComputeThreads, in.x, in.hint, in.timesteps, in.context, {});
    ASSERT_TRUE(first.has_value());
    expect_outputs(*first, "plain");
    EXPECT_TRUE(r.runner->guided_hint_is_cached());

    // A later step takes the cached hint encoding: an empty hint gives the same outputs.
    auto second = r.runner->compute(vx_test::kComputeThreads, in.x, {}, in.timesteps, in.context, {});
    ASSERT_TRUE(second.has_value());
    expect_outputs(*second, "plain");

    // After the reset the hint is encoded again (a zero hint now changes the outputs).
    r.runner->reset_controls();
    EXPECT_FALSE(r.runner->guided_hint_is_cached());
    auto third = r.runner->compute(vx_test::kComputeThreads, in.x, vx::Tensor<float>({48, 32, 3, 1}), in.timesteps, in.context, {});
    ASSERT_TRUE(third.has_value());
    // A hint encoding left over from before the reset would give "plain.0" again, so a mismatch is
    // the proof wanted here. The tolerance is wider than in expect_outputs, so rounding alone
    // cannot count as a difference.
    EXPECT_FALSE(near((*third)[0].values(), controlnet_ref("plain.0"), 1e-2, 1e-2));
    r.runner->runner_end();
}

TEST(ControlNetForward, UnionFusionMatchesTorch) {
    // The pair {8, 2} means 8 control types and 2 fusion layers, and it must agree with the layout
    // behind the "union" references.
    Runner r(reduced(VERSION_SDXL, {8, 2}), "cnu");
    Inputs in;
    const vx::Tensor<float> y = fixture_tensor("cnu.y", {24, 1}, -1, 1);
    {
        vx_test::LogCapture log;
        // A union model refuses to run until a type is chosen. The scope ends the log capture
        // before the valid run, which uses the same runner and so also shows that the refusal did
        // no lasting harm.
        EXPECT_FALSE(r.runner->compute(vx_test::kComputeThreads, in.x, in.hint, in.timesteps, in.context, y).has_value());
        EXPECT_EQ(log.count("ControlNet Union: no control type set"), 1u);
    }
    // The type has to be set before compute and stays set on the runner; the "union" references
    // belong to this choice.
    ASSERT_TRUE(r.runner->set_control_type(VX_CONTROL_TILE));
    auto outs = r.runner->compute(vx_test::kComputeThreads, in.x, in.hint, in.timesteps, in.context, y);
    ASSERT_TRUE(outs.has_value());
    expect_outputs(*outs, "union");
    r.runner->runner_end();
}

TEST(ControlNetForward, RefusesInputsThatDoNotFit) {
    // All rows share this runner, and none of them may succeed. One successful call would cache a
    // hint, and the row with no hint would then be accepted instead of refused.
    Runner r(reduced(VERSION_SD1, {}), "cn");
    Inputs in;
    const vx::Tensor<float> none;
    struct Case {
        const char*       what;
        vx::Tensor<float> x, hint, timesteps, context, y;
        const char*       message;
    };
    // Each row changes one input of the valid set. For the 6 x 4 latent the hint must be 48 x 32,
    // so 40 x 32 fails on its width. A hint batch of 3 fits neither the single shared hint nor one
    // for each of the 2 latents. The plain SD 1.x layout has no label embedding, so a pooled
    // vector is refused even though it has the configured length of 24.
    const Case cases[] = {
        {"latent of 3 channels", vx::Tensor<float>({6, 4, 3, 2}), in.hint, in.timesteps, in.context, none,
         "control_net: the latent must be [W, H, 4, N]"},
        {"one timestep for two latents", in.x, in.hint, vx::Tensor<float>({1}), in.context, none,
         "control_net: one timestep per latent is needed"},
        {"hint not at eight times the latent", in.x, vx::Tensor<float>({40, 32, 3, 1}), in.timesteps, in.context,
         none, "control_net: the control image must be 3 channels at eight times the latent's size"},
        {"no hint on the first step", in.x, none, in.timesteps, in.context, none,
         "control_net: the control image must be 3 channels at eight times the latent's size"},
        {"hint batch neither 1 nor N", in.x, vx::Tensor<float>({48, 32, 3, 3}), in.timesteps, in.context, none,
         "control_net: the control image must be 3 channels at eight times the latent's size"},
        {"context of another width", in.x, in.hint, in.timesteps, vx::Tensor<float>({8, 5, 1}), none,
         "control_net: the context must be 16 wide"},
        {"pooled vector without a label embedding", in.x, in.hint, in.timesteps, in.context,
         vx::Tensor<float>({24, 1}), "control_net: this ControlNet takes no pooled vector"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        EXPECT_FALSE(r.runner->compute(vx_test::kComputeThreads, c.x, c.hint, c.timesteps, c.context, c.y).has_value());
        EXPECT_EQ(log.count(c.message), 1u);
    }
    // The runner still works afterwards.
    EXPECT_TRUE(r.runner->compute(vx_test::kComputeThreads, in.x, in.hint, in.timesteps, in.context, none).has_value());
    r.runner->runner_end();
}

// Describes a tensor by name, type and shape alone, which is enough for detection because that
// works on names and extents. A nonzero w4 marks a packed 4-bit weight, whose first extent is half
// the real width.
TensorStorage stored(const std::string& name, std::vector<int64_t> ne, int32_t w4 = 0) {
    TensorStorage t(name, GGML_TYPE_F32, ne.data(), static_cast<int>(ne.size()), 0);
    t.w4_convrot_kind = w4;
    return t;
}

TEST(ControlNetUnion, DetectedFromTheStoredWeights) {
    struct Case {
        const char*                what;
        VXVersion                  version;
        std::string                prefix;
        std::vector<TensorStorage> tensors;
        int32_t                    types, layers;
    };
    // The number of types is the embedding's input width divided by 256: 2048 gives 8 and 1536
    // gives 6. A packed width of 1024 is doubled first and also gives 8. Fusion layers are counted
    // upwards from 0 until one is missing, so 0 to 4 and 6 give 5. Without the embedding, or with
    // a version outside SDXL, both numbers are 0. The names must be spelled as they are here,
    // transformer_layes included, to be found.
    const Case cases[] = {
        {"8 types, fusion norms 0 to 4 (6 present but 5 missing)", VERSION_SDXL, "",
         {stored("control_add_embedding.linear_1.weight", {2048, 1280}), stored("transformer_layes.0.ln_1.weight", {320}),
          stored("transformer_layes.1.ln_1.weight", {320}), stored("transformer_layes.2.ln_1.weight", {320}),
          stored("transformer_layes.3.ln_1.weight", {320}), stored("transformer_layes.4.ln_1.weight", {320}),
          stored("transformer_layes.6.ln_1.weight", {320})},
         8, 5},
        {"under a prefix, 6 types", VERSION_SDXL_SSD1B, "cn",
         {stored("cn.control_add_embedding.linear_1.weight", {1536, 1280}),
          stored("cn.transformer_layes.0.ln_1.weight", {320})},
         6, 1},
        {"packed 4-bit weight: twice the stored width", VERSION_SDXL, "",
         {stored("control_add_embedding.linear_1.weight", {1024, 1280}, 1)}, 8, 0},
        {"SD 1.x file with the embedding: plain", VERSION_SD1, "",
         {stored("control_add_embedding.linear_1.weight", {2048, 1280})}, 0, 0},
        {"SVD file with the embedding: plain", VERSION_SVD, "",
         {stored("control_add_embedding.linear_1.weight", {2048, 1280})}, 0, 0},
        {"SDXL without the embedding: plain", VERSION_SDXL, "", {stored("transformer_layes.0.ln_1.weight", {320})}, 0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OrderedMap<std::string, TensorStorage> catalogue;
        for (const auto& t : c.tensors) {
            catalogue[t.name] = t;
        }
        // The prefix is given without its trailing dot: "cn" finds "cn.control_add_embedding...",
        // and an empty prefix finds the bare names.
        const auto got = ControlNetUnionConfig::detect_from_weights(catalogue, c.prefix, c.version);
        EXPECT_EQ(got.num_control_types, c.types);
        EXPECT_EQ(got.num_fusion_layers, c.layers);
    }
}

TEST(ControlNetUnion, ControlTypeSelection) {
    // One call on the net of its case. The steps run in order on the same net, so a refused step
    // must show the index left by the step before it.
    struct Step {
        vx_control_type_t type;
        bool              ok;
        int32_t           index;   // control_index afterwards
        const char*       message; // logged once; null: nothing
    };
    struct Case {
        const char*       what;
        int32_t           types;
        std::vector<Step> steps;
    };
    // The index is the type's place in the list that the message prints, from openpose at 0 to
    // repaint at 7. A model with 6 types has the indices 0 to 5, so segment at 5 is its last and
    // tile at 6 is refused. A plain ControlNet accepts every call and stays at -1.
    const Case cases[] = {
        {"plain ControlNet: every type accepted, none selected",
         0,
         {{VX_CONTROL_CANNY, true, -1, "control type 'canny' ignored: the ControlNet is not a union model"},
          {VX_CONTROL_NONE, true, -1, nullptr}}},
        {"8 types: tile and repaint accepted, none refused keeping the choice",
         8,
         {{VX_CONTROL_TILE, true, 6, nullptr},
          {VX_CONTROL_REPAINT, true, 7, nullptr},
          {VX_CONTROL_NONE, false, 7,
           "this ControlNet is a union model and needs a control type (openpose, depth, scribble, canny, normal, "
           "segment, tile, repaint)"},
          {VX_CONTROL_OPENPOSE, true, 0, nullptr}}},
        {"6 types: tile refused, the none message without tile and repaint",
         6,
         {{VX_CONTROL_SEGMENT, true, 5, nullptr},
          {VX_CONTROL_TILE, false, 5,
           "control type 'tile' is not supported by this ControlNet Union (it has 6 control types)"},
          {VX_CONTROL_NONE, false, 5,
           "this ControlNet is a union model and needs a control type (openpose, depth, scribble, canny, normal, "
           "segment)"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Zero types stand for a plain ControlNet and get the SD 1.x version; the others need an
        // SDXL version to be union models.
        ControlNetConfig config = reduced(c.types > 0 ? VERSION_SDXL : VERSION_SD1, {c.types, 1});
        // Selecting a type needs no weights, so the net is built from an empty catalogue and
        // without a manager, and compute is not called on it.
        ControlNet       net(vx_test::helper_backend(), {}, config, "", nullptr);
        for (const Step& s : c.steps) {
            SCOPED_TRACE(vx_control_type_name(s.type));
            // A new capture for every step, so a message logged by an earlier step is not counted
            // again.
            vx_test::LogCapture log;
            EXPECT_EQ(net.set_control_type(s.type), s.ok);
            EXPECT_EQ(net.control_index, s.index);
            if (s.message != nullptr) {
                EXPECT_EQ(log.count(s.message), 1u);
            }
        }
    }
}

TEST(ControlNetUnion, EngineHandsTheTypeOn) {
    // The calls without a ControlNet have to come before the net is installed below, because the
    // same calls are then judged by that net: none is accepted first and refused later.
    VeltrixGGML engine;
    vx::pipeline::GenerationContext generation(engine);
    // No ControlNet loaded: any type is fine.
    EXPECT_TRUE(generation.set_control_type(VX_CONTROL_NONE));
    EXPECT_TRUE(generation.set_control_type(VX_CONTROL_DEPTH));
    // The local pointer shares the net with the engine, so the chosen index can be read directly
    // after the call went through the generation context.
    auto net           = std::make_shared<ControlNet>(vx_test::helper_backend(), OrderedMap<std::string, TensorStorage>{},
                                                      reduced(VERSION_SDXL, {6, 1}), "", nullptr);
    EngineInternals::runners(engine).control_net = net;
    EXPECT_FALSE(generation.set_control_type(VX_CONTROL_NONE));
    EXPECT_TRUE(generation.set_control_type(VX_CONTROL_DEPTH));
    // Depth is second in the type list and so has index 1; the refused call before it left nothing
    // behind that blocks a valid choice.
    EXPECT_EQ(net->control_index, 1);
}

TEST(ControlNetLayout, OutputCountsOfTheVersions) {
    // One output per input block plus the middle block; width of the middle block 1280.
    EXPECT_EQ(ControlNetBlock(ControlNetConfig::for_version(VERSION_SD1, {})).num_control_outputs(), 13);
    // SDXL has three levels of two residual blocks: the input convolution, 3 * 2 blocks and 2
    // downsamplings make 9, and the middle block makes 10. SD 1.x and SVD have four levels: 1 + 4
    // * 2 + 3 = 12, and 13 with the middle block.
    EXPECT_EQ(ControlNetBlock(ControlNetConfig::for_version(VERSION_SDXL, {})).num_control_outputs(), 10);
    EXPECT_EQ(ControlNetBlock(ControlNetConfig::for_version(VERSION_SVD, {})).num_control_outputs(), 13);
    // The union configuration is kept only for the SDXL versions.
    EXPECT_EQ(ControlNetConfig::for_version(VERSION_SD2, {8, 2}).union_config.num_control_types, 0);
    // The other SDXL variants count as SDXL here, while the SD 2.x version above drops the same
    // settings.
    EXPECT_EQ(ControlNetConfig::for_version(VERSION_SDXL_VEGA, {8, 2}).union_config.num_control_types, 8);
}

} // namespace
