// The Qwen-Image 2.1 runner: the token layout (segments, positions, regions,
// prefix length) and its three refusals, the segment masks, the refused
// inputs, the latent-only reuse step, and the cache fallbacks: F32 when flash
// attention is unavailable, no cache after an allocation failure, and no
// cached prefix carried from one sampling run into the next.

#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "model/diffusion/qwen_image/qwen_image_2_1/qwen_image_21_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/simulated_device.h"

namespace {

using namespace qwen21_test;
using QwenImage::QwenImage21Layout;
using QwenImage::QwenImage21Segment;
using vx_test::near;

using Sizes = std::vector<std::pair<int64_t, int64_t>>;
using Positions = std::vector<std::vector<float>>;

// Flattens each segment to begin, end, source offset and slot, so that a whole layout compares in
// one line. The end is exclusive, and a slot of -1 marks text.
std::vector<std::vector<int64_t>> segments_of(const QwenImage21Layout& l) {
    std::vector<std::vector<int64_t>> out;
    for (const QwenImage21Segment& s : l.segments) {
        out.push_back({s.begin, s.end, s.source_offset, s.slot});
    }
    return out;
}

TEST(QwenImage21Layout, SegmentsPositionsAndRegions) {
    {
        SCOPED_TRACE("text only, then the latent");
        // The last size is the latent's and any sizes before it are references. Here 2 rows by 3
        // columns give 6 tokens after the 3 of text, so the latent covers 3 to 9 and the prefix
        // ends at 3.
        const QwenImage21Layout l = QwenImage21Layout::build(3, {}, {{2, 3}});
        EXPECT_EQ(segments_of(l), (std::vector<std::vector<int64_t>>{{0, 3, 0, -1}, {3, 9, 3, 0}}));
        EXPECT_EQ(l.prefix_tokens, 3);
        EXPECT_EQ(l.total_tokens, 9);
        EXPECT_EQ(l.positions, (Positions{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, -1, -2}, {3, -1, -1}, {3, -1, 0},
                                          {3, 0, -2}, {3, 0, -1}, {3, 0, 0}}));
    }
    {
        SCOPED_TRACE("slots 0 0 1 1 0 with a reference of height 4 and width 2");
        // Each slot id stands for four image tokens, so the two 1s match the 4 by 2 = 8 tokens of
        // the reference. The prefix is then 2 + 8 + 1 = 11 tokens and the latent adds 3 by 4 = 12.
        // The source offset counts text entries with the slots included, which is why the text
        // after the reference starts at 4.
        const QwenImage21Layout l = QwenImage21Layout::build(5, {0, 0, 1, 1, 0}, {{4, 2}, {3, 4}});
        EXPECT_EQ(segments_of(l), (std::vector<std::vector<int64_t>>{
                                      {0, 2, 0, -1}, {2, 10, 2, 0}, {10, 11, 4, -1}, {11, 23, 5, 1}}));
        EXPECT_EQ(l.prefix_tokens, 11);
        EXPECT_EQ(l.total_tokens, 23);
        ASSERT_EQ(l.positions.size(), 23u);
        EXPECT_EQ(l.positions[1], (std::vector<float>{1, 1, 1}));
        // The reference at t = 2, rows -2..1, columns -1..0.
        EXPECT_EQ(l.positions[2], (std::vector<float>{2, -2, -1}));
        EXPECT_EQ(l.positions[9], (std::vector<float>{2, 1, 0}));
        EXPECT_EQ(l.positions[10], (std::vector<float>{6, 6, 6})); // 2 + max(4, 2)
        // The latent comes one step after the last text token, at t = 7. Its 3 rows run from -2 to
        // 0 and its 4 columns from -2 to 1, so the last of its tokens is at row 0, column 1.
        EXPECT_EQ(l.positions[11], (std::vector<float>{7, -2, -2}));
        EXPECT_EQ(l.positions[22], (std::vector<float>{7, 0, 1}));
        ASSERT_EQ(l.regions.size(), 2u);
        const Rope::SpatialRegion& r = l.regions[0];
        // The fields have different types and are converted to double so that one comparison
        // covers them. The 8 tokens from token 2 on form a grid of 4 by 2, with the row in
        // component 1 of a position and the column in component 2.
        EXPECT_EQ(std::vector<double>({double(r.begin), double(r.count), r.height, r.width, double(r.y_axis),
                                       double(r.x_axis)}),
                  std::vector<double>({2, 8, 4, 2, 1, 2}));
        EXPECT_EQ(l.regions[1].begin, 11u);
        EXPECT_EQ(l.regions[1].count, 12u);
    }
    {
        SCOPED_TRACE("odd height 5: rows -3..1; width 4: columns -2..1");
        // With an odd size the extra row goes to the negative side: 5 rows start at -(5 - 5 / 2) =
        // -3 and end at 1.
        const QwenImage21Layout l = QwenImage21Layout::build(1, {0}, {{5, 4}});
        EXPECT_EQ(l.positions[1], (std::vector<float>{1, -3, -2}));
        EXPECT_EQ(l.positions.back(), (std::vector<float>{1, 1, 1}));
    }
}

TEST(QwenImage21Layout, RefusesIdsAndSizesThatDoNotAgree) {
    const std::string invalid  = "Qwen Image 2.1: invalid image token layout";
    const std::string matching = "Qwen Image 2.1: vision slots and reference latents must have matching sizes";
    const std::string missing  = "Qwen Image 2.1: missing reference image slots";
    struct Case {
        const char* what;
        int64_t text_len;
        std::vector<int> ids;
        Sizes sizes;
        std::string error;
    };
    // The last size is the latent's in each row that has one, so {{2, 2}} alone means that there
    // is no reference and slot 1 points past the end. A reference of 2 by 2 needs one slot, so in
    // the row with slot 2 before slot 1 only the order is wrong. Three slots for a reference of 4
    // by 2 are one more than its 8 / 4 = 2.
    const Case cases[] = {
        {"no sizes", 2, {}, {}, invalid},
        {"ids of another count", 3, {0, 0}, {{2, 2}}, invalid},
        {"a slot before the one it follows", 5, {0, 2, 0, 1, 0}, {{2, 2}, {2, 2}, {2, 2}}, matching},
        {"a slot past the last reference", 3, {0, 1, 0}, {{2, 2}}, matching},
        {"a run that is not H·W/4", 4, {0, 1, 1, 1}, {{4, 2}, {2, 2}}, matching},
        {"a reference without slots", 3, {}, {{2, 2}, {2, 2}}, missing},
        {"no text and a reference", 0, {}, {{2, 2}, {2, 2}}, missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            QwenImage21Layout::build(c.text_len, c.ids, c.sizes);
            // Reached only when build() returns normally. Without it, a layout that is wrongly
            // accepted would pass the test unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(QwenImage21Runner, TextSegmentsGetCausalMasksAndBadInputsAnErrorLine) {
    SeededRunner s(small_config(true, 1));
    {
        Inputs in;
        ASSERT_FALSE(s.runner->compute(vx_test::kComputeThreads, in.params()).empty());
        const std::vector<vx::Tensor<float>>& m = s.runner->last_masks();
        // One entry per segment: two text tokens, the reference, one text token and the latent.
        // The two image segments have an empty entry in place of a mask.
        ASSERT_EQ(m.size(), 4u);
        const float inf = INFINITY;
        EXPECT_EQ(m[0].shape(), (vx::TensorShape{2, 2}));
        // The first dimension runs over the tokens looked at and the second over the tokens that
        // look. Token 0 may not see token 1, while token 1 sees both.
        EXPECT_EQ(m[0].values(), (std::vector<float>{0, -inf, 0, 0}));
        EXPECT_TRUE(m[1].empty());
        // The text token after the reference is the eleventh of the sequence. It may look at the 2
        // + 8 tokens before it and at itself, so its single row has 11 zeros.
        EXPECT_EQ(m[2].shape(), (vx::TensorShape{11, 1}));
        EXPECT_EQ(m[2].values(), std::vector<float>(11, 0.0f));
        EXPECT_TRUE(m[3].empty());
    }
    const std::string requires_ = "Qwen Image 2.1 requires an image latent and text conditioning with batch size 1";
    struct Case {
        const char* what;
        // A plain function pointer is enough, because the lambdas below capture nothing.
        void (*change)(Inputs&);
        std::string error;
    };
    // Each row spoils one input and leaves the others valid, so the error line can be traced to
    // that input. The reference of 4 by 4, for example, has 16 tokens and needs 4 slots, where the
    // ids still provide the 2 that fit its usual 8 tokens.
    const Case cases[] = {
        {"latent channels", [](Inputs& in) { in.x = input("q21.x", {4, 3, 4, 1}); }, requires_},
        {"a batch of latents", [](Inputs& in) { in.x = input("q21.x", {4, 3, kCin, 2}); }, requires_},
        {"a 5-D latent", [](Inputs& in) { in.x = input("q21.x", {4, 3, 1, kCin, 1}); }, requires_},
        {"text width", [](Inputs& in) { in.context = input("q21.context", {32, 5}); }, requires_},
        {"a batch of texts", [](Inputs& in) { in.context = input("q21.context", {kCtx, 5, 2}); }, requires_},
        {"no text", [](Inputs& in) { in.context = {}; }, requires_},
        {"two timesteps", [](Inputs& in) { in.timesteps = vx::Tensor<float>({2}, {1.0f, 2.0f}); }, requires_},
        {"reference channels", [](Inputs& in) { in.refs[0] = input("q21.ref", {2, 4, 3, 1}); },
         "Qwen Image 2.1: invalid reference latent shape"},
        {"a reference without its slots", [](Inputs& in) { in.slot_ids = {}; },
         "Qwen Image 2.1: missing reference image slots"},
        {"slot ids of another count", [](Inputs& in) { in.slot_ids = vx::Tensor<int>({2}, {0, 1}); },
         "Qwen Image 2.1: invalid image token layout"},
        {"a reference of another size", [](Inputs& in) { in.refs[0] = input("q21.ref", {4, 4, kCin, 1}); },
         "Qwen Image 2.1: vision slots and reference latents must have matching sizes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so that one change does not carry over into the next. The
        // runner is shared, and each refusal has to be reported the same way after the ones before
        // it.
        Inputs in;
        // Caching is asked for here, so an empty result could be mistaken for a failed fill. The
        // count of exactly one error line below shows that a refusal is not reported again by a
        // second attempt.
        in.slot = 1;
        c.change(in);
        vx_test::LogCapture log;
        EXPECT_TRUE(s.runner->compute(vx_test::kComputeThreads, in.params()).empty());
        EXPECT_EQ(log.count(c.error), 1u);
    }
}

TEST(QwenImage21Runner, ReuseStepRunsTheLatentTokensOnly) {
    SeededRunner s(small_config(true));
    Inputs in;
    in.slot = 1;
    // Returns a copy, since the plain auto return type drops references. The table of the first
    // evaluation therefore stays intact when the second one puts its own table into the cache.
    auto table = [&] { return s.runner->pe_cache.entries.at("qwen_image_2_1.pe").front().value; };
    ASSERT_FALSE(s.runner->compute(vx_test::kComputeThreads, in.params()).empty());
    const vx::Tensor<float> full = table();
    // The filling step covers the whole sequence, which is 11 prefix tokens and 12 latent tokens.
    EXPECT_EQ(full.shape(), (vx::TensorShape{2, 2, kHd / 2, 23}));
    ASSERT_FALSE(s.runner->compute(vx_test::kComputeThreads, in.params()).empty());
    EXPECT_EQ(s.runner->last_cache_state().mode, 2);
    const vx::Tensor<float> latent = table();
    EXPECT_EQ(latent.shape(), (vx::TensorShape{2, 2, kHd / 2, 12}));
    // The number of floats for one token, 2 * 2 * (kHd / 2), which is the product of the three
    // inner dimensions of the table.
    const size_t row = 4 * kHd / 2;
    // The shorter table must be the tail of the full one from token 11 on. If the reuse step
    // counted positions from zero again, the latent would be rotated differently from the prefix
    // stored for it.
    EXPECT_EQ(latent.values(), std::vector<float>(full.values().begin() + 11 * row, full.values().end()));
    // The reuse graph reads neither the text nor the references: the layout's
    // masks are gone.
    EXPECT_TRUE(s.runner->last_masks().empty());
}

TEST(QwenImage21Runner, WithoutFlashAttentionTheCacheFallsBackToF32) {
    // Static, so that the simulated device is set up once and its back-end outlives the runner
    // that is built on it.
    static ggml_backend_t no_flash = [] {
        vx_test::SimulatedDeviceConfig cfg;
        cfg.name            = "NoFlash0";
        cfg.type            = GGML_BACKEND_DEVICE_TYPE_CPU;
        // The device reports this one operation as unsupported, so the refusal comes from the real
        // evaluation and not from an injected fault.
        cfg.unsupported_ops = {GGML_OP_FLASH_ATTN_EXT};
        return ggml_backend_dev_init(vx_test::make_simulated_device(cfg), nullptr);
    }();
    ASSERT_NE(no_flash, nullptr);
    SeededRunner s(small_config(true), nullptr, no_flash);
    s.runner->set_flash_attention_enabled(true);
    Inputs in;
    // The inputs are left without a prefix slot here, which gives the uncached result that both
    // cached steps are compared with.
    const vx::Tensor<float> uncached = s.runner->compute(vx_test::kComputeThreads, in.params());
    ASSERT_FALSE(uncached.empty());
    // Ends the run and clears its flags. What the uncached evaluation found out about flash
    // attention is forgotten, and the fallback line is logged within the capture below.
    s.runner->runner_end();

    in.slot = 1;
    vx_test::LogCapture log;
    const vx::Tensor<float> stored = s.runner->compute(vx_test::kComputeThreads, in.params());
    EXPECT_EQ(log.count("Qwen Image 2.1: Flash Attention unavailable; using F32 prefix caching for this sampling run"),
              1u);
    EXPECT_EQ(log.count("Qwen Image 2.1: cached prefix 1 (11 tokens, f32)"), 1u);
    EXPECT_EQ(s.runner->last_cache_state().type, GGML_TYPE_F32);
    // The second evaluation reads the F32 prefix that the first one stored. It must give the same
    // values as the uncached one, since leaving out the prefix tokens only saves work.
    const vx::Tensor<float> reused = s.runner->compute(vx_test::kComputeThreads, in.params());
    EXPECT_EQ(s.runner->last_cache_state().mode, 2);
    EXPECT_EQ(s.runner->last_cache_state().type, GGML_TYPE_F32); // for the rest of the run
    EXPECT_TRUE(near(stored.values(), uncached.values(), 1e-5));
    EXPECT_TRUE(near(reused.values(), uncached.values(), 1e-5));
}

// Computes every layer plainly; the first armed call throws std::bad_alloc.
class FailingOnceAdapter : public WeightAdapter {
public:
    // Left off until the evaluation that is meant to fail, so that the uncached baseline can run
    // through the same adapter.
    bool armed = false;
    ggml_tensor* patch_weight(GGMLRunnerContext*, ggml_tensor* t, const std::string&) override {
        if (armed) {
            // Disarmed before the throw, because the statement after it would never run. The retry
            // then gets its weights normally.
            armed = false;
            throw std::bad_alloc();
        }
        return t;
    }
    ggml_tensor* forward_with_lora(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                                   const std::string&, ForwardParams p) override {
        // The plain linear layer with the caller's own precision and scale, so that the adapter by
        // itself does not change the numbers.
        return ggml_ext_linear(ctx, x, w, b, p.linear.force_prec_f32, p.linear.scale);
    }
    ggml_tensor* add_lora_to_output(GGMLRunnerContext*, ggml_tensor*, ggml_tensor*, ggml_tensor* y,
                                    const std::string&, ForwardParams) override {
        return y;
    }
    size_t get_extra_graph_size() override { return 0; }
};

TEST(QwenImage21Runner, AllocationFailureRetriesWithoutTheCacheForTheRun) {
    SeededRunner s(small_config(true));
    auto adapter = std::make_shared<FailingOnceAdapter>();
    // Set before the baseline is computed, so that the baseline and the evaluations compared with
    // it take the same path through the layers.
    s.runner->set_weight_adapter(adapter);
    Inputs in;
    const vx::Tensor<float> uncached = s.runner->compute(vx_test::kComputeThreads, in.params());
    ASSERT_FALSE(uncached.empty());
    s.runner->runner_end();

    in.slot        = 1;
    // Armed only after the baseline. The next weight that is asked for throws, which hits the
    // first attempt at filling the cache.
    adapter->armed = true;
    vx_test::LogCapture log;
    const vx::Tensor<float> first = s.runner->compute(vx_test::kComputeThreads, in.params());
    EXPECT_EQ(log.count("Qwen Image 2.1: insufficient memory for prefix caching; retrying without it for this "
                        "sampling run"),
              1u);
    // The state is that of the last attempt, so mode 0 shows that the result came from the retry.
    // The failed fill before it is visible only through the log line.
    EXPECT_EQ(s.runner->last_cache_state().mode, 0);
    EXPECT_TRUE(near(first.values(), uncached.values(), 1e-6));
    const vx::Tensor<float> second = s.runner->compute(vx_test::kComputeThreads, in.params());
    EXPECT_EQ(s.runner->last_cache_state().mode, 0); // off for the rest of the run
    EXPECT_TRUE(near(second.values(), uncached.values(), 1e-6));

    s.runner->runner_end(); // a new run tries the cache again
    EXPECT_FALSE(s.runner->compute(vx_test::kComputeThreads, in.params()).empty());
    // Mode 1 and not 2: nothing was stored in the run before, and the flag that kept caching off
    // ended with that run.
    EXPECT_EQ(s.runner->last_cache_state().mode, 1);
}

TEST(QwenImage21Runner, ARunNeverMeetsThePreviousRunsPrefix) {
    const QwenImage::QwenImage21Config c = small_config(true);
    Inputs first;
    first.slot = 1;
    Inputs second; // another prompt, the same slot
    second.slot    = 1;
    second.context = input("q21.other_context", {kCtx, 5});

    SeededRunner fresh(c);
    // A runner that has never seen the first prompt gives the expected values, one for the filling
    // step and one for the reuse step.
    const vx::Tensor<float> want_store = fresh.runner->compute(vx_test::kComputeThreads, second.params());
    const vx::Tensor<float> want_reuse = fresh.runner->compute(vx_test::kComputeThreads, second.params());
    ASSERT_FALSE(want_store.empty());

    for (bool ended : {true, false}) {
        SCOPED_TRACE(ended ? "the run's end ends the runner" : "no end between the runs");
        SeededRunner s(c);
        ASSERT_FALSE(s.runner->compute(vx_test::kComputeThreads, first.params()).empty());
        // The second evaluation reaches mode 2, which proves that a prefix of the first prompt is
        // really stored before the prompt changes.
        ASSERT_FALSE(s.runner->compute(vx_test::kComputeThreads, first.params()).empty());
        EXPECT_EQ(s.runner->last_cache_state().mode, 2);
        if (ended) {
            s.runner->runner_end();
        }
        const vx::Tensor<float> store = s.runner->compute(vx_test::kComputeThreads, second.params());
        // The slot, and with it the number in the key, is the same as before. Without
        // runner_end(), the changed context alone must lead to a new fill, since a reuse would
        // read the prefix of the first prompt.
        EXPECT_EQ(s.runner->last_cache_state().mode, 1);
        const vx::Tensor<float> reuse = s.runner->compute(vx_test::kComputeThreads, second.params());
        EXPECT_EQ(s.runner->last_cache_state().mode, 2);
        EXPECT_TRUE(near(store.values(), want_store.values(), 1e-6));
        // Checks the stored content and not only the mode: a prefix left from the first prompt
        // would make this step differ from the runner that never saw it.
        EXPECT_TRUE(near(reuse.values(), want_reuse.values(), 1e-6));
    }
}

} // namespace

namespace {

TEST(QwenImage21Runner, ModelArgumentsSetTheCacheAndBadValuesWarn) {
    struct Case {
        const char* args;
        std::string warning; // "" none
        int32_t mode;        // of the first evaluation with a prefix slot
        ggml_type type;
    };
    // A bad value costs only a warning and leaves the default, so "maybe" keeps caching on and
    // "banana" keeps F32. The type in the first row is not compared, because its mode is 0.
    const Case cases[] = {
        {"qwen_image_2_1_prefix_cache=false", "", 0, GGML_TYPE_F32},
        {"qwen_image_2_1_prefix_cache=maybe", "ignoring invalid Qwen Image 2.1 model arg "
                                              "'qwen_image_2_1_prefix_cache=maybe'",
         1, GGML_TYPE_F32},
        {"qwen_image_2_1_prefix_cache_type=f16", "", 1, GGML_TYPE_F16},
        {"qwen_image_2_1_prefix_cache_type=banana", "ignoring unknown Qwen Image 2.1 cache type 'banana'", 1,
         GGML_TYPE_F32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Must come before the runner, whose constructor reads the arguments and logs the
        // warnings.
        vx_test::LogCapture log;
        SeededRunner s(small_config(true, 1), c.args);
        if (!c.warning.empty()) {
            EXPECT_EQ(log.count(c.warning), 1u);
        }
        Inputs in;
        const vx::Tensor<float> uncached = s.runner->compute(vx_test::kComputeThreads, in.params());
        // Separates the uncached baseline from the cached run, so that the evaluation after it
        // counts as the first of a new run.
        s.runner->runner_end();
        in.slot = 1;
        ASSERT_FALSE(s.runner->compute(vx_test::kComputeThreads, in.params()).empty());
        EXPECT_EQ(s.runner->last_cache_state().mode, c.mode);
        if (c.mode != 0) {
            EXPECT_EQ(s.runner->last_cache_state().type, c.type);
            const vx::Tensor<float> reused = s.runner->compute(vx_test::kComputeThreads, in.params());
            EXPECT_EQ(s.runner->last_cache_state().mode, 2);
            // Half precision rounds what is stored, so the reuse step may differ by up to 2e-2
            // there. An F32 cache keeps the values as they are and gets the tight bound.
            EXPECT_TRUE(near(reused.values(), uncached.values(), c.type == GGML_TYPE_F16 ? 2e-2 : 1e-5));
        }
    }
    EXPECT_TRUE(QwenImage::QwenImage21Runner::supports_prefix_cache_type(GGML_TYPE_F32));
    EXPECT_TRUE(QwenImage::QwenImage21Runner::supports_prefix_cache_type(GGML_TYPE_F16));
    EXPECT_FALSE(QwenImage::QwenImage21Runner::supports_prefix_cache_type(GGML_TYPE_I32));
}

TEST(QwenImage21Runner, SizesNoNetworkCanTakeAreRefused) {
    struct Case {
        const char* what;
        TensorStorageMap catalogue;
    };
    // Starts from a valid catalogue and replaces or adds a single entry, so that only this entry
    // can be the reason for the refusal.
    auto with = [](const std::string& name, std::vector<int64_t> ne) {
        TensorStorageMap map = catalogue(small_config(true, 1));
        map[kPrefix + "." + name] = vx_test::storage(kPrefix + "." + name, GGML_TYPE_F32, ne);
        return map;
    };
    // The length of norm_q gives the head width. A width of 64 divides every multiple of 128 and
    // so gets past the division check, which leaves the rotary axes as the reason. One entry
    // numbered 5000 is enough to make the block count too large.
    const Case cases[] = {
        {"a head width that does not divide the width", with("transformer_blocks.0.attn.norm_q.weight", {96})},
        {"a head narrower than the rotary axes", with("transformer_blocks.0.attn.norm_q.weight", {64})},
        {"too many blocks", with("transformer_blocks.5000.attn.norm_q.weight", {kHd})},
    };
    auto manager = std::make_shared<vx_test::TestResidencyManager>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // The sizes are taken from the catalogue during construction, so the refusal is an
            // exception from the constructor and no evaluation is needed.
            QwenImage::QwenImage21Runner runner(vx_test::helper_backend(), c.catalogue, kPrefix, manager);
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error& e) {
            // rfind() with a start of 0 can only match at the very beginning, so this tests for
            // the prefix. The rest of the message may differ from case to case and is printed on
            // failure.
            EXPECT_EQ(std::string(e.what()).rfind("Qwen Image 2.1: unsupported model", 0), 0u) << e.what();
        }
    }
}

} // namespace
