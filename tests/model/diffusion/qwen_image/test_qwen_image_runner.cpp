// The Qwen-Image runner: configuration detection and its model argument, the
// rotary position ids (text, latent grid, references in each index mode),
// the modulation index, what compute feeds the network (the table, the
// index, the layered version's condition and reference mode) and the inputs
// it refuses with an empty result.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/diffusion/qwen_image/qwen_image_fixture.h"
#include "support/capture.h"
#include "support/compute_threads.h"

namespace {

using qwen_image_test::catalogue;
using qwen_image_test::input;
using qwen_image_test::kPrefix;
using qwen_image_test::SeededQwenImage;
using qwen_image_test::small_config;
using vx_test::near;
using Mode = Rope::RefIndexMode;

// Follows the runner from tensor names to computed output. Detection is tested on maps made by
// `names_only`, whose entries share one dummy type and extent because only the names matter there.
// The runner tests then build small networks under a width override, and the position and index
// functions are called directly, without a runner. For `compute`, the test reads what the runner
// kept of its last call (index, condition, cached table) and checks the output against
// `network_output`, which calls the same network by hand. Those kept values describe the latest
// call, so they are read before the next one.
TensorStorageMap names_only(const std::vector<std::string>& names) {
    TensorStorageMap map;
    for (const std::string& name : names) {
        map[name] = vx_test::storage(name, GGML_TYPE_F16, {8});
    }
    return map;
}

// Detection takes the block count as the highest block index plus one and the flag from the
// presence of a marker name. The widths stay at their defaults whatever the names are.
TEST(QwenImageConfig, BlockCountAndTimestepZeroFromTheNames) {
    std::vector<std::string> sixty;
    // Indexes 59 down to 0, so the highest plus one is 60.
    for (int i = 59; i >= 0; i--) {
        sixty.push_back(kPrefix + ".transformer_blocks." + std::to_string(i) + ".attn.to_q.weight");
    }
    std::vector<std::string> marked = sixty;
    marked.push_back(kPrefix + ".__index_timestep_zero__");
    struct Case {
        const char* what;
        std::vector<std::string> names;
        int32_t layers;
        bool zero_cond_t;
    };
    // In the prefix case block 80 and the marker under "text" must both be passed over. The one
    // name left has index 3 and gives 4 layers, although blocks 0 to 2 have no names. A component
    // that is not a number, or is empty, adds no block instead of failing.
    const Case cases[] = {
        {"no block", {}, 0, false},
        {"60 blocks", sixty, 60, false},
        {"the timestep-zero marker", marked, 60, true},
        {"names outside the prefix are not read",
         {"cond_stage_model.transformer_blocks.80.weight", "text.__index_timestep_zero__",
          kPrefix + ".transformer_blocks.3.img_mod.1.bias"},
         4, false},
        {"a component that is no number", {kPrefix + ".transformer_blocks.x.attn", kPrefix + ".transformer_blocks."}, 0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        const QwenImage::QwenImageConfig got = QwenImage::QwenImageConfig::detect_from_weights(names_only(c.names), kPrefix);
        EXPECT_EQ(got.num_layers, c.layers);
        EXPECT_EQ(got.zero_cond_t, c.zero_cond_t);
        // These fields are the same for all the cases, an empty map included: detection does not
        // derive them from the names.
        EXPECT_EQ(got.hidden_size(), 3072);
        EXPECT_EQ(got.in_channels, 64);
        EXPECT_EQ(got.joint_attention_dim, 3584);
        EXPECT_EQ(got.axes_dim, (std::vector<int32_t>{16, 56, 56}));
        // The extra timestep condition is not detected either; the runner sets it from the
        // version.
        EXPECT_FALSE(got.use_additional_t_cond);
        // One summary line per detection, printed even when no block was found.
        EXPECT_EQ(log.count("qwen_image: num_layers = " + std::to_string(c.layers) +
                            ", zero_cond_t = " + (c.zero_cond_t ? "true" : "false")),
                  1u);
    }
}

// The timestep-zero switch is on when the marker or the argument asks for it, while the additional
// condition follows the version alone.
TEST(QwenImageRunner, ModelArgumentAndVersionSetTheSwitches) {
    struct Case {
        const char* args;
        bool marked; // the checkpoint carries the timestep-zero marker
        VXVersion version;
        bool zero_cond_t;
        const char* warning; // nullptr: none
    };
    // With the marker present, "false" does not turn the switch off. A value such as "maybe" is
    // reported and then ignored, so the result is what the marker alone gives: false without it,
    // true with it. The unrelated other_arg is passed over without a warning of its own.
    const Case cases[] = {
        {nullptr, false, VERSION_QWEN_IMAGE, false, nullptr},
        {nullptr, true, VERSION_QWEN_IMAGE, true, nullptr},
        {"qwen_image_zero_cond_t=true", false, VERSION_QWEN_IMAGE, true, nullptr},
        {"qwen_image_zero_cond_t=false", true, VERSION_QWEN_IMAGE, true, nullptr},
        {"qwen_image_zero_cond_t=false", false, VERSION_QWEN_IMAGE_LAYERED, false, nullptr},
        {"other_arg=1,qwen_image_zero_cond_t=maybe", false, VERSION_QWEN_IMAGE, false,
         "ignoring invalid Qwen Image model arg 'qwen_image_zero_cond_t=maybe'"},
        {"qwen_image_zero_cond_t=maybe", true, VERSION_QWEN_IMAGE, true,
         "ignoring invalid Qwen Image model arg 'qwen_image_zero_cond_t=maybe'"},
    };
    // Replaces the full widths by the small ones, which is why the hidden size below is 128 and
    // not 3072. It has to be alive while the runners are constructed.
    vx_test::ScopedNetworkOverride widths("qwen_image", {small_config(), ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.args ? c.args : "(no args)") << (c.marked ? ", marked" : "")
                                        << ", version " << c.version);
        std::vector<std::string> extra;
        if (c.marked) {
            extra.push_back(kPrefix + ".__index_timestep_zero__");
        }
        vx_test::LogCapture log;
        // The names describe 3 blocks, and the runner's layer count comes from them.
        QwenImage::QwenImageRunner runner(vx_test::helper_backend(), catalogue(small_config(3), extra), kPrefix, c.version,
                                     nullptr, c.args);
        EXPECT_EQ(runner.get_desc(), "qwen_image");
        EXPECT_EQ(runner.config.num_layers, 3);
        EXPECT_EQ(runner.config.hidden_size(), 128);
        EXPECT_EQ(runner.config.zero_cond_t, c.zero_cond_t);
        // The runner and its network both expose a configuration. Checking the two catches a
        // switch that was resolved too late to reach the network.
        EXPECT_EQ(runner.model.config.zero_cond_t, c.zero_cond_t);
        const bool layered = c.version == VERSION_QWEN_IMAGE_LAYERED;
        EXPECT_EQ(runner.config.use_additional_t_cond, layered);
        std::map<std::string, ggml_tensor*> params;
        runner.get_param_tensors(params, kPrefix);
        // The parameter exists only if the network was built with the additional condition, so
        // this tests the construction and not just the flag.
        EXPECT_EQ(params.count(kPrefix + ".time_text_embed.addition_t_embedding.weight"), layered ? 1u : 0u);
        // Counts the common start of the message first, so a second warning about another argument
        // would be noticed too.
        EXPECT_EQ(log.count("ignoring invalid Qwen Image model arg"), c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_EQ(log.count(c.warning), 1u);
        }
    }
}

// A single name with index 5000 is enough to ask for 5001 layers. The constructor must throw
// before it tries to build them.
TEST(QwenImageRunner, RefusesMoreBlocksThanItCanBuild) {
    vx_test::ScopedNetworkOverride widths("qwen_image", {small_config(), ""});
    const TensorStorageMap entries = names_only({kPrefix + ".transformer_blocks.5000.attn.to_q.weight"});
    // A plain try block instead of EXPECT_THROW, because the text of the exception is compared as
    // well. Reaching the line after the constructor is itself a failure.
    try {
        QwenImage::QwenImageRunner runner(vx_test::helper_backend(), entries, kPrefix, VERSION_QWEN_IMAGE, nullptr);
        ADD_FAILURE() << "built";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Qwen Image: unsupported model: 5001 layers");
    }
}

// ids[i] as (frame, row, column).
std::vector<float> id(float a, float b, float c) {
    return {a, b, c};
}

// Checks the ids one by one and the region that describes the latent grid within the sequence.
TEST(QwenImageRotaryIds, TextThenTheCentredLatentGrid) {
    struct Case {
        int64_t W, H, context;
        int64_t rows, cols, first_row, first_col, text_start;
    };
    // W and H are latent sides and the token grid halves them, rounding up. The first row is minus
    // half the row count, rounded toward zero: 10 rows start at -5, and 3 columns start at -1 and
    // run to 1. Text starts at half the larger grid side, so 10 x 3 gives 5 and the text follows
    // the grid's positive end.
    const Case cases[] = {
        {128, 128, 7, 64, 64, -32, -32, 32},
        {128, 129, 3, 65, 64, -32, -32, 32}, // the odd side rounds to 65 rows: -32 .. 32
        {6, 20, 2, 10, 3, -5, -1, 5},
    };
    const QwenImage::QwenImageConfig config;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.W << " x " << c.H);
        const Rope::Embedding e = QwenImage::qwen_image_rope_ids(config, c.W, c.H, 1, 1, c.context, {}, Mode::FIXED);
        ASSERT_EQ(static_cast<int64_t>(e.ids.size()), c.context + c.rows * c.cols);
        // With one batch item the token count and the number of ids agree; the batch of two
        // further down separates them.
        EXPECT_EQ(e.positions.token_count, e.ids.size());
        for (int64_t i = 0; i < c.context; i++) {
            // A text token has the same position on the three axes, and it grows by one per token.
            const float p = static_cast<float>(c.text_start + i);
            EXPECT_EQ(e.ids[i], id(p, p, p)) << i;
        }
        for (int64_t r = 0; r < c.rows; r++) {
            for (int64_t q = 0; q < c.cols; q++) {
                // Rows are the outer order and columns the inner one, starting right after the
                // text. Axis 0 is 0 for the single frame.
                ASSERT_EQ(e.ids[c.context + r * c.cols + q],
                          id(0, float(c.first_row + r), float(c.first_col + q)));
            }
        }
        // Without references the latent grid is the only region; text gets none.
        ASSERT_EQ(e.positions.regions.size(), 1u);
        EXPECT_EQ(e.positions.regions[0].begin, size_t(c.context));
        EXPECT_EQ(e.positions.regions[0].count, size_t(c.rows * c.cols));
        EXPECT_EQ(e.positions.regions[0].height, float(c.rows));
        EXPECT_EQ(e.positions.regions[0].width, float(c.cols));
    }

    // Frames count on axis 0; every batch item repeats the sequence.
    const Rope::Embedding e = QwenImage::qwen_image_rope_ids(config, 4, 4, 3, 2, 1, {}, Mode::FIXED);
    // Arguments are 3 frames, a batch of 2 and 1 text token: 1 + 3 * 4 = 13 ids per item, 26 in
    // total.
    ASSERT_EQ(e.ids.size(), 2u * (1 + 3 * 4));
    // Index 9 is the first token of the third frame, after 1 text token and two frames of 4. Two
    // centred rows or columns take the positions -1 and 0, so the frame ends at (2, 0, 0).
    EXPECT_EQ(e.ids[1 + 4 * 2], id(2, -1, -1)); // a 2 x 2 grid per frame
    EXPECT_EQ(e.ids[1 + 4 * 2 + 3], id(2, 0, 0));
    // The positions describe one sequence and not the whole batch: 13 tokens, 12 of them in the
    // one region that spans the three frames.
    EXPECT_EQ(e.positions.token_count, 13u);
    EXPECT_EQ(e.positions.regions[0].count, 12u);
    for (size_t i = 0; i < 13; i++) {
        EXPECT_EQ(e.ids[13 + i], e.ids[i]);
    }
}

// Axis 0 tells references apart from the latent, and the mode decides how. FIXED gives them all
// index 1 and lays them out beside or below one another, while INCREASE and DECREASE count 1, 2 or
// -1, -2 and centre each grid.
TEST(QwenImageRotaryIds, ReferencesByIndexMode) {
    struct Ref {
        float index;
        int64_t first_row, first_col, rows, cols;
    };
    struct Case {
        const char* what;
        std::vector<std::pair<int64_t, int64_t>> sizes; // (W, H)
        Mode mode;
        std::vector<Ref> want;
    };
    // Sizes are latent sides and the expected rows and columns are tokens, so 64 x 64 becomes 32 x
    // 32. The FIXED offsets are sums of latent sides: the second reference starts at 64, not at
    // 32. In the other modes 16 rows are centred to start at -8.
    const Case cases[] = {
        // 64 + 0 < 64 + 0 fails: below at row 0; then 64 + 64 < 32 + 64 fails: below at row 64.
        {"fixed, both below", {{64, 64}, {64, 32}}, Mode::FIXED, {{1, 0, 0, 32, 32}, {1, 64, 0, 16, 32}}},
        // 32 + 64 < 64 + 64: right of the first, at column 64.
        {"fixed, then to the right", {{64, 64}, {32, 64}}, Mode::FIXED, {{1, 0, 0, 32, 32}, {1, 0, 64, 32, 16}}},
        {"increase", {{64, 64}, {64, 32}}, Mode::INCREASE, {{1, -16, -16, 32, 32}, {2, -8, -16, 16, 32}}},
        {"decrease", {{64, 64}, {64, 32}}, Mode::DECREASE, {{-1, -16, -16, 32, 32}, {-2, -8, -16, 16, 32}}},
    };
    const QwenImage::QwenImageConfig config;
    // The 16 x 16 latent makes 8 x 8 tokens.
    const int64_t context = 4, latent = 8 * 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Rope::Embedding e = QwenImage::qwen_image_rope_ids(config, 16, 16, 1, 1, context, c.sizes, c.mode);
        ASSERT_EQ(e.positions.regions.size(), 3u);
        // A cursor over the sequence. In the first case it starts at 4 + 64 = 68, moves by 1024 to
        // 1092 for the second reference and ends at 1604, which must be the number of ids.
        size_t at = static_cast<size_t>(context + latent);
        for (size_t k = 0; k < c.want.size(); k++) {
            const Ref& r = c.want[k];
            SCOPED_TRACE(k);
            // Region 0 is the latent, so reference k is found at k + 1.
            const Rope::SpatialRegion& region = e.positions.regions[k + 1];
            EXPECT_EQ(region.begin, at);
            EXPECT_EQ(region.count, size_t(r.rows * r.cols));
            EXPECT_EQ(region.height, float(r.rows));
            EXPECT_EQ(region.width, float(r.cols));
            for (int64_t y = 0; y < r.rows; y++) {
                for (int64_t x = 0; x < r.cols; x++) {
                    ASSERT_EQ(e.ids[at + y * r.cols + x], id(r.index, float(r.first_row + y), float(r.first_col + x)))
                        << y << ", " << x;
                }
            }
            at += static_cast<size_t>(r.rows * r.cols);
        }
        // Nothing may follow the last reference.
        EXPECT_EQ(e.ids.size(), at);
    }
}

// One value per image token, latent before references; the text has no entries. The order has to
// match the token order of the position ids, or tokens would take the wrong modulation.
TEST(QwenImageRunner, ModulationIndexIsZeroForTheLatentAndOneForReferences) {
    const QwenImage::QwenImageConfig config;
    // A 128 x 128 latent makes 64 * 64 = 4096 tokens, and so does the reference of the same size.
    std::vector<float> want(4096, 0.0f);
    want.insert(want.end(), 4096, 1.0f);
    EXPECT_EQ(QwenImage::qwen_image_modulate_index(config, 128, 128, {{128, 128}}), want);
    EXPECT_EQ(QwenImage::qwen_image_modulate_index(config, 128, 128, {}), std::vector<float>(4096, 0.0f));
    // an odd latent side rounds like the position grid: 3 x 2 zeros, then a 2 x 1 reference
    EXPECT_EQ(QwenImage::qwen_image_modulate_index(config, 5, 4, {{4, 2}}),
              (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 1}));
}

// The network of `runner` run on its own with the table and inputs compute
// should hand it.
std::vector<float> network_output(QwenImage::QwenImageRunner& runner, const vx::Tensor<float>& x,
                                  const vx::Tensor<float>& ref, const vx::Tensor<float>& context,
                                  const vx::Tensor<float>& table, const std::vector<float>* index, int32_t cond) {
    // A graph of its own over the runner's weights: it bypasses `compute`, so the two results
    // agree only if `compute` prepared the same inputs.
    vx_test::HelperGraph g(vx_test::helper_backend(), 8192);
    // Pads a shape with ones to the four extents ggml takes: {32, 6, 1} becomes {32, 6, 1, 1}.
    const auto ne = [](const vx::Tensor<float>& t) {
        std::vector<int64_t> n = t.shape();
        n.resize(4, 1);
        return n;
    };
    std::vector<int64_t> xn = x.shape();
    // A five-axis latent [W, H, frames, channels, batch] is folded into four by joining the last
    // two axes: {6, 4, 2, 4, 1} becomes {6, 4, 2, 4}. The joined axes are neighbours in memory, so
    // the values stay in place.
    if (xn.size() == 5) {
        xn = {xn[0], xn[1], xn[2], xn[3] * xn[4]};
    }
    xn.resize(4, 1);
    ggml_tensor* xt = g.f32(x.values(), xn[0], xn[1], xn[2], xn[3]);
    const auto rn   = ne(ref);
    ggml_tensor* rt = g.f32(ref.values(), rn[0], rn[1], rn[2], rn[3]);
    const auto cn   = ne(context);
    ggml_tensor* ct = g.f32(context.values(), cn[0], cn[1], cn[2], cn[3]);
    const auto pn   = ne(table);
    ggml_tensor* pe = g.f32(table.values(), pn[0], pn[1], pn[2], pn[3]);
    ggml_tensor* it = index ? g.f32(*index, static_cast<int64_t>(index->size()), 1) : nullptr;
    // A negative value means no condition, because 0 is a real condition that the layered network
    // receives.
    ggml_tensor* c  = cond >= 0 ? g.typed<int32_t>(GGML_TYPE_I32, {cond}, 1) : nullptr;
    // Has to equal the timestep the calling test puts in its parameters, since it is not passed
    // in.
    ggml_tensor* t  = g.f32({500.0f}, 1);
    return g.run(runner.model.forward(&g.rc, xt, t, c, ct, pe, {rt}, it));
}

// Both blocks share one `params`, which holds pointers to the tensors. The text has 6 tokens and
// the 6 x 4 reference makes 3 * 2 = 6.
TEST(QwenImageRunner, ComputeFeedsTheNetworkItsTableIndexAndCondition) {
    const vx::Tensor<float> t({1}, {500.0f});
    const vx::Tensor<float> context = input("qwen.runner.context", {32, 6, 1});
    const vx::Tensor<float> ref     = input("qwen.runner.ref", {6, 4, 4, 1});
    DiffusionParams params;
    params.timesteps                    = &t;
    params.context                      = &context;
    const std::vector<vx::Tensor<float>> refs = {ref};
    params.ref_latents                  = &refs;
    params.ref_image_params.pass_to_dit = true;
    params.ref_image_params.ref_index_mode = Mode::FIXED;

    {
        SCOPED_TRACE("timestep-0 modulation");
        SeededQwenImage model(small_config(2, true), VERSION_QWEN_IMAGE);
        const vx::Tensor<float> x = input("qwen.runner.x", {8, 6, 4, 1});
        // Points at a local of this block, so the next block must set its own latent before it
        // computes.
        params.x                  = &x;
        const vx::Tensor<float> y = model.runner->compute(vx_test::kComputeThreads, params);
        ASSERT_EQ(y.shape(), x.shape());
        // 8 x 6 gives 4 * 3 = 12 latent tokens, followed by the 6 of the reference.
        std::vector<float> index(12, 0.0f);
        index.insert(index.end(), 6, 1.0f);
        EXPECT_EQ(model.runner->last_modulate_index().values(), index);
        EXPECT_TRUE(model.runner->last_addition_t_cond().empty());
        const auto& cached = model.runner->pe_cache.entries["qwen_image.pe"];
        ASSERT_EQ(cached.size(), 1u);
        // Arguments are width, height, frames, batch, text length, reference sizes and mode. The
        // table asked for here must equal the one `compute` left in the cache, with 6 + 12 + 6 =
        // 24 tokens.
        const vx::Tensor<float> table = model.runner->rope_table(8, 6, 1, 1, 6, {{6, 4}}, Mode::FIXED);
        EXPECT_EQ(cached.front().value.values(), table.values());
        EXPECT_EQ(table.shape(), (vx::TensorShape{2, 2, 16, 6 + 12 + 6}));
        EXPECT_TRUE(near(y.values(), network_output(*model.runner, x, ref, context, table, &index, -1), 1e-5));

        // The same inputs again reuse the table; without the reference switch no reference enters.
        const vx::Tensor<float>* first = &cached.front().value;
        EXPECT_EQ(model.runner->compute(vx_test::kComputeThreads, params).values(), y.values());
        // Compares addresses, not values: a table rebuilt with equal contents would pass a value
        // check without showing any reuse.
        EXPECT_EQ(&cached.front().value, first);
        // The reference latents stay in `params` and only the switch goes off. The index shrinks
        // to the 12 latent tokens, so the flag alone decides whether they enter.
        params.ref_image_params.pass_to_dit = false;
        EXPECT_EQ(model.runner->compute(vx_test::kComputeThreads, params).shape(), x.shape());
        EXPECT_EQ(model.runner->last_modulate_index().values(), std::vector<float>(12, 0.0f));
        // Put back for the layered block, which uses the same `params` and expects its reference.
        params.ref_image_params.pass_to_dit = true;
    }
    {
        SCOPED_TRACE("layered: frames, condition 0 and decreasing reference indexes whatever the mode");
        SeededQwenImage model(small_config(2, false, true), VERSION_QWEN_IMAGE_LAYERED);
        // Two frames of 6 x 4 with 4 channels: 3 * 2 * 2 = 12 tokens.
        const vx::Tensor<float> x = input("qwen.runner.frames", {6, 4, 2, 4, 1});
        params.x                  = &x;
        const vx::Tensor<float> y = model.runner->compute(vx_test::kComputeThreads, params);
        ASSERT_EQ(y.shape(), x.shape());
        EXPECT_TRUE(model.runner->last_modulate_index().empty());
        EXPECT_EQ(model.runner->last_addition_t_cond().values(), std::vector<int>{0});
        const auto& cached = model.runner->pe_cache.entries["qwen_image.pe"];
        ASSERT_EQ(cached.size(), 1u);
        // `params` still asks for FIXED, yet the cached table must be the DECREASE one.
        const vx::Tensor<float> table = model.runner->rope_table(6, 4, 2, 1, 6, {{6, 4}}, Mode::DECREASE);
        EXPECT_EQ(cached.front().value.values(), table.values());
        // Shows that the two modes give different tables for these sizes; otherwise the comparison
        // above would prove nothing about the mode.
        EXPECT_NE(model.runner->rope_table(6, 4, 2, 1, 6, {{6, 4}}, Mode::FIXED).values(), table.values());
        EXPECT_TRUE(near(y.values(), network_output(*model.runner, x, ref, context, table, nullptr, 0), 1e-5));
    }
}

// A refused input is reported in the log and answered with an empty tensor, not with an exception.
TEST(QwenImageRunner, RefusedInputsGiveAnEmptyResult) {
    SeededQwenImage plain(small_config(1), VERSION_QWEN_IMAGE);
    // Combines the timestep-0 modulation with the layered version, so frames are accepted by the
    // layout check and the limit on their number can be reached.
    SeededQwenImage zero(small_config(1, true), VERSION_QWEN_IMAGE_LAYERED);
    const vx::Tensor<float> x       = input("qwen.x", {8, 8, 4, 1});
    const vx::Tensor<float> two     = input("qwen.x", {8, 8, 4, 2});
    const vx::Tensor<float> thin    = input("qwen.x", {8, 8, 16, 1});
    const vx::Tensor<float> frames  = input("qwen.x", {8, 8, 2, 4, 1});
    const vx::Tensor<float> one     = input("qwen.x", {8, 8, 1, 4, 1});
    const vx::Tensor<float> t({1}, {0.5f});
    const vx::Tensor<float> t2({2}, {0.5f, 0.5f});
    const vx::Tensor<float> context = input("qwen.cap", {32, 7, 1});
    const vx::Tensor<float> wide    = input("qwen.cap", {48, 7, 1});
    const std::vector<vx::Tensor<float>> bad_refs = {input("qwen.ref", {8, 8, 16, 1})};

    // The parameters keep the addresses they are given, so the arguments must be objects that live
    // until `compute` has run, as the tensors above do. Passing references also turns on their
    // switch.
    auto params = [](const vx::Tensor<float>* x, const vx::Tensor<float>* t, const vx::Tensor<float>* c,
                     const std::vector<vx::Tensor<float>>* refs = nullptr) {
        DiffusionParams p;
        p.x                            = x;
        p.timesteps                    = t;
        p.context                      = c;
        p.ref_latents                  = refs;
        p.ref_image_params.pass_to_dit = refs != nullptr;
        return p;
    };
    struct Case {
        const char* what;
        QwenImage::QwenImageRunner* runner;
        DiffusionParams params;
        const char* message;
    };
    // Each row breaks one requirement and leaves the other inputs valid, so the message shows
    // which check answered. A null text pointer ends in the same message as an empty text would.
    const Case cases[] = {
        {"a batch of two", plain.runner.get(), params(&two, &t, &context), "expects one latent, got a batch of 2"},
        {"another channel count", plain.runner.get(), params(&thin, &t, &context), "expects a latent [W, H, 4, 1]"},
        {"frames to a network without them", plain.runner.get(), params(&frames, &t, &context),
         "expects a latent [W, H, 4, 1], got"},
        {"two timesteps", plain.runner.get(), params(&x, &t2, &context), "expects one timestep, got 2"},
        {"no text", plain.runner.get(), params(&x, &t, nullptr), "!context_tensor.empty()"},
        {"another text width", plain.runner.get(), params(&x, &t, &wide), "expects a text condition [32, L, 1]"},
        {"a reference of another channel count", plain.runner.get(), params(&x, &t, &context, &bad_refs),
         "expects reference latents [W, H, 4, 1]"},
        {"timestep-0 modulation over several frames", zero.runner.get(), params(&frames, &t, &context),
         "the timestep-0 modulation takes one frame, got 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture log;
        EXPECT_TRUE(c.runner->compute(vx_test::kComputeThreads, c.params).empty());
        // Exactly one message, so a refusal is neither silent nor reported twice.
        EXPECT_EQ(log.count(c.message), 1u);
    }
    // One frame takes the timestep-0 modulation.
    EXPECT_EQ(zero.runner->compute(vx_test::kComputeThreads, params(&one, &t, &context)).shape(), one.shape());
    // The layout check lets two frames through for the layered runner. Their refusal in the last
    // case therefore comes from the separate modulation check, while the plain runner already
    // rejects the layout.
    EXPECT_EQ(zero.runner->latent_error({8, 8, 2, 4, 1}), "");
    EXPECT_NE(plain.runner->latent_error({8, 8, 2, 4, 1}), "");
}

} // namespace
