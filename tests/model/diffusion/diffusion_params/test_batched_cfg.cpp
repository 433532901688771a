// Batched positive-and-negative evaluation: joining condition tensors, the
// batched params, the cases that fall back to separate evaluations, and
// splitting the output.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <vector>

#include "model/diffusion/model_batched_cfg.h"
#include "model/diffusion/sd/unet_extra.h"

namespace {

using vx::Tensor;

// Tests the joining of the positive and negative conditions into one batch and the splitting of
// the network's output back into two. Ascending values with a different start for each tensor show
// where every element ended up. BatchFixture holds one complete step that can be batched; prepare
// turns it into batched params or returns false, in which case the two sides have to be evaluated
// separately. The fallback test spoils one property of that step at a time, and the last test
// feeds a batched input straight to the splitter.
Tensor<float> iota(std::vector<int64_t> shape, float start) {
    Tensor<float> t(shape);
    std::iota(t.values().begin(), t.values().end(), start);
    return t;
}

} // namespace

// Tensors of rank 2 and up are joined by adding their last extents: {2, 1} and {2, 3} give {2, 4}.
// Two 1-D tensors get a new last dimension instead, {3} and {3} giving {3, 2}, so they must be
// equally long. Ranks and all inner extents have to agree.
TEST(BatchTwoConditionTensors, JoinsAlongTheLastDimension) {
    struct Case {
        const char* name;
        Tensor<float> a, b;
        std::vector<int64_t> shape; // empty: cannot be joined
    };
    const Case cases[] = {
        {"1-D stack", iota({3}, 0), iota({3}, 10), {3, 2}},
        {"3-D batch", iota({2, 3, 1}, 0), iota({2, 3, 1}, 10), {2, 3, 2}},
        {"last extents may differ", iota({2, 1}, 0), iota({2, 3}, 10), {2, 4}},
        {"1-D lengths differ", iota({3}, 0), iota({2}, 10), {}},
        {"rank mismatch", iota({2, 3}, 0), iota({2, 3, 1}, 10), {}},
        {"inner extent differs", iota({2, 3, 1}, 0), iota({2, 4, 1}, 10), {}},
        {"first empty", Tensor<float>(), iota({3}, 10), {}},
        {"second empty", iota({3}, 0), Tensor<float>(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Tensor<float> joined = batch_two_condition_tensors(c.a, c.b);
        if (c.shape.empty()) {
            // An empty result is how the function reports that it cannot join; the values are
            // compared only for pairs that can be.
            EXPECT_TRUE(joined.empty());
            continue;
        }
        ASSERT_EQ(joined.shape(), c.shape);
        // a's values come first, then b's, both in their own order.
        std::vector<float> expected = c.a.values();
        expected.insert(expected.end(), c.b.values().begin(), c.b.values().end());
        EXPECT_EQ(joined.values(), expected);
    }
}

namespace {

// A step on which batching succeeds. step_params points at the members x and timesteps, so a
// copied or moved fixture would still refer to the old object; the tests change it in place.
struct BatchFixture {
    Tensor<float> x         = iota({4, 4, 2, 1}, 0);
    Tensor<float> timesteps = Tensor<float>::from_vector({500.f});
    VXCondition positive, negative;
    std::vector<Tensor<float>> positive_controls, negative_controls;
    DiffusionParams step_params;
    DiffusionPassInputs pass;

    BatchFixture() {
        positive.c_context                           = iota({8, 3, 1}, 0);
        negative.c_context                           = iota({8, 3, 1}, 100);
        positive.c_global                            = iota({5}, 200);
        negative.c_global                            = iota({5}, 300);
        positive_controls                            = {iota({4, 4, 2, 1}, 400), iota({2, 2, 2, 1}, 500)};
        negative_controls                            = {iota({4, 4, 2, 1}, 600), iota({2, 2, 2, 1}, 700)};
        step_params.x                                = &x;
        step_params.timesteps                        = &timesteps;
        step_params.ref_image_params.pass_to_vlm     = true;
        // The list is static because step_params keeps only its address, which has to outlive the
        // constructor. It is set so that the join test can show that reference latents are not
        // passed on.
        static const std::vector<Tensor<float>> refs = {iota({1}, 0)};
        step_params.ref_latents                      = &refs;
        // These values differ from the ones expected after batching: -1, 0 and 0.3 here, against
        // 1, 0.8 and 1 there. A batch that just copied the step's extra would be noticed.
        step_params.extra                            = UNetExtra{-1, nullptr, 0.f, nullptr, 0.3f};
        pass.version                                 = VERSION_SDXL;
        pass.control_strength                        = 0.8f;
    }

    // Reads the members at the time of the call, so a test must make its changes first. Without
    // concat arguments the conditions' own concat tensors count.
    bool prepare(BatchedCfgInputs* out, const Tensor<float>* positive_concat = nullptr,
                 const Tensor<float>* negative_concat = nullptr) {
        return prepare_batched_cfg(step_params, pass, {&positive, positive_concat, &positive_controls},
                                   {&negative, negative_concat, &negative_controls}, out);
    }
};

} // namespace

TEST(BatchedCfg, JoinsBothConditionsIntoOneBatch) {
    BatchFixture f;
    BatchedCfgInputs batched;
    ASSERT_TRUE(f.prepare(&batched));
    const DiffusionParams& p = batched.params;
    ASSERT_NE(p.x, nullptr);
    EXPECT_EQ(p.x->shape(), (std::vector<int64_t>{4, 4, 2, 2}));
    // Both halves are at the same step, so the timesteps are the step's own tensor and are not
    // joined; the addresses must be equal.
    EXPECT_EQ(p.timesteps, &f.timesteps);
    EXPECT_TRUE(p.ref_image_params.pass_to_vlm); // the step's settings are kept
    EXPECT_EQ(p.ref_latents, nullptr);
    ASSERT_NE(p.context, nullptr);
    EXPECT_EQ(p.context->shape(), (std::vector<int64_t>{8, 3, 2}));
    // One context has 8 * 3 = 24 values, so value 24 is the first of the negative side, which
    // starts at 100.
    EXPECT_EQ(p.context->values()[24], 100.f); // the negative half follows the positive one
    ASSERT_NE(p.y, nullptr);
    EXPECT_EQ(p.y->shape(), (std::vector<int64_t>{5, 2}));
    EXPECT_EQ(p.c_concat, nullptr); // absent on both sides
    const UNetExtra* e = p.get_extra<UNetExtra>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->num_video_frames, 1);
    // The strength comes from the pass, not from the step's own extra.
    EXPECT_EQ(e->control_strength, 0.8f);
    EXPECT_EQ(e->ip_adapter_tokens, nullptr);
    EXPECT_EQ(e->ip_adapter_strength, 1.f);
    ASSERT_NE(e->controls, nullptr);
    ASSERT_EQ(e->controls->size(), 2u);
    EXPECT_EQ((*e->controls)[1].shape(), (std::vector<int64_t>{2, 2, 2, 2}));
    // Each residual is joined with the one at the same place in the other list. The second one has
    // 2 * 2 * 2 = 8 values a side, so value 8 is the negative side's first.
    EXPECT_EQ((*e->controls)[1].values()[8], 700.f);

    // The concat inputs of each side, when given, replace the conditions' own.
    const Tensor<float> pc = iota({4, 4, 1, 1}, 0), nc = iota({4, 4, 1, 1}, 16);
    BatchedCfgInputs with_concat;
    ASSERT_TRUE(f.prepare(&with_concat, &pc, &nc));
    ASSERT_NE(with_concat.params.c_concat, nullptr);
    // The positive side holds 0 to 15 and the negative side 16 to 31, so the joined values must
    // run from 0 to 31 without a break.
    EXPECT_EQ(with_concat.params.c_concat->values(), iota({4, 4, 1, 2}, 0).values());
}

TEST(BatchedCfg, CasesThatRunSeparately) {
    struct Case {
        const char* name;
        std::function<void(BatchFixture&)> change;
    };
    // Every row makes one change to a step that would otherwise be batched, so a refusal can only
    // come from that change.
    const Case cases[] = {
        {"svd video", [](BatchFixture& f) { f.pass.version = VERSION_SVD; }},
        {"a transformer version", [](BatchFixture& f) { f.pass.version = VERSION_SD3; }},
        {"motion module", [](BatchFixture& f) { f.pass.has_motion_module = true; }},
        {"ip-adapter tokens",
         [](BatchFixture& f) {
             // Static, because the pass keeps the tensor's address after the lambda has returned;
             // the latent batch below is static for the same reason.
             static const Tensor<float> tokens = iota({4, 2}, 0);
             f.pass.ipa_uncond_tokens          = &tokens;
         }},
        {"latent batch of 2",
         [](BatchFixture& f) {
             static const Tensor<float> x2 = iota({4, 4, 2, 2}, 0);
             f.step_params.x               = &x2;
         }},
        {"context on the positive side only", [](BatchFixture& f) { f.negative.c_context = {}; }},
        {"context on the negative side only", [](BatchFixture& f) { f.positive.c_context = {}; }},
        {"vector ranks differ",
         [](BatchFixture& f) {
             // {5} against {5, 1}: the values would fit, but tensors of different rank are not
             // joined.
             f.negative.c_global = iota({5, 1}, 0);
         }},
        {"context without a batch dimension",
         [](BatchFixture& f) {
             // Two {8, 3} contexts could be joined, but into {8, 6}: one context of 6 tokens
             // instead of a batch of two. That is why a context without a batch dimension is
             // refused.
             f.positive.c_context = iota({8, 3}, 0);
             f.negative.c_context = iota({8, 3}, 0);
         }},
        {"context lengths differ",
         [](BatchFixture& f) {
             // 3 tokens against 5: the inner extents differ, and nothing is padded to make them
             // fit.
             f.negative.c_context = iota({8, 5, 1}, 0);
         }},
        {"residual lists differ in length", [](BatchFixture& f) { f.negative_controls.pop_back(); }},
        {"a residual pair that cannot be joined",
         [](BatchFixture& f) {
             // The lists are equally long here, so the refusal has to come from joining the pair
             // itself, 4 rows against 2.
             f.negative_controls[0] = iota({4, 2, 2, 1}, 0);
         }},
        {"concat on one side only",
         [](BatchFixture& f) {
             f.positive.c_concat = iota({4, 4, 1, 1}, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each row, so that changes do not add up.
        BatchFixture f;
        c.change(f);
        BatchedCfgInputs batched;
        EXPECT_FALSE(f.prepare(&batched));
    }
}

TEST(BatchedCfg, SplitsTheOutputIntoItsHalves) {
    BatchFixture f;
    BatchedCfgInputs batched;
    ASSERT_TRUE(f.prepare(&batched));
    // A network that answers each half with its own input gives back x twice.
    Tensor<float> positive, negative;
    // The batched input has the shape {4, 4, 2, 2}. Each half must come back as {4, 4, 2, 1}, with
    // the last dimension kept, so that it can stand in for the output of a separate evaluation.
    ASSERT_TRUE(split_batched_cfg_output(*batched.params.x, &positive, &negative));
    EXPECT_EQ(positive.shape(), f.x.shape());
    EXPECT_EQ(positive.values(), f.x.values());
    EXPECT_EQ(negative.values(), f.x.values());

    // The halves are cut along the last dimension: the first 3 values are positive and the next 3
    // negative, in the order in which the conditions were joined. The earlier contents of both
    // outputs are replaced.
    const Tensor<float> joined = iota({3, 2}, 0);
    ASSERT_TRUE(split_batched_cfg_output(joined, &positive, &negative));
    EXPECT_EQ(positive.values(), (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(negative.values(), (std::vector<float>{3, 4, 5}));

    EXPECT_FALSE(split_batched_cfg_output(Tensor<float>(), &positive, &negative));
    // A last extent of 3 does not make two equal halves, so the split is refused, as it is for an
    // empty output.
    EXPECT_FALSE(split_batched_cfg_output(iota({4, 3}, 0), &positive, &negative));
}
