// The Ernie Image runner: size detection from the catalogue, the position ids
// and the rotary table, one evaluation against the torch re-implementation of
// tests/fixtures/ernie_image/generate.py (its table made by the runner), the
// refused inputs and checkpoints, and the registry record with its builder.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "families/model_families.h"
#include "model/diffusion/ernie_image/ernie_image_fixture.h"
#include "registry/model_registry.h"
#include "support/builder_context.h"
#include "support/capture.h"
#include "tokenizers/tokenizer_config.h"

namespace {

using ernie_image_test::catalogue;
using ernie_image_test::input;
using ernie_image_test::kPrefix;
using ernie_image_test::reference;
using ernie_image_test::SeededErnieImage;
using ernie_image_test::small_config;
using ErnieImage::ErnieImageConfig;

// Makes an F32 catalogue entry whose rank is the length of `ne`: {4} gives one dimension, {1, 1,
// 64, 3072} gives four. It carries sizes only, which is all that detection and the refusal checks
// read.
TensorStorage entry(const std::string& name, std::vector<int64_t> ne) {
    return TensorStorage(name, GGML_TYPE_F32, ne.data(), static_cast<int>(ne.size()), 0);
}

// Stores the three pointers as they are, so the tensors must outlive the returned struct. A null
// pointer passes straight through, which is how the refusal cases leave out one input.
DiffusionParams params_of(const vx::Tensor<float>* x, const vx::Tensor<float>* t, const vx::Tensor<float>* context) {
    DiffusionParams p;
    p.x         = x;
    p.timesteps = t;
    p.context   = context;
    return p;
}

// Each case supplies just a few tensors. A size whose tensor is absent must keep its default, so
// the expected rows mix detected and default numbers.
TEST(ErnieImageConfig, DetectsTheSizesFromTheCatalogue) {
    const std::string p = kPrefix + ".";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::vector<int64_t>>> entries;
        int64_t layers, hidden, heads, ffn, in, out, text;
        int32_t patch;
    };
    // The layer count is the highest index plus one, gaps included: indices 0 and 35 give 36, and
    // 7 alone gives 8. Heads are the hidden width over the width of norm_q, 3072 / 128 = 24. The
    // output channels are the rows of final_linear over the patch area, 512 / (2 * 2) = 128, and
    // this must not depend on whether the patch size has been read yet, hence the two patch 2
    // cases that differ only in entry order.
    const Case cases[] = {
        {"no tensors under the prefix: the defaults",
         {{"other.layers.5.w", {4}}},
         36, 4096, 32, 12288, 128, 128, 3072, 1},
        {"layer indices 0 and 35 only",
         {{p + "layers.0.adaLN_sa_ln.weight", {4096}}, {p + "layers.35.adaLN_sa_ln.weight", {4096}}},
         36, 4096, 32, 12288, 128, 128, 3072, 1},
        {"\"layers.\" followed by no number counts as layer 0",
         {{p + "layers.x.weight", {4}}},
         1, 4096, 32, 12288, 128, 128, 3072, 1},
        {"\"layers.\" inside a longer word counts", {{p + "final_layers.7.weight", {4}}}, 8, 4096, 32, 12288, 128,
         128, 3072, 1},
        {"the widths of a small network",
         {{p + "x_embedder.proj.weight", {1, 1, 64, 3072}},
          {p + "layers.0.self_attention.norm_q.weight", {128}},
          {p + "layers.0.mlp.gate_proj.weight", {3072, 8192}},
          {p + "layers.1.mlp.gate_proj.weight", {3072, 8192}},
          {p + "text_proj.weight", {1024, 3072}}},
         2, 3072, 24, 8192, 64, 128, 1024, 1},
        {"patch 2, final_linear listed first",
         {{p + "final_linear.weight", {4096, 512}}, {p + "x_embedder.proj.weight", {2, 2, 128, 4096}}},
         36, 4096, 32, 12288, 128, 128, 3072, 2},
        {"patch 2, x_embedder listed first",
         {{p + "x_embedder.proj.weight", {2, 2, 128, 4096}}, {p + "final_linear.weight", {4096, 512}}},
         36, 4096, 32, 12288, 128, 128, 3072, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap m;
        for (const auto& [name, ne] : c.entries) {
            m[name] = entry(name, ne);
        }
        const ErnieImageConfig got = ErnieImageConfig::detect_from_weights(m, kPrefix);
        EXPECT_EQ(got.num_layers, c.layers);
        EXPECT_EQ(got.hidden_size, c.hidden);
        EXPECT_EQ(got.num_heads, c.heads);
        EXPECT_EQ(got.ffn_hidden_size, c.ffn);
        EXPECT_EQ(got.in_channels, c.in);
        EXPECT_EQ(got.out_channels, c.out);
        EXPECT_EQ(got.text_in_dim, c.text);
        EXPECT_EQ(got.patch_size, c.patch);
        // The rotary width stays 128 in every case, even where norm_q or the hidden size changes.
        // It is the fixed width that RefusesCheckpointsItCannotBuild sets against the width of a
        // head.
        EXPECT_EQ(got.rope_dim, 128);
    }
    {
        SCOPED_TRACE("a 4-bit text projection stores two inputs a value");
        TensorStorageMap m;
        m[p + "text_proj.weight"]                 = entry(p + "text_proj.weight", {1536, 4096});
        // The mark must be set before detection, because it changes how the stored extent is read:
        // 1536 stored columns stand for 2 * 1536 = 3072 inputs.
        m[p + "text_proj.weight"].w4_convrot_kind = 1;
        EXPECT_EQ(ErnieImageConfig::detect_from_weights(m, kPrefix).text_in_dim, 3072);
    }
    {
        SCOPED_TRACE("an empty catalogue logs the defaults");
        // The capture has to exist before the call to see its output. The returned config is
        // dropped, since this block is about the log line appearing exactly once.
        vx_test::LogCapture log;
        ErnieImageConfig::detect_from_weights(TensorStorageMap{}, kPrefix);
        EXPECT_EQ(log.count("ernie_image: num_layers = 36, hidden_size = 4096, num_heads = 32, ffn_hidden_size = "
                            "12288, in_channels = 128, out_channels = 128"),
                  1u);
    }
}

// The constructor itself must throw, before any weights are loaded or a graph is run. The messages
// are compared whole, so a change of wording in the runner has to be made here as well.
TEST(ErnieImageRunner, RefusesCheckpointsItCannotBuild) {
    const std::string p = kPrefix + ".";
    struct Case {
        const char* what;
        std::string name;
        std::vector<int64_t> ne;
        const char* message;
    };
    // In the first case a norm_q width of 64 gives 4096 / 64 = 64 heads, each only 64 wide against
    // a rotary table of 128. In the second the index 5000 means 5001 layers, so one stray name is
    // enough to ask for a huge network.
    const Case cases[] = {
        {"heads narrower than the rotary table", p + "layers.0.self_attention.norm_q.weight", {64},
         "Ernie Image: unsupported model: 64 heads in a width of 4096 with a rotary table of 128"},
        {"a block index beyond the bound", p + "layers.5000.adaLN_sa_ln.weight", {4096},
         "Ernie Image: unsupported model: 5001 layers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap m;
        m[c.name] = entry(c.name, c.ne);
        try {
            ErnieImage::ErnieImageRunner runner(vx_test::helper_backend(), m, kPrefix,
                                                std::make_shared<vx_test::TestResidencyManager>());
            // Reached only when the constructor returns normally; without it a checkpoint that was
            // wrongly accepted would pass the test in silence.
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(ErnieImageRunner, PositionIdsAndTable) {
    // The arguments describe a 2 x 2 image grid with patch 1 and a text of 3 tokens. Image tokens
    // come first and hold the text length on axis 0, then row and column; text tokens follow and
    // count 0, 1, 2 on axis 0 alone.
    const Rope::Embedding e = ErnieImage::ernie_image_rope_ids(2, 2, 1, 3);
    const std::vector<std::vector<float>> want = {{3, 0, 0}, {3, 0, 1}, {3, 1, 0}, {3, 1, 1},
                                                  {0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    EXPECT_EQ(e.ids, want);
    // Only the image tokens form a region: 4 tokens from index 0 on a 2 x 2 grid. The text tokens
    // after them belong to none.
    ASSERT_EQ(e.positions.regions.size(), 1u);
    EXPECT_EQ(e.positions.regions[0].begin, 0u);
    EXPECT_EQ(e.positions.regions[0].count, 4u);
    EXPECT_EQ(e.positions.regions[0].height, 2.0f);
    EXPECT_EQ(e.positions.regions[0].width, 2.0f);
    EXPECT_EQ(ErnieImage::ernie_image_rope_ids(1, 1, 1, 5).ids.front(), (std::vector<float>{5, 0, 0}));

    // A 4 x 4 latent in 2 x 2 patches is the 2 x 2 grid.
    SeededErnieImage model(small_config());
    const vx::Tensor<float> table = model.runner->rope_table({4, 4, 16, 1}, 3);
    // The extents are 128 columns a token, then 4 image + 3 text = 7 tokens, then a cosine and a
    // sine plane. The sine plane therefore starts 7 * 128 = 896 values in.
    ASSERT_EQ(table.shape(), (vx::TensorShape{128, 1, 7, 2}));
    const std::vector<float>& v = table.values();
    const float* cos0           = v.data();           // first image token, cosine plane
    const float* sin0           = v.data() + 7 * 128; // first image token, sine plane
    EXPECT_FLOAT_EQ(cos0[0], std::cos(3.0f));
    // Each frequency fills two neighbouring columns, so columns 0 and 1 are equal, as are 2 and 3.
    // Frequency k of an axis sits at columns 2k and 2k + 1 from the start of that axis.
    EXPECT_FLOAT_EQ(cos0[1], std::cos(3.0f));
    EXPECT_FLOAT_EQ(sin0[0], std::sin(3.0f));
    EXPECT_FLOAT_EQ(sin0[1], std::sin(3.0f));
    // axis 0 frequency 1: 256^(-2/32)
    EXPECT_NEAR(cos0[2], std::cos(3.0 * std::pow(256.0, -2.0 / 32)), 1e-6);
    EXPECT_EQ(cos0[3], cos0[2]);
    // Axis 0 owns columns 0 to 31, axis 1 columns 32 to 79 and axis 2 columns 80 to 127. Exact
    // comparison works here because the cosine and sine of zero are exactly 1 and 0.
    for (int j = 32; j < 128; j++) { // row 0, column 0: every axis-1 and axis-2 angle is 0
        EXPECT_EQ(cos0[j], 1.0f) << j;
        EXPECT_EQ(sin0[j], 0.0f) << j;
    }
    // Token 3 is the last of the 2 x 2 grid. The first frequency of an axis is one radian a
    // position, so row 1 and column 1 both give cos(1) at the start of their columns.
    const float* cos3 = v.data() + 3 * 128; // image token (3, 1, 1): width-axis frequency 0 at column 80
    EXPECT_FLOAT_EQ(cos3[32], std::cos(1.0f));
    EXPECT_FLOAT_EQ(cos3[80], std::cos(1.0f));
    EXPECT_FLOAT_EQ(cos3[81], std::cos(1.0f));
    // The offset 6 is the 4 image tokens plus text index 2. Text has no row or column, so its
    // axis-1 columns hold the cosine of zero.
    const float* text2 = v.data() + 6 * 128; // text token 2: (2, 0, 0)
    EXPECT_FLOAT_EQ(text2[0], std::cos(2.0f));
    EXPECT_EQ(text2[32], 1.0f);
}

TEST(ErnieImageRunner, EvaluationMatchesTorch) {
    SeededErnieImage model(small_config());
    // With the network's patch of 2, an 8 x 6 latent becomes 4 * 3 = 12 image tokens. The 3
    // context tokens bring the rotary table to 15 positions.
    const vx::Tensor<float> x       = input("ernie_image.x", {8, 6, 16, 1});
    const vx::Tensor<float> t({1}, {700.0f});
    const vx::Tensor<float> context = input("ernie_image.context", {64, 3, 1});
    EXPECT_EQ(model.runner->get_desc(), "ernie_image");
    // The runner reports 1 although the network's own patch size is 2. Callers that rely on this
    // value still have to pass a width and height that are multiples of 2, or compute refuses the
    // latent.
    EXPECT_EQ(model.runner->get_patch_size(), 1);

    const vx::Tensor<float> y = model.runner->compute(2, params_of(&x, &t, &context));
    // Width and height are those of the input, but the small network predicts 4 channels from 16,
    // so the result can't be compared with `x` element by element.
    ASSERT_EQ(y.shape(), (vx::TensorShape{8, 6, 4, 1}));
    EXPECT_TRUE(vx_test::near(y.values(), reference("y"), 1e-4));
    // This is a reference into the cache, not a copy, so the checks further down see what later
    // evaluations leave in it.
    const auto& cached = model.runner->pe_cache.entries["ernie_image.pe"];
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_TRUE(vx_test::near(cached.front().value.values(), reference("pe"), 1e-5));
    // The address is kept because a rebuilt table would hold the same values: comparing contents
    // could not tell reuse from a second computation.
    const vx::Tensor<float>* first = &cached.front().value;
    EXPECT_EQ(model.runner->compute(2, params_of(&x, &t, &context)).values(), y.values());
    EXPECT_EQ(&cached.front().value, first); // reused

    // Another prompt length: a new table whose image tokens start at the new length.
    const vx::Tensor<float> longer = input("ernie_image.context", {64, 5, 1});
    EXPECT_EQ(model.runner->compute(2, params_of(&x, &t, &longer)).shape(), y.shape());
    // The new table takes the place of the old one instead of being stored beside it, so the cache
    // does not grow with each prompt length.
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached.front().value.shape(), (vx::TensorShape{128, 1, 12 + 5, 2}));
    // The first value is the cosine of the first image token's axis-0 angle, which is now 5
    // instead of 3. A table kept from the shorter prompt would fail here as well as on its shape.
    EXPECT_FLOAT_EQ(cached.front().value.values()[0], std::cos(5.0f));
}

// A bad input is reported through an empty result and one log line, not an exception. All cases
// share one runner, so a refusal must also leave it fit for the next call.
TEST(ErnieImageRunner, RefusedInputsGiveAnEmptyResult) {
    SeededErnieImage model(small_config());
    const vx::Tensor<float> x       = input("ernie_image.x", {8, 6, 16, 1});
    const vx::Tensor<float> t({1}, {700.0f});
    const vx::Tensor<float> context = input("ernie_image.context", {64, 3, 1});
    const vx::Tensor<float> empty;
    // These four are each wrong in one extent only: context width 32 instead of 64, two latents
    // instead of one, a width of 7 that the patch of 2 does not divide, and 4 channels instead of
    // 16.
    const vx::Tensor<float> narrow  = input("ernie_image.context", {32, 3, 1});
    const vx::Tensor<float> two     = input("ernie_image.x", {8, 6, 16, 2});
    const vx::Tensor<float> odd     = input("ernie_image.x", {7, 6, 16, 1});
    const vx::Tensor<float> chans   = input("ernie_image.x", {8, 6, 4, 1});
    struct Case {
        const char* what;
        DiffusionParams params;
        const char* message;
    };
    const Case cases[] = {
        {"no context", params_of(&x, &t, nullptr), "!context_tensor.empty()"},
        {"an empty context", params_of(&x, &t, &empty), "!context_tensor.empty()"},
        {"a context of another width", params_of(&x, &t, &narrow), "expects a context [64, L, 1]"},
        {"two latents", params_of(&two, &t, &context), "x->ne[3] == 1"},
        {"a width that is no multiple of the patch", params_of(&odd, &t, &context),
         "expects a latent [W, H, 16, 1] with W and H multiples of 2"},
        {"other latent channels", params_of(&chans, &t, &context), "expects a latent [W, H, 16, 1]"},
        {"no latent", params_of(nullptr, &t, &context), "diffusion_params.x != nullptr"},
        {"no timestep", params_of(&x, nullptr, &context), "diffusion_params.timesteps != nullptr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        EXPECT_TRUE(model.runner->compute(2, c.params).empty());
        EXPECT_EQ(log.count(c.message), 1u);
    }
    // The lookup creates an empty list if the key is absent, so this holds whether or not the
    // cache has ever seen the name.
    EXPECT_TRUE(model.runner->pe_cache.entries["ernie_image.pe"].empty()); // no graph was built
}

TEST(ErnieImageFamily, RecordAndBuilder) {
    const ModelDefinition* record = find_model_definition(VERSION_ERNIE_IMAGE);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->build, &build_ernie_image);

    vx_test::BuilderContext b(VERSION_ERNIE_IMAGE);
    for (const auto& [name, storage] : catalogue(small_config())) {
        b.tensors[name] = storage;
    }
    vx::model_builders::CoreRunners runners;
    ASSERT_TRUE(build_ernie_image(b.context, TokenizerConfig(), runners));
    ASSERT_NE(runners.conditioner, nullptr);
    // The cast gives null for a runner of another type, so the assertion below also checks which
    // runner the builder chose.
    auto* runner = dynamic_cast<ErnieImage::ErnieImageRunner*>(runners.diffusion_model.get());
    ASSERT_NE(runner, nullptr);
    // The defaults would be 36 layers, patch 1 and text width 3072, so these values show that the
    // builder read the sizes from the catalogue.
    EXPECT_EQ(runner->config.num_layers, 2);
    EXPECT_EQ(runner->config.patch_size, 2);
    EXPECT_EQ(runner->config.text_in_dim, 64);
    std::map<std::string, ggml_tensor*> tensors;
    runner->get_param_tensors(tensors, kPrefix);
    // The runner must ask for as many parameters as the catalogue offers. This compares the counts
    // only, not the names.
    EXPECT_EQ(tensors.size(), catalogue(small_config()).size());
}

} // namespace
