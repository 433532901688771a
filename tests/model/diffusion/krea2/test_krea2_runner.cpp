// The Krea2 runner and registration: size detection from the stored
// weights, the rotary ids of the references, the cached table, a latent
// whose sides are not whole patches, refused inputs, and the runner the
// builder makes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "families/model_families.h"
#include "model/diffusion/krea2/krea2_model_fixture.h"
#include "model/diffusion/z_image/z_image_fixture.h"
#include "registry/model_registry.h"
#include "support/capture.h"

namespace {

using krea2_test::input;
using krea2_test::kPrefix;
using krea2_test::SeededKrea2;
using krea2_test::small_config;

// The stored rank is the length of the list, not the number of extents above 1, so {64} and {64,
// 1} give entries of equal size but of rank 1 and 2. Detection tells these two apart. The list may
// hold at most four extents, the size of dims.
TensorStorage entry(const std::string& name, std::vector<int64_t> ne) {
    int64_t dims[4] = {1, 1, 1, 1};
    for (size_t i = 0; i < ne.size(); i++) {
        dims[i] = ne[i];
    }
    return TensorStorage(name, GGML_TYPE_F32, dims, static_cast<int>(ne.size()), 0);
}

// Each case lists the stored tensors and the complete configuration expected from them, so a field
// that the tensors do not determine has to come out at its default.
TEST(Krea2Config, DetectionFromStoredShapes) {
    struct Tensor {
        const char*          name;
        std::vector<int64_t> ne;
    };
    struct Case {
        const char*         what;
        std::vector<Tensor> tensors;
        int64_t layers, features, heads, kv_heads, text_dim, text_layers, text_heads, text_kv_heads, channels,
            out_channels;
        std::vector<int32_t> axes;
    };
    // In the second case the stored head width 96 splits 768 features into 8 heads and the
    // 192-wide key into 2, block index 2 gives 3 layers although block 1 is absent, and 64 and 128
    // patch values over 2 x 2 pixels give 16 and 32 channels. In the third, 64 over 16 gives 4
    // text heads and 32 over 16 gives 2, while the projector width 6 sets the text layers, not
    // block index 7. In the fourth, both markers are ignored but blocks.1.x still counts as a
    // second block.
    const Case cases[] = {
        {"nothing stored: the defaults and one block", {}, 1, 6144, 48, 12, 2560, 12, 20, 20, 16, 16, {32, 48, 48}},
        {"head width 96",
         {{"first.weight", {64, 768}},
          {"blocks.0.attn.qknorm.qnorm.scale", {96}},
          {"blocks.0.attn.wq.weight", {768, 768}},
          {"blocks.0.attn.wk.weight", {768, 192}},
          {"blocks.2.mod.lin", {4608}},
          {"last.linear.weight", {768, 128}}},
         3, 768, 8, 2, 2560, 12, 20, 20, 16, 32, {24, 36, 36}},
        {"text-fusion heads leave the main heads alone",
         {{"txtfusion.projector.weight", {6, 1}},
          {"txtfusion.layerwise_blocks.0.prenorm.scale", {64}},
          {"txtfusion.layerwise_blocks.0.attn.qknorm.qnorm.scale", {16}},
          {"txtfusion.layerwise_blocks.0.attn.wq.weight", {64, 64}},
          {"txtfusion.layerwise_blocks.0.attn.wk.weight", {64, 32}},
          {"txtfusion.layerwise_blocks.7.prenorm.scale", {64}}},
         1, 6144, 48, 12, 64, 6, 4, 2, 16, 16, {32, 48, 48}},
        {"a marker of another rank is skipped",
         {{"first.weight", {64}}, {"blocks.0.attn.qknorm.qnorm.scale", {64, 1}}, {"blocks.1.x", {1}}},
         2, 6144, 48, 12, 2560, 12, 20, 20, 16, 16, {32, 48, 48}},
    };
    // Every case runs with bare names and with prefixed ones, which shows that detection matches
    // names relative to the prefix it is given.
    for (const bool prefixed : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (prefixed ? " (prefixed)" : ""));
            TensorStorageMap map;
            for (const Tensor& t : c.tensors) {
                const std::string name = prefixed ? kPrefix + "." + t.name : std::string(t.name);
                map[name]              = entry(name, t.ne);
            }
            const Krea2::Krea2Config d = Krea2::Krea2Config::detect_from_weights(map, prefixed ? kPrefix : "");
            EXPECT_EQ(d.layers, c.layers);
            EXPECT_EQ(d.features, c.features);
            EXPECT_EQ(d.heads, c.heads);
            EXPECT_EQ(d.kv_heads, c.kv_heads);
            EXPECT_EQ(d.text_dim, c.text_dim);
            EXPECT_EQ(d.text_layers, c.text_layers);
            EXPECT_EQ(d.text_heads, c.text_heads);
            EXPECT_EQ(d.text_kv_heads, c.text_kv_heads);
            EXPECT_EQ(d.channels, c.channels);
            EXPECT_EQ(d.out_channels, c.out_channels);
            EXPECT_EQ(d.axes_dim, c.axes);
            // The three axes share out one head: 24 + 36 + 36 is 96, which is also 768 features
            // over 8 heads, and the default 32 + 48 + 48 is 128, or 6144 over 48.
            EXPECT_EQ(d.rope_dim, c.axes[0] + c.axes[1] + c.axes[2]);
        }
    }
}

// Block numbers are read by the bounded reader: the 1024th block is the
// last a file may name; beyond it (an index that overflows an int included)
// detection, and so the runner, refuses the file before building anything.
TEST(Krea2Config, BlockNumbersBeyondTheBoundAreRefused) {
    TensorStorageMap last;
    // Layers are the highest index plus one, so the lone index 1023 gives 1024, the largest count
    // accepted.
    last[kPrefix + ".blocks.1023.mod.lin"] = entry(kPrefix + ".blocks.1023.mod.lin", {8});
    EXPECT_EQ(Krea2::Krea2Config::detect_from_weights(last, kPrefix).layers, 1024);
    // The first index is one past the bound. The second is 2^32 + 1, which would pass for block 1
    // if cut to 32 bits, and the third does not fit in 64 bits either.
    for (const std::string index : {"1024", "4294967297", "99999999999999999999"}) {
        const std::string name = kPrefix + ".blocks." + index + ".mod.lin";
        TensorStorageMap  map;
        map[name] = entry(name, {8});
        EXPECT_THAT([&] { Krea2::Krea2Config::detect_from_weights(map, kPrefix); },
                    testing::ThrowsMessage<std::runtime_error>(
                        "tensor '" + name + "' numbers a block or layer beyond the 1024 a model may have"));
        // The constructor has to pass the detection error on to its caller. This differs from a
        // bad input to compute, which comes back as an empty result.
        EXPECT_THROW(Krea2::Krea2Runner(vx_test::helper_backend(), map, kPrefix, nullptr), std::runtime_error);
    }
}

// A 96 x 64 reference makes 48 x 32 patches, thus 1536 tokens, and the 4 x 4 latent makes 2 x 2.
// An id is the triple (index, row, column).
TEST(Krea2Runner, ReferenceIdsFollowTheIndexMode) {
    const Krea2::Krea2Config c = small_config();
    // Two references of 96 x 64 (width x height) after 2 text tokens and a 4 x 4 latent.
    const std::vector<vx::TensorShape> refs = {{96, 64, 4, 1}, {96, 64, 4, 1}};
    struct Case {
        Rope::RefIndexMode mode;
        float index0, index1, row1; // the first token of each reference
    };
    const Case cases[] = {
        {Rope::RefIndexMode::FIXED, 1, 1, 64}, // below the first: 64 + 64 is not above 96 + 96
        {Rope::RefIndexMode::INCREASE, 1, 2, 0},
        {Rope::RefIndexMode::DECREASE, 0, -1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.mode));
        const Rope::Embedding e = Krea2::rope_ids(c, {4, 4, 4, 1}, 2, refs, k.mode);
        // Tokens stand in the order text, latent, references, so the first reference begins at 2 +
        // 4 = 6 and the second at 6 + 1536 = 1542.
        const size_t ref0 = 2 + 4, ref1 = ref0 + 32 * 48;
        ASSERT_EQ(e.ids.size(), ref1 + 32 * 48);
        EXPECT_EQ(e.ids[0], (std::vector<float>{0, 0, 0}));
        // Token 5 is the last latent patch, at row 1 and column 1. The latent keeps index 0, which
        // the first reference shares under DECREASE.
        EXPECT_EQ(e.ids[2 + 3], (std::vector<float>{0, 1, 1}));
        EXPECT_EQ(e.ids[ref0], (std::vector<float>{k.index0, 0, 0}));
        EXPECT_EQ(e.ids[ref1], (std::vector<float>{k.index1, k.row1, 0}));
        // The last token checks that rows advance slowest and that the row offset applies to the
        // whole reference: under FIXED it stands at row 64 + 31 = 95 and column 47.
        EXPECT_EQ(e.ids[ref1 + 32 * 48 - 1], (std::vector<float>{k.index1, k.row1 + 31, 47}));
        // Text tokens have no region. The latent and the two references make three, so region 2 is
        // the second reference.
        ASSERT_EQ(e.positions.regions.size(), 3u);
        EXPECT_EQ(e.positions.regions[2].begin, ref1);
    }
}

// Only addresses are stored, so the tensors and the vector passed in must outlive every compute
// call that uses the result. A null context or refs stands for an input that is not given.
DiffusionParams params_of(const vx::Tensor<float>& x, const vx::Tensor<float>& t, const vx::Tensor<float>* context,
                          const std::vector<vx::Tensor<float>>* refs) {
    DiffusionParams p;
    p.x           = &x;
    p.timesteps   = &t;
    p.context     = context;
    p.ref_latents = refs;
    return p;
}

// One runner is evaluated four times with changing reference switches, and its cache is inspected
// in between, so the order of the calls matters.
TEST(Krea2Runner, ReferenceSwitchesAndTheCachedTable) {
    SeededKrea2 model(small_config(1));
    const vx::Tensor<float> x = input("krea2.rx", {8, 8, 4, 1});
    const vx::Tensor<float> t({1}, {0.5f});
    const vx::Tensor<float> text = input("krea2.rtext", {96, 3, 1});
    const std::vector<vx::Tensor<float>> refs = {input("krea2.rref", {6, 4, 4, 1})};
    // Bound by reference and taken before the first evaluation, so each later check sees the
    // current state of the cache and not a copy.
    const auto& cached = model.runner->pe_cache.entries["krea2.pe"];

    DiffusionParams p = params_of(x, t, &text, &refs);
    p.ref_image_params.ref_index_mode          = Rope::RefIndexMode::INCREASE;
    p.ref_image_params.force_ref_timestep_zero = true;
    const vx::Tensor<float> zero = model.runner->compute(2, p);
    ASSERT_EQ(cached.size(), 1u);
    // The last extent counts tokens: 3 of text, 16 patches of the 8 x 8 latent and 3 x 2 patches
    // of the 6 x 4 reference. The 8 before it is half the head width of 4 + 6 + 6 = 16, one
    // rotation per pair of channels.
    EXPECT_EQ(cached.front().value.shape(), (vx::TensorShape{2, 2, 8, 3 + 16 + 6}));
    // The key is copied because the entry may be replaced. The address is kept as well, since an
    // equal key alone would not tell a reused table from one rebuilt with the same content.
    const std::string key   = cached.front().values;
    const float*      table = cached.front().value.values().data();

    // Only the modulation of the reference tokens changes: the same table.
    p.ref_image_params.force_ref_timestep_zero = false;
    const vx::Tensor<float> same = model.runner->compute(2, p);
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_EQ(cached.front().values, key);
    EXPECT_EQ(cached.front().value.values().data(), table);
    // The shapes are asserted first because a refused evaluation returns an empty tensor, and
    // comparing values would then say nothing about the switch.
    ASSERT_EQ(zero.shape(), x.shape());
    ASSERT_EQ(same.shape(), x.shape());
    // Different values show that the timestep switch reaches the network even though the table
    // stays as it was.
    EXPECT_NE(zero.values(), same.values());

    // Without pass_to_dit the references stay out, of the table too.
    p.ref_image_params.pass_to_dit = false;
    const vx::Tensor<float> alone  = model.runner->compute(2, p);
    EXPECT_EQ(cached.front().value.shape(), (vx::TensorShape{2, 2, 8, 3 + 16}));
    // These parameters name no references at all. The values must be exactly equal to those of the
    // run that had references but kept them out.
    const vx::Tensor<float> none = model.runner->compute(2, params_of(x, t, &text, nullptr));
    // Without this check two empty results would pass as equal.
    ASSERT_EQ(alone.shape(), x.shape());
    EXPECT_EQ(alone.values(), none.values());
}

TEST(Krea2Runner, LatentOfOddSidesIsPaddedAndCropped) {
    SeededKrea2 model(small_config(1));
    // With 2 x 2 patches a side of 33 needs one more row and column, and the output has to be cut
    // back to 33 so that it lines up with the input latent.
    const vx::Tensor<float> x = input("krea2.odd", {33, 33, 4, 1});
    const vx::Tensor<float> t({1}, {0.75f});
    const vx::Tensor<float> text = input("krea2.rtext", {96, 3, 1});
    const vx::Tensor<float> y    = model.runner->compute(2, params_of(x, t, &text, nullptr));
    EXPECT_EQ(y.shape(), x.shape());
    // 17 x 17 = 289 patch tokens of the 34 x 34 padded latent.
    EXPECT_EQ(model.runner->pe_cache.entries["krea2.pe"].front().value.shape(),
              (vx::TensorShape{2, 2, 8, 3 + 289}));
}

// A bad input to compute does not throw: the caller gets an empty tensor and the reason goes to
// the log.
TEST(Krea2Runner, RefusedInputsGiveAnEmptyResult) {
    SeededKrea2 model(small_config(1));
    const vx::Tensor<float> x = input("krea2.rx", {8, 8, 4, 1});
    const vx::Tensor<float> t({1}, {0.5f});
    const vx::Tensor<float> text  = input("krea2.rtext", {96, 3, 1});
    // Each bad tensor differs from an accepted one in a single extent (97 for 96, 5 channels for
    // 4, 2 images for 1, 3 reference channels for 4), so a case can fail for one reason only.
    const vx::Tensor<float> wide  = input("krea2.rtext", {97, 3, 1});
    const vx::Tensor<float> x5    = input("krea2.rx", {8, 8, 5, 1});
    const vx::Tensor<float> two   = input("krea2.rx", {8, 8, 4, 2});
    const std::vector<vx::Tensor<float>> bad_refs = {input("krea2.rref", {6, 4, 3, 1})};
    struct Case {
        const char*     what;
        DiffusionParams params;
        const char*     error;
    };
    // The cases hold pointers to the tensors above, which therefore have to stay alive until the
    // loop ends.
    const Case cases[] = {
        {"no text", params_of(x, t, nullptr, nullptr), "!context_tensor.empty()"},
        {"text of another width", params_of(x, t, &wide, nullptr), "expects a text [96, T, 1]"},
        {"latent of another channel count", params_of(x5, t, &text, nullptr), "expects a latent [W, H, 4, 1]"},
        {"two images", params_of(two, t, &text, nullptr), "expects a latent"},
        {"reference of another channel count", params_of(x, t, &text, &bad_refs), "expects a reference latent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture per case keeps the messages of earlier cases out of the count.
        vx_test::LogCapture log;
        EXPECT_TRUE(model.runner->compute(2, c.params).empty());
        EXPECT_EQ(log.count(c.error), 1u);
    }
}

TEST(Krea2Family, BuilderMakesTheLLMConditionerAndTheKrea2Runner) {
    const ModelDefinition* definition = find_model_definition(VERSION_KREA2);
    ASSERT_NE(definition, nullptr);
    EXPECT_EQ(definition->build, build_krea2);
    EXPECT_EQ(definition->default_ref_image_preset, std::string("krea2_pelmar_edit"));
    // The builder sees only the names and shapes of a 3-block network, so the sizes checked below
    // must have been detected from them.
    auto b      = z_image_test::builder_with(VERSION_KREA2, krea2_test::catalogue(small_config(3)));
    auto runner = z_image_test::built_runner<Krea2::Krea2Runner>(*b, "krea2");
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->config.layers, 3);
    EXPECT_EQ(runner->config.features, 64);
    // A head width of 16 is shared out in the same proportions as the default 128 into 32, 48 and
    // 48: a quarter and twice three eighths.
    EXPECT_EQ(runner->config.axes_dim, (std::vector<int32_t>{4, 6, 6}));
}

} // namespace
