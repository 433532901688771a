// The HiDream O1 network and runner: the full-size parameter tree on a
// catalogue without data, the typed accessors, one evaluation against the
// torch re-implementation of tests/fixtures/hidream_o1/generate.py (two
// vision embeddings spliced, one reference image), the attention mask rows,
// t = 1, the refused inputs, and the registry record with its builder.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "families/model_families.h"
#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/hidream_o1/hidream_o1.h"
#include "registry/model_registry.h"
#include "support/block_catalogue.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/network_override.h"
#include "support/test_residency_manager.h"

namespace {

using HiDreamO1::HiDreamO1Config;
using HiDreamO1::HiDreamO1Runner;

// Width 256 in 2 query heads and 1 key-value head of 128, 2 layers, the full
// vocabulary (the chat markers sit at its top).
HiDreamO1Config small_config() {
    // The head width follows from these sizes: 256 / 2 query heads = 128, and the single key-value
    // head has the same width. Hidden size 256 is also the row width of the vision embeddings in
    // Case, so the two must change together.
    HiDreamO1Config c;
    c.llm_config.num_layers        = 2;
    c.llm_config.hidden_size       = 256;
    c.llm_config.intermediate_size = 512;
    c.llm_config.num_heads         = 2;
    c.llm_config.num_kv_heads      = 1;
    return c;
}

// A runner of the small configuration (through the network override) whose
// weights hold vx_test::fan_in_values of their names.
struct SeededHiDream : vx_test::FanInRunner<HiDreamO1Runner> {
    SeededHiDream()
        : FanInRunner(vx_test::made_by, [&](const auto& manager) {
              // The override is a local of this lambda, so it covers the construction of the
              // runner and ends when the lambda returns.
              vx_test::ScopedNetworkOverride widths("hidream_o1", {small_config(), ""});
              // The catalogue comes from a model of the same small configuration and the same
              // "model" prefix that the runner gets, so names and shapes agree on both sides.
              const TensorStorageMap entries =
                  vx_test::block_catalogue(HiDreamO1::HiDreamO1Model(small_config()), "model");
              return std::make_unique<HiDreamO1Runner>(vx_test::helper_backend(), entries, "model", manager);
          }) {}
};

// Builds a tensor whose values lie between -1 and 1 and are derived from the name, not from a
// random state. Renaming an input therefore changes its data, and the stored torch results would
// no longer apply. The count is the product of the extents: {64, 64, 3, 1} gives 12288 values.
vx::Tensor<float> input(const std::string& name, const vx::TensorShape& shape) {
    int64_t count = 1;
    for (int64_t e : shape) {
        count *= e;
    }
    return vx::Tensor<float>(shape, vx_test::fixture_values(name, count, -1.0, 1.0));
}

// The sequence of generate.py: 8 ids with two image pads (3 rows at 2, 2
// rows at 7), the timestep token last, a 64 x 64 image and a 64 x 32
// reference: 11 text rows + 4 + 2 patches.
struct Case {
    vx::Tensor<float> x   = input("hidream_o1.x", {64, 64, 3, 1});
    vx::Tensor<float> t   = vx::Tensor<float>({1}, {0.3f});
    // Id 151655 stands at indices 2 and 5. Replacing the first by 3 rows fills rows 2 to 4 and
    // moves the second from index 5 to row 7, where 2 rows follow. The text thus grows from 8 ids
    // to 8 - 2 + 3 + 2 = 11 rows, and the last id lands at row 10.
    vx::Tensor<int>   ids = vx::Tensor<int>({8}, {5, 151935, 151655, 17, 9, 151655, 100, 151673});
    vx::Tensor<int>   pos;
    vx::Tensor<int>   types;
    vx::Tensor<int>   image_mask;
    HiDreamO1::VisionEmbeds vision;
    std::vector<vx::Tensor<float>> refs{input("hidream_o1.ref", {64, 32, 3, 1})};
    HiDreamO1Extra extra;
    DiffusionParams params;

    Case() {
        const int L = 17;
        // The positions are four runs of L values laid end to end. The loop fills the first three
        // with different patterns, so a swap of two runs would change the result; the fourth stays
        // zero.
        std::vector<int> p(4 * L, 0), ty(L), m(L);
        for (int i = 0; i < L; i++) {
            p[i]         = i;
            p[L + i]     = 2 * i % 7;
            p[2 * L + i] = i % 5;
            // Type 1 starts at row 10, the last text row, one before the image rows that the mask
            // marks from 11. The timestep token therefore attends to the whole sequence like the
            // image tokens do.
            ty[i]        = i < 10 ? 0 : 1;
            m[i]         = i >= 11 ? 1 : 0;
        }
        pos        = vx::Tensor<int>({4 * L}, p);
        types      = vx::Tensor<int>({L}, ty);
        image_mask = vx::Tensor<int>({L}, m);
        // The place is a row of the expanded text, not an index into ids: the second embedding is
        // given 7 although its pad is id 5. The extents are {width, rows}.
        vision.emplace_back(2, input("hidream_o1.vision0", {256, 3}));
        vision.emplace_back(7, input("hidream_o1.vision1", {256, 2}));
        link();
    }
    // Connects the parameters to the members by address, so the Case must outlive the call to
    // compute, and a copied Case would still point into the one it was copied from. Assigning a
    // new tensor to a member keeps these pointers valid.
    void link() {
        extra              = HiDreamO1Extra{&ids, &pos, &types, &image_mask, &vision};
        params.x           = &x;
        params.timesteps   = &t;
        params.ref_latents = &refs;
        // Setting a field of extra later does not reach params; extra has to be assigned here
        // again, as the test without the output mask does.
        params.extra       = extra;
    }
};

const std::vector<float>& reference(const std::string& name) {
    // The static local reads the fixture on the first call and keeps it until the program ends, so
    // the returned reference stays valid between calls.
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/hidream_o1/refs.bin");
    return vx_test::reference_array(arrays, name);
}

TEST(HiDreamO1Network, FullSizeParameterTreeWithoutData) {
    // The checkpoint's names and shapes, an 8B network described, not loaded.
    std::map<std::string, std::vector<int64_t>> want = {
        {"language_model.embed_tokens.weight", {4096, 151936}},
        {"language_model.norm.weight", {4096}},
        {"t_embedder1.mlp.0.weight", {256, 4096}},
        {"t_embedder1.mlp.0.bias", {4096}},
        {"t_embedder1.mlp.2.weight", {4096, 4096}},
        {"t_embedder1.mlp.2.bias", {4096}},
        {"x_embedder.proj1.weight", {3072, 1024}},
        {"x_embedder.proj2.weight", {1024, 4096}},
        {"x_embedder.proj2.bias", {4096}},
        {"final_layer2.linear.weight", {4096, 3072}},
        {"final_layer2.linear.bias", {3072}},
    };
    // The widths fit together: the norms of 128 are the head width, so 4096 is 32 query heads and
    // 1024 is 8 key-value heads. In the patch layers 3072 is 32 x 32 pixels x 3 channels.
    for (int i = 0; i < 36; i++) {
        const std::string l = "language_model.layers." + std::to_string(i) + ".";
        want[l + "input_layernorm.weight"]          = {4096};
        want[l + "self_attn.q_proj.weight"]         = {4096, 4096};
        want[l + "self_attn.k_proj.weight"]         = {4096, 1024};
        want[l + "self_attn.v_proj.weight"]         = {4096, 1024};
        want[l + "self_attn.o_proj.weight"]         = {4096, 4096};
        want[l + "self_attn.q_norm.weight"]         = {128};
        want[l + "self_attn.k_norm.weight"]         = {128};
        want[l + "post_attention_layernorm.weight"] = {4096};
        want[l + "mlp.gate_proj.weight"]            = {4096, 12288};
        want[l + "mlp.up_proj.weight"]              = {4096, 12288};
        want[l + "mlp.down_proj.weight"]            = {12288, 4096};
    }
    TensorStorageMap catalogue;
    for (const auto& [name, ne] : want) {
        const std::string full = "model." + name;
        catalogue[full]        = TensorStorage(full, GGML_TYPE_BF16, ne.data(), static_cast<int>(ne.size()), 0);
    }
    // A tensor of the vision tower is put in the catalogue but not in the expected table, so the
    // size check below fails if the runner takes it up as a parameter.
    const std::string visual = "model.visual.blocks.0.attn.qkv.weight";
    const int64_t vne[2]     = {1152, 3456};
    catalogue[visual]        = TensorStorage(visual, GGML_TYPE_BF16, vne, 2, 0);

    HiDreamO1Runner runner(ggml_backend_cpu_init(), catalogue, "model", std::make_shared<vx_test::TestResidencyManager>());
    EXPECT_EQ(runner.get_desc(), "hidream_o1");
    EXPECT_EQ(runner.get_patch_size(), 1);
    std::map<std::string, ggml_tensor*> got;
    runner.get_param_tensors(got, "model");
    // Equal sizes here and a successful lookup of each expected name below together prove that the
    // two sets of names are the same.
    EXPECT_EQ(got.size(), want.size()); // nothing beyond the table (no vision tower, no biases)
    for (const auto& [name, ne] : want) {
        auto it = got.find("model." + name);
        // This has to be an ASSERT, because the loop below dereferences the iterator.
        ASSERT_NE(it, got.end()) << name;
        std::vector<int64_t> shape(ne.size());
        for (size_t k = 0; k < ne.size(); k++) {
            shape[k] = it->second->ne[k];
        }
        EXPECT_EQ(shape, ne) << name;
        // The comparison above reads as many extents as the table lists. The dimension count
        // catches the rest: a 4096 x 3 tensor would pass as {4096} but has two dimensions.
        EXPECT_EQ(ggml_n_dims(it->second), static_cast<int>(ne.size())) << name;
    }
}

TEST(HiDreamO1Network, AccessorsGiveNullForMissingOrMistypedChildren) {
    HiDreamO1::HiDreamO1Model model(small_config());
    EXPECT_NE(model.text_model(), nullptr);
    EXPECT_NE(model.timestep_embedder(), nullptr);
    EXPECT_NE(model.patch_embedder(), nullptr);
    EXPECT_NE(model.final_layer(), nullptr);
    // Covers both ways a child can be unusable: one name is removed, and two names hold a block of
    // another type. The accessors have to check the type they find and return null instead of a
    // wrongly cast pointer. The untouched timestep embedder must still be found.
    model.blocks.erase("x_embedder");
    model.blocks["final_layer2"]   = std::make_shared<HiDreamO1::TimestepEmbedder>(256);
    model.blocks["language_model"] = std::make_shared<HiDreamO1::FinalLayer>(256, 3072);
    EXPECT_EQ(model.patch_embedder(), nullptr);
    EXPECT_EQ(model.final_layer(), nullptr);
    EXPECT_EQ(model.text_model(), nullptr);
    EXPECT_NE(model.timestep_embedder(), nullptr);
}

TEST(HiDreamO1Runner, AttentionMaskRows) {
    // The mask is flat, one row per query and one column per key, so the entry for query r and key
    // k is at r * 4 + k. An entry of 0 leaves a key visible and -inf hides it.
    const float inf = INFINITY;
    // Types 0, 1, 0, 2: rows 0 and 2 causal, rows 1 and 3 see every key.
    const std::vector<float> want = {
        0, -inf, -inf, -inf, //
        0, 0,    0,    0,    //
        0, 0,    0,    -inf, //
        0, 0,    0,    0,
    };
    EXPECT_EQ(HiDreamO1::attention_mask(vx::Tensor<int>({4}, {0, 1, 0, 2})), want);
    // A negative type counts as causal. Row 0 has type -1 and still hides key 1; a test for "not
    // zero" would leave it visible.
    EXPECT_EQ(HiDreamO1::attention_mask(vx::Tensor<int>({2}, {-1, 0})), (std::vector<float>{0, -inf, 0, 0}));
}

TEST(HiDreamO1Runner, EvaluationMatchesTorchAndStaysFiniteAtTOne) {
    SeededHiDream model;
    Case c;
    const vx::Tensor<float> v = model.runner->compute(vx_test::kComputeThreads, c.params);
    ASSERT_EQ(v.shape(), c.x.shape());
    EXPECT_TRUE(vx_test::near(v.values(), reference("v"), 1e-4));
    // The second run must equal the first bit for bit, which shows that an evaluation leaves
    // nothing behind in the runner that changes the next one.
    EXPECT_EQ(model.runner->compute(vx_test::kComputeThreads, c.params).values(), v.values());

    // Without the mask the image follows the text directly: the same rows.
    c.extra.output_mask = nullptr;
    c.params.extra      = c.extra;
    EXPECT_EQ(model.runner->compute(vx_test::kComputeThreads, c.params).values(), v.values());

    // σ = 0 divides by 1e-6, not by zero.
    c.t = vx::Tensor<float>({1}, {1.0f});
    const vx::Tensor<float> at_one = model.runner->compute(vx_test::kComputeThreads, c.params);
    // The shape is asserted first because a refused evaluation returns an empty tensor, and the
    // loop below would then pass without looking at a value.
    ASSERT_EQ(at_one.shape(), c.x.shape());
    for (float value : at_one.values()) {
        ASSERT_TRUE(std::isfinite(value));
    }
}

TEST(HiDreamO1Runner, SecondReferenceFollowsTheFirstAndIsNotReadBack) {
    SeededHiDream model;
    Case one;
    const vx::Tensor<float> v1 = model.runner->compute(vx_test::kComputeThreads, one.params);
    ASSERT_EQ(v1.shape(), one.x.shape());

    // A 32 x 64 second reference adds two full-attention image tokens at the end.
    Case two;
    two.refs.push_back(input("hidream_o1.ref2", {32, 64, 3, 1}));
    // 11 text rows + 4 patches of the noisy image + 2 of the first reference + 2 of the second =
    // 19.
    const int L = 19;
    std::vector<int> p(4 * L, 0), ty(L, 1), m(L, 1);
    // The formulas depend on i alone, so the first 17 tokens keep the positions, types and mask
    // they have in the first case. What differs between the two evaluations is the added
    // reference.
    for (int i = 0; i < L; i++) {
        p[i]         = i;
        p[L + i]     = 2 * i % 7;
        p[2 * L + i] = i % 5;
        ty[i]        = i < 10 ? 0 : 1;
        m[i]         = i >= 11 ? 1 : 0;
    }
    two.pos        = vx::Tensor<int>({4 * L}, p);
    two.types      = vx::Tensor<int>({L}, ty);
    two.image_mask = vx::Tensor<int>({L}, m);
    two.link();
    const vx::Tensor<float> v2 = model.runner->compute(vx_test::kComputeThreads, two.params);
    ASSERT_EQ(v2.shape(), two.x.shape()); // the noisy image's rows only
    EXPECT_NE(v2.values(), v1.values());  // the image tokens attend to it
    for (float value : v2.values()) {
        ASSERT_TRUE(std::isfinite(value));
    }
}

TEST(HiDreamO1Runner, RefusedInputsGiveAnEmptyResult) {
    SeededHiDream model;
    struct Refusal {
        const char* what;
        // A plain function pointer suffices because the lambdas capture nothing; each one spoils a
        // single input of the Case it is handed.
        void (*change)(Case&);
        const char* message;
    };
    // The numbers sit close to the limits. Types for 16 tokens and 4 x 16 = 64 positions are one
    // token short of 17. Place 12 lies beyond the 11 text rows. Place 3 falls inside the first
    // embedding, which covers rows 2 to 4. A mask of zeros makes the image start at 17, the end of
    // the sequence, with no room for its 4 patches.
    const Refusal cases[] = {
        {"a token type short", [](Case& c) { c.types = vx::Tensor<int>({16}, std::vector<int>(16, 0)); },
         "the sequence holds 17 tokens"},
        {"positions for another length", [](Case& c) { c.pos = vx::Tensor<int>({64}, std::vector<int>(64, 0)); },
         "the sequence holds 17 tokens"},
        {"a vision place past the text", [](Case& c) { c.vision[1].first = 12; },
         "vision embedding 1 at 12 does not fit 8 text tokens"},
        {"vision places out of order", [](Case& c) { c.vision[1].first = 3; },
         "vision embedding 1 at 3 does not fit"},
        {"a vision embedding of another width", [](Case& c) { c.vision[0].second = input("v", {128, 3}); },
         "vision embedding 0: expects [256, n]"},
        {"image tokens that end past the sequence",
         [](Case& c) { c.image_mask = vx::Tensor<int>({17}, std::vector<int>(17, 0)); },
         "the image tokens start at 17"},
        {"a grey reference", [](Case& c) { c.refs[0] = input("r", {32, 32, 1, 1}); },
         "reference image 0: expects [w, h, 3, 1]"},
        {"two timesteps", [](Case& c) { c.t = vx::Tensor<float>({2}, {0.5f, 0.5f}); }, "expects one timestep"},
    };
    for (const Refusal& r : cases) {
        SCOPED_TRACE(r.what);
        // A fresh Case per entry keeps one change from leaking into the next. The runner is
        // shared, so a refused call must also leave it able to judge the following one.
        Case c;
        r.change(c);
        c.link();
        // The capture is created before the evaluation so that it sees the message, which must
        // appear exactly once: not missing and not reported again further up.
        vx_test::LogCapture log;
        EXPECT_TRUE(model.runner->compute(1, c.params).empty());
        EXPECT_EQ(log.count(r.message), 1u);
    }
    // Sides are checked against the 32-pixel patch: 1024 is 32 x 32, while 1000 / 32 = 31.25
    // leaves a partial patch. An empty string means the shape is accepted.
    EXPECT_EQ(model.runner->latent_error({1024, 1024, 3, 1}), "");
    EXPECT_EQ(model.runner->latent_error({1000, 1000, 3, 1}), "image sides must be multiples of 32, got 1000x1000");
    EXPECT_NE(model.runner->latent_error({64, 64, 4, 1}), "");
}

TEST(HiDreamO1Family, RecordAndBuilder) {
    const ModelDefinition* record = find_model_definition(VERSION_HIDREAM_O1);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "HiDream O1");
    EXPECT_EQ(record->build, &build_hidream_o1);
    // The network works on pixels directly, so its three latent channels are the colour channels
    // of the image.
    EXPECT_TRUE(record->traits.pixel_space());
    EXPECT_EQ(record->latent_channels, 3);
}

} // namespace
