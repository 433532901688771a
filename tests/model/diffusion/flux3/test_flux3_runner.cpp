// The Flux.3 runner and registration: size detection from the stored
// weights, the four-axis position ids, the cached rotary table, the limit on
// references, the flow-map refusal and the runners the builder makes.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "conditioning/llm_cond/llm_cond_fixture.h"
#include "conditioning/llm_conditioner.h"
#include "core/execution/backend_manager.h"
#include "model/diffusion/flux3/flux3_fixture.h"
#include "pipeline/model_builders.h"
#include "support/builder_context.h"
#include "support/capture.h"

namespace {

using flux3_test::input;
using flux3_test::kPrefix;
using flux3_test::SeededFlux3;
using flux3_test::small_config;

// Dimensions that `ne` leaves out stay 1, and the tensor's rank is the length of `ne`, which must
// not exceed the 4 slots of `dims`.
TensorStorage entry(const std::string& name, std::vector<int64_t> ne, int32_t w4_kind = 0) {
    int64_t dims[4] = {1, 1, 1, 1};
    for (size_t i = 0; i < ne.size(); i++) {
        dims[i] = ne[i];
    }
    TensorStorage ts(name, GGML_TYPE_F32, dims, static_cast<int>(ne.size()), 0);
    ts.w4_convrot_kind = w4_kind;
    return ts;
}

// Each case stores only a few tensors; a size that none of them gives must keep its default.
TEST(Flux3Config, DetectionFromStoredShapes) {
    struct Tensor {
        const char*          name;
        std::vector<int64_t> ne;
        int32_t              w4_kind;
    };
    struct Case {
        const char*         what;
        std::vector<Tensor> tensors;
        int64_t             hidden, context, channels, mlp;
        int32_t             heads, depth, single_depth;
        bool                flow_map;
        bool                logged;
    };
    // In the second case the depths are the highest block number plus one, gaps included: blocks 3
    // and 7 give 8, and 0 and 19 give 20. Its hidden size of 256 makes 2 heads of 128. In the
    // third, the packed projection stores half the text width, so 10240 is read as 20480, and the
    // mere presence of ref_time_in turns the flow map on. In the last, image block 9 leaves the
    // depth at 5, because the text stream's blocks are the ones counted.
    const Case cases[] = {
        {"nothing stored: the defaults, silently", {}, 3072, 20480, 128, 9216, 24, 5, 28, false, false},
        {"blocks up to 7 and 19",
         {{"txt_in.weight", {512, 256}, 0},
          {"txt_mode_blocks.7.q_proj.weight", {256, 256}, 0},
          {"txt_mode_blocks.3.q_proj.weight", {256, 256}, 0},
          {"single_blocks.19.norm.key_norm.scale", {128}, 0},
          {"single_blocks.0.mlp_out.weight", {640, 256}, 0},
          {"emb_in.image.weight", {64, 256}, 0}},
         256, 512, 64, 640, 2, 8, 20, false, true},
        {"packed text projection, flow map, no blocks",
         {{"txt_in.weight", {10240, 3072}, 1}, {"ref_time_in.in_layer.weight", {256, 3072}, 0}},
         3072, 20480, 128, 9216, 24, 5, 28, true, true},
        {"widths without the text projection are read, nothing logged",
         {{"emb_in.image.weight", {32, 3072}, 0}, {"content_mode_blocks.image.9.q_proj.weight", {3072, 3072}, 0}},
         3072, 20480, 32, 9216, 24, 5, 28, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap map;
        for (const Tensor& t : c.tensors) {
            const std::string name = kPrefix + "." + t.name;
            map[name]              = entry(name, t.ne, t.w4_kind);
        }
        // Were the prefix ignored, block 40 would raise the depth to 41 in every case.
        map["other.txt_mode_blocks.40.q_proj.weight"] = entry("x", {4, 4}); // another prefix is not read
        // The capture has to exist before detection runs, since the summary line is logged during
        // that call. The line is expected just in the cases that store txt_in.weight.
        vx_test::LogCapture      log;
        const Flux3::Flux3Config d = Flux3::Flux3Config::detect_from_weights(map, kPrefix);
        EXPECT_EQ(d.hidden_size, c.hidden);
        EXPECT_EQ(d.context_dim, c.context);
        EXPECT_EQ(d.in_channels, c.channels);
        EXPECT_EQ(d.mlp_hidden_dim, c.mlp);
        EXPECT_EQ(d.num_heads, c.heads);
        EXPECT_EQ(d.depth, c.depth);
        EXPECT_EQ(d.single_depth, c.single_depth);
        EXPECT_EQ(d.flow_map, c.flow_map);
        EXPECT_EQ(log.count("flux3: hidden_size = "), c.logged ? 1u : 0u);
    }
}

// Block numbers go through the bounded catalogue reader: the 1024th block is
// the last a file may name; a larger number refuses the file instead of
// sizing the network by it.
TEST(Flux3Config, BlockNumbersBeyondTheBoundAreRefused) {
    for (const char* stem : {"txt_mode_blocks.", "single_blocks."}) {
        SCOPED_TRACE(stem);
        // Numbering starts at zero, so block 1023 on its own gives a depth of 1024.
        const std::string last = kPrefix + "." + stem + "1023.q_proj.weight";
        TensorStorageMap  ok;
        ok[last] = entry(last, {4, 4});
        const Flux3::Flux3Config d = Flux3::Flux3Config::detect_from_weights(ok, kPrefix);
        EXPECT_EQ(std::string(stem) == "single_blocks." ? d.single_depth : d.depth, 1024);

        const std::string beyond = kPrefix + "." + stem + "5000.q_proj.weight";
        TensorStorageMap  broken;
        broken[beyond] = entry(beyond, {4, 4});
        EXPECT_THROW(Flux3::Flux3Config::detect_from_weights(broken, kPrefix), std::runtime_error);
    }
}

// Tokens are laid out as image, references in order, then text: the image starts at 0, the
// references at 24 and 30, the text at 32.
TEST(Flux3Runner, PositionIdsOfImageReferencesAndText) {
    // A 6 x 4 latent (width x height), references of 3 x 2 and 2 x 1, 3 text tokens.
    const Rope::Embedding e = Flux3::rope_ids(6, 4, {{3, 2}, {2, 1}}, 3);
    ASSERT_EQ(e.ids.size(), 24u + 6u + 2u + 3u);
    EXPECT_EQ(e.ids[0], (std::vector<float>{0, 0, 0, 0}));
    // Token 23 is row 3, column 5, and one latent step is half a unit, which gives 1.5 and 2.5.
    EXPECT_EQ(e.ids[3 * 6 + 5], (std::vector<float>{0, 1.5f, 2.5f, 0}));
    // The last axis tells references apart: the first has -1, the second -2, while the image keeps
    // 0.
    EXPECT_EQ(e.ids[24], (std::vector<float>{0, 0, 0, -1}));
    EXPECT_EQ(e.ids[24 + 5], (std::vector<float>{0, 0.5f, 1.0f, -1}));
    EXPECT_EQ(e.ids[30 + 1], (std::vector<float>{0, 0, 0.5f, -2}));
    // Text counts its tokens along the last axis from 0, so its first token has the same id as the
    // image's first.
    EXPECT_EQ(e.ids[32], (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(e.ids[33], (std::vector<float>{0, 0, 0, 1}));
    // One region for the image and one for each reference; text gets none.
    ASSERT_EQ(e.positions.regions.size(), 3u);
    const Rope::SpatialRegion& r = e.positions.regions[1];
    EXPECT_EQ(r.begin, 24u);
    EXPECT_EQ(r.count, 6u);
    // A region's extent counts whole cells, not the distance to the last id: 2 rows of 0.5 make
    // 1.0 and 3 columns make 1.5, though the last column's id is 1.0.
    EXPECT_EQ(r.height, 1.0f);
    EXPECT_EQ(r.width, 1.5f);
    EXPECT_EQ(r.y_axis, 1);
    EXPECT_EQ(r.x_axis, 2);
}

// The result holds the addresses of its arguments, so they must outlive every use of it. A null
// `refs` means no references, and a null `target` no target timestep.
DiffusionParams params_of(const vx::Tensor<float>& x, const vx::Tensor<float>& t, const vx::Tensor<float>& text,
                          const std::vector<vx::Tensor<float>>* refs, const vx::Tensor<float>* target = nullptr) {
    DiffusionParams p;
    p.x           = &x;
    p.timesteps   = &t;
    p.context     = &text;
    p.ref_latents = refs;
    p.extra       = Flux3Extra{target};
    return p;
}

// The steps build on each other: `none`, the result without references, is the yardstick for the
// later ones, and `cached` is a reference, so it shows the table as each evaluation leaves it.
TEST(Flux3Runner, ReferenceLimitAndTheCachedTable) {
    SeededFlux3 model(small_config());
    const vx::Tensor<float> x = input("flux3.rx", {4, 4, 8, 1});
    const vx::Tensor<float> t({1}, {0.5f});
    const vx::Tensor<float> text = input("flux3.rtext", {48, 3, 1});
    const auto& cached           = model.runner->pe_cache.entries["flux3.pe"];

    const vx::Tensor<float> none = model.runner->compute(2, params_of(x, t, text, nullptr));
    ASSERT_EQ(none.shape(), x.shape());
    ASSERT_EQ(cached.size(), 1u);
    // Each latent pixel is a token here, so a 4 x 4 latent gives 16, followed by 3 of text. The 64
    // is half of a head's 128 channels.
    EXPECT_EQ(cached.front().value.shape(), (vx::TensorShape{2, 2, 64, 16 + 3}));
    const float* table = cached.front().value.values().data();
    EXPECT_EQ(model.runner->compute(2, params_of(x, t, text, nullptr)).values(), none.values());
    EXPECT_EQ(cached.front().value.values().data(), table); // read again, not rebuilt

    std::vector<vx::Tensor<float>> refs(1, input("flux3.rref", {2, 2, 8, 1}));
    const vx::Tensor<float> one = model.runner->compute(2, params_of(x, t, text, &refs));
    ASSERT_EQ(one.shape(), x.shape());
    EXPECT_NE(one.values(), none.values());
    // The 2 x 2 reference adds 4 positions, so the table for 19 tokens no longer fits and one for
    // 23 takes its place.
    EXPECT_EQ(cached.front().value.shape(), (vx::TensorShape{2, 2, 64, 16 + 4 + 3}));

    // One more than the limit: the whole request is refused, not cut down to ten.
    refs.assign(11, input("flux3.rref", {2, 2, 8, 1}));
    {
        vx_test::LogCapture log;
        EXPECT_TRUE(model.runner->compute(2, params_of(x, t, text, &refs)).empty());
        EXPECT_EQ(log.count("FLUX.3 supports at most 10 reference images"), 1u);
    }
    // Twelve references the switch keeps away from the transformer are ignored.
    refs.assign(12, input("flux3.rref", {2, 2, 8, 1}));
    // Equality with `none` shows both that the limit does not apply to references held back and
    // that they leave no trace in the output.
    DiffusionParams p              = params_of(x, t, text, &refs);
    p.ref_image_params.pass_to_dit = false;
    EXPECT_EQ(model.runner->compute(2, p).values(), none.values());
}

// One runner serves all the cases and then two valid evaluations, which also shows that a refusal
// leaves it usable.
TEST(Flux3Runner, RefusedInputsGiveAnEmptyResult) {
    SeededFlux3 flow(small_config(true));
    const vx::Tensor<float> x = input("flux3.rx", {4, 4, 8, 1});
    const vx::Tensor<float> t({1}, {0.5f});
    const vx::Tensor<float> target({1}, {0.25f});
    const vx::Tensor<float> text = input("flux3.rtext", {48, 3, 1});
    const vx::Tensor<float> wide = input("flux3.rtext", {49, 3, 1});
    const vx::Tensor<float> x7   = input("flux3.rx", {4, 4, 7, 1});
    const std::vector<vx::Tensor<float>> bad_refs = {input("flux3.rref", {2, 2, 7, 1})};
    struct Case {
        const char*     what;
        DiffusionParams params;
        const char*     error;
    };
    // Apart from the first case, each passes the target timestep, so that the input under test is
    // the only reason to refuse and its own message is the one logged.
    const Case cases[] = {
        {"flow map without the target timestep", params_of(x, t, text, nullptr, nullptr),
         "a flow-map model needs the step's target timestep"},
        {"text of another width", params_of(x, t, wide, nullptr, &target), "expects a text [48, T, 1]"},
        {"latent of another channel count", params_of(x7, t, text, nullptr, &target),
         "expects a latent [W, H, 8, 1]"},
        {"reference of another channel count", params_of(x, t, text, &bad_refs, &target),
         "expects a reference latent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        EXPECT_TRUE(flow.runner->compute(2, c.params).empty());
        EXPECT_EQ(log.count(c.error), 1u);
    }
    // With its target timestep the flow-map model runs, and the target matters.
    const vx::Tensor<float> a = flow.runner->compute(2, params_of(x, t, text, nullptr, &target));
    // Only the target differs between the two evaluations, 0.25 against 0.75, so differing results
    // can come from nothing else.
    const vx::Tensor<float> other({1}, {0.75f});
    const vx::Tensor<float> b = flow.runner->compute(2, params_of(x, t, text, nullptr, &other));
    ASSERT_EQ(a.shape(), x.shape());
    ASSERT_EQ(b.shape(), x.shape());
    EXPECT_NE(a.values(), b.values());
}

// Weights of the transformer and of a tiny language model share one map, and a single builder call
// must make both runners from it.
TEST(Flux3Family, BuilderMakesTheLLMConditionerAndTheRunner) {
    vx_test::BuilderContext b(VERSION_FLUX3_IMAGE_KLEIN);
    b.tensors = flux3_test::catalogue(small_config());
    for (const auto& [name, s] : vx_test::tiny_llm_catalogue(vx_test::tiny_llm(LLM::LLMArch::QWEN3_VL), false)) {
        b.tensors[name] = s;
    }
    vx::model_builders::CoreRunners runners;
    ASSERT_TRUE(vx::model_builders::build_core_runners(b.context, runners));
    // The cast gives null if the builder chose another conditioner type, hence the assertion
    // before any member is read.
    auto llm = std::dynamic_pointer_cast<LLMEmbedder>(runners.conditioner);
    ASSERT_NE(llm, nullptr);
    EXPECT_EQ(llm->llm_->config.arch, LLM::LLMArch::QWEN3_VL);
    // The text encoder and the transformer are each checked against the back-end of their own
    // module, so a mix-up shows wherever the two differ.
    EXPECT_EQ(llm->llm_->runtime_backend, b.backends.runtime_backend(VX_BACKEND_MODULE_TE));
    auto runner = std::dynamic_pointer_cast<Flux3::Flux3Runner>(runners.diffusion_model);
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->get_desc(), "flux3");
    EXPECT_EQ(runner->prefix, kPrefix);
    // 256 and 2 are the small catalogue's sizes, not the defaults of 3072 and 5, so they prove
    // that the builder detected them from the stored weights.
    EXPECT_EQ(runner->config.hidden_size, 256);
    EXPECT_EQ(runner->config.depth, 2);
    EXPECT_EQ(runner->runtime_backend, b.backends.runtime_backend(VX_BACKEND_MODULE_DIFFUSION));
}

} // namespace
