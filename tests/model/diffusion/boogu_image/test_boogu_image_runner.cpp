// The Boogu Image runner: the multimodal position ids, the rotary table's
// cache, the refused inputs, and the registry record with its builder.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "families/model_families.h"
#include "model/diffusion/boogu_image/boogu_image_fixture.h"
#include "registry/model_registry.h"
#include "support/builder_context.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "tokenizers/tokenizer_config.h"

namespace {

using boogu_test::catalogue;
using boogu_test::input;
using boogu_test::kPrefix;
using boogu_test::SeededBoogu;
using boogu_test::small_config;

// Checks the position ids and the cached rotary table, then the runner's refusals and the family
// builder. The position tests call the static helpers with bare shapes, so their expected ids can
// be worked out by hand. The compute tests build a small seeded model, wrap local tensors in
// DiffusionParams through runner_params_of and look at both the result and the runner's pe_cache.
// Those params hold pointers, so the tensors must stay alive until compute returns. The last test
// goes through the registry record and builder instead, starting from a catalogue of tensors.
DiffusionParams runner_params_of(const vx::Tensor<float>* x, const vx::Tensor<float>* t, const vx::Tensor<float>* context,
                          const std::vector<vx::Tensor<float>>* refs = nullptr) {
    DiffusionParams p;
    p.x                            = x;
    p.timesteps                    = t;
    p.context                      = context;
    p.ref_latents                  = refs;
    p.ref_image_params.pass_to_dit = true;
    return p;
}

// Each id is {index, row, column}. Text token i has i in all three places; an image token keeps
// one index for its whole grid and varies only the row and column. Every reference moves the index
// on by the longer side of its grid, and the latent being generated comes last.
TEST(BooguImageRunner, PositionIdsPlaceTextReferencesAndImage) {
    {
        SCOPED_TRACE("100 text tokens, a 128 x 128 latent, no reference");
        // Shapes are width first, and the final argument is the patch side: 128 / 2 = 64 patches a
        // side, so 64 * 64 = 4096 image tokens follow the 100 text tokens.
        const Rope::Embedding e = BooguImage::boogu_rope_ids({128, 128, 16, 1}, 100, {}, 2);
        ASSERT_EQ(e.ids.size(), 100u + 4096u);
        EXPECT_EQ(e.ids[0], (std::vector<float>{0, 0, 0}));
        EXPECT_EQ(e.ids[99], (std::vector<float>{99, 99, 99}));
        EXPECT_EQ(e.ids[100], (std::vector<float>{100, 0, 0}));
        // Ids run row by row, so 64 places after the first image token the row becomes 1 and the
        // column is 0 again.
        EXPECT_EQ(e.ids[100 + 64], (std::vector<float>{100, 1, 0}));
        EXPECT_EQ(e.ids.back(), (std::vector<float>{100, 63, 63}));
    }
    {
        SCOPED_TRACE("references of 64 x 48 and 32 x 32 before a 128 x 128 latent");
        const Rope::Embedding e = BooguImage::boogu_rope_ids({128, 128, 16, 1}, 100, {{64, 48, 16, 1}, {32, 32, 16, 1}}, 2);
        // The 64 x 48 reference is 32 columns by 24 rows, which makes 768 tokens, and the 32 x 32
        // one is 16 by 16, which makes 256. The second reference therefore starts at token 868 and
        // the image at 1124.
        const size_t first = 100, second = first + 24 * 32, image = second + 16 * 16;
        ASSERT_EQ(e.ids.size(), image + 4096);
        EXPECT_EQ(e.ids[first], (std::vector<float>{100, 0, 0}));
        EXPECT_EQ(e.ids[first + 32], (std::vector<float>{100, 1, 0})); // 32 columns a row
        EXPECT_EQ(e.ids[second - 1], (std::vector<float>{100, 23, 31}));
        // The index grows by the longer side of the grid before: 100 + max(24, 32) = 132 here,
        // then 132 + 16 = 148 for the image.
        EXPECT_EQ(e.ids[second], (std::vector<float>{132, 0, 0}));
        EXPECT_EQ(e.ids[image - 1], (std::vector<float>{132, 15, 15}));
        EXPECT_EQ(e.ids[image], (std::vector<float>{148, 0, 0}));
        EXPECT_EQ(e.ids.back(), (std::vector<float>{148, 63, 63}));
        // The regions describe the two references and the image in token order; the text has none.
        // Begin and count must agree with the id list, or a region would cover tokens of its
        // neighbour.
        ASSERT_EQ(e.positions.regions.size(), 3u);
        const size_t begins[] = {first, second, image};
        const float heights[] = {24, 16, 64}, widths[] = {32, 16, 64};
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(e.positions.regions[i].begin, begins[i]) << i;
            EXPECT_EQ(e.positions.regions[i].count, static_cast<size_t>(heights[i] * widths[i])) << i;
            EXPECT_EQ(e.positions.regions[i].height, heights[i]) << i;
            EXPECT_EQ(e.positions.regions[i].width, widths[i]) << i;
        }
    }
    {
        SCOPED_TRACE("odd sides round up to whole patches");
        // The latent of width 5 and height 3 becomes 3 columns by 2 rows, and the reference of
        // width 3 and height 5 becomes 2 columns by 3 rows. Both give 6 tokens, so swapped sides
        // would pass the size check and only the ids below tell them apart.
        const Rope::Embedding e = BooguImage::boogu_rope_ids({5, 3, 16, 1}, 1, {{3, 5, 16, 1}}, 2);
        ASSERT_EQ(e.ids.size(), 1u + 6u + 6u);
        EXPECT_EQ(e.ids[6], (std::vector<float>{1, 2, 1}));  // reference grid 3 rows x 2 columns
        EXPECT_EQ(e.ids[7], (std::vector<float>{4, 0, 0}));  // index 1 + max(3, 2)
        EXPECT_EQ(e.ids[12], (std::vector<float>{4, 1, 2})); // image grid 2 rows x 3 columns
    }
}

// The ids are appended after what the list already holds. Two items of a grid of 1 row and 2
// columns repeat the same two ids, and the index stays 7 for both items.
TEST(BooguImageRunner, AppendSpatialIdsRepeatsTheGridPerItem) {
    std::vector<std::vector<float>> ids = {{9, 9, 9}};
    BooguImage::append_spatial_ids(ids, 2, 7.0f, 1, 2);
    const std::vector<std::vector<float>> want = {{9, 9, 9}, {7, 0, 0}, {7, 0, 1}, {7, 0, 0}, {7, 0, 1}};
    EXPECT_EQ(ids, want);
    // A grid without rows or with a negative column count adds nothing, so the list must still
    // equal the earlier result.
    BooguImage::append_spatial_ids(ids, 1, 7.0f, 0, 4);
    BooguImage::append_spatial_ids(ids, 1, 7.0f, 3, -1);
    EXPECT_EQ(ids, want);
}

TEST(BooguImageRunner, TheTableIsReusedUntilTheTextLengthChanges) {
    SeededBoogu model(small_config());
    const vx::Tensor<float> x       = input("boogu.x", {4, 4, 16, 1});
    const vx::Tensor<float> t({1}, {0.5f});
    const vx::Tensor<float> context = input("boogu.context", {32, 3, 1});
    const int threads               = vx_test::kComputeThreads;
    const vx::Tensor<float> y       = model.runner->compute(threads, runner_params_of(&x, &t, &context));
    ASSERT_EQ(y.shape(), x.shape());
    // This is a reference into the runner's cache, so the checks after later compute calls see its
    // current state.
    const auto& cached = model.runner->pe_cache.entries["boogu.pe"];
    ASSERT_EQ(cached.size(), 1u);
    // The address is kept to show that a second run with the same sizes leaves the entry in place;
    // equal output values alone would also come from a rebuilt table.
    const vx::Tensor<float>* first = &cached.front().value;
    EXPECT_EQ(model.runner->compute(threads, runner_params_of(&x, &t, &context)).values(), y.values());
    EXPECT_EQ(&cached.front().value, first);

    const vx::Tensor<float> longer = input("boogu.context", {32, 5, 1});
    EXPECT_EQ(model.runner->compute(threads, runner_params_of(&x, &t, &longer)).shape(), y.shape());
    // The entry for 5 text tokens takes the place of the one for 3, so the cache does not grow
    // with each new length.
    ASSERT_EQ(cached.size(), 1u);
    // The last extent counts tokens: 5 of text plus the 2 x 2 patches of the 4 x 4 latent. One
    // token takes 2 * 2 * 60 = 240 values, so the first image token starts at value 5 * 240 =
    // 1200.
    EXPECT_EQ(cached.front().value.shape(), (vx::TensorShape{2, 2, 60, 5 + 4}));
    // The first image token sits at (5, 0, 0): its first frequency turns by 5 radians.
    EXPECT_FLOAT_EQ(cached.front().value.values()[5 * 2 * 2 * 60], std::cos(5.0f));
}

TEST(BooguImageRunner, RefusedInputsGiveAnEmptyResult) {
    SeededBoogu model(small_config());
    const vx::Tensor<float> x       = input("boogu.x", {4, 4, 16, 1});
    const vx::Tensor<float> t({1}, {0.5f});
    const vx::Tensor<float> context = input("boogu.context", {32, 3, 1});
    const vx::Tensor<float> empty;
    const vx::Tensor<float> narrow  = input("boogu.context", {16, 3, 1});
    const vx::Tensor<float> two     = input("boogu.x", {4, 4, 16, 2});
    const vx::Tensor<float> chans   = input("boogu.x", {4, 4, 4, 1});
    const vx::Tensor<float> times({2}, {0.5f, 0.5f});
    // The first reference fits and the second does not, so the check has to reach past the first;
    // the expected message quotes the second one's shape.
    const std::vector<vx::Tensor<float>> bad_refs = {input("boogu.ref0", {4, 4, 16, 1}),
                                                     input("boogu.ref1", {4, 4, 8, 1})};
    struct Case {
        const char* what;
        DiffusionParams params;
        const char* message;
    };
    // Each row spoils one input and keeps the others valid, so the logged message can be tied to
    // that input. The messages are parts of the log text, either the failed condition or the
    // wording of a shape check.
    const Case cases[] = {
        {"no context", runner_params_of(&x, &t, nullptr), "!context_tensor.empty()"},
        {"an empty context", runner_params_of(&x, &t, &empty), "!context_tensor.empty()"},
        {"a context of another width", runner_params_of(&x, &t, &narrow), "expects a context [32, L, 1]"},
        {"two latents", runner_params_of(&two, &t, &context), "x->ne[3] == 1"},
        {"other latent channels", runner_params_of(&chans, &t, &context), "expects a latent [W, H, 16, 1]"},
        {"two timesteps", runner_params_of(&x, &times, &context), "expects one timestep, got 2"},
        {"a reference of other channels", runner_params_of(&x, &t, &context, &bad_refs),
         "expects a reference latent [W, H, 16, 1], got [4, 4, 8, 1]"},
        {"no latent", runner_params_of(nullptr, &t, &context), "diffusion_params.x != nullptr"},
        {"no timestep", runner_params_of(&x, nullptr, &context), "diffusion_params.timesteps != nullptr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        EXPECT_TRUE(model.runner->compute(vx_test::kComputeThreads, c.params).empty());
        EXPECT_EQ(log.count(c.message), 1u);
    }
    // The rows share one runner, so an empty entry here covers all of them: no refused call got as
    // far as storing a rotary table.
    EXPECT_TRUE(model.runner->pe_cache.entries["boogu.pe"].empty()); // no graph was built
}

TEST(BooguImageFamily, RecordAndBuilder) {
    const ModelDefinition* record = find_model_definition(VERSION_BOOGU_IMAGE);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->build, &build_boogu_image);

    // The builder gets the small catalogue under its full tensor names, and the test itself passes
    // no sizes. The width 240 and the single key/value head are then read from the built runner's
    // config.
    vx_test::BuilderContext b(VERSION_BOOGU_IMAGE);
    for (const auto& [name, storage] : catalogue(small_config())) {
        b.tensors[name] = storage;
    }
    vx::model_builders::CoreRunners runners;
    ASSERT_TRUE(build_boogu_image(b.context, TokenizerConfig(), runners));
    ASSERT_NE(runners.conditioner, nullptr);
    // The builder hands the runner out through a base pointer; the cast shows that it made the
    // Boogu type and gives access to its prefix and config.
    auto* runner = dynamic_cast<BooguImage::BooguImageRunner*>(runners.diffusion_model.get());
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->get_desc(), "boogu_image");
    EXPECT_EQ(runner->prefix, kPrefix);
    EXPECT_EQ(runner->config.hidden_size, 240);
    EXPECT_EQ(runner->config.num_kv_heads, 1);
    std::map<std::string, ggml_tensor*> tensors;
    runner->get_param_tensors(tensors, kPrefix);
    // The number of parameters must equal the number of catalogue entries, so a tensor that the
    // file has and the model does not register, or the reverse, changes the count.
    EXPECT_EQ(tensors.size(), catalogue(small_config()).size());
}

} // namespace
