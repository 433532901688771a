// The PixArt transformer: the positional table against numpy, configuration
// detection from catalogue names and shapes, the model arguments, a tiny
// PixArt-shaped network against the torch re-implementation of
// tests/fixtures/pixart/generate.py (with and without a caption mask, with
// F32 and F16 modulation tables), masked caption tokens that leave the output
// alone, and the refusals of inputs and models the network cannot take.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/diffusion/pixart/pixart.h"
#include "support/capture.h"
#include "support/fan_in_runner.h"
#include "support/fixture_values.h"
#include "support/test_residency_manager.h"

namespace {

using PixArt::PixArtConfig;
using PixArt::PixArtRunner;
using vx_test::fixture_values;
using vx_test::near;

// Held without a trailing dot; the callers put the dot in themselves when they join it to a local
// tensor name.
const std::string kPrefix = "model.diffusion_model";

// The reference file is read on the first call only; the static then keeps the arrays for the rest
// of the run, so tests can look up several names without loading it again.
const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/pixart/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// The values are drawn by name and element count, so two tensors with the same name, count and
// range hold the same numbers even when their ranks differ. The refusal test relies on this to
// check a rank-3 latent against the rank-4 reference.
vx::Tensor<float> input(const std::string& name, vx::TensorShape shape, double lo = -1.0, double hi = 1.0,
                        double step = 0.0) {
    // Counted in a statement of its own because the next one moves `shape` away.
    const int64_t n = vx::tensor_numel(shape);
    return vx::Tensor<float>(std::move(shape), fixture_values(name, n, lo, hi, step));
}

// ---- positional table --------------------------------------------------------------------

TEST(PixArtPositionalTable, MatchesNumpy) {
    // `ref` spells out the other fields: h3_w5_d16_b64_s2 is a 3 x 5 grid, width 16, base 64,
    // scale 2. A new case needs an array of that name in the reference file.
    struct Case {
        const char* ref;
        int64_t grid_h, grid_w, hidden;
        int32_t base;
        float scale;
    };
    const Case cases[] = {
        {"pos.h3_w5_d16_b64_s2", 3, 5, 16, 64, 2.0f},
        {"pos.h4_w4_d10_b4_s1", 4, 4, 10, 4, 1.0f}, // width not a multiple of 4: two columns stay 0
        {"pos.h2_w6_d32_b32_s0.5", 2, 6, 32, 32, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref);
        const vx::Tensor<float> table = PixArt::pos_embed_table(c.grid_h, c.grid_w, c.hidden, c.base, c.scale);
        // The width comes first in the shape, so the values of one token lie next to each other,
        // and the tokens follow in row-major grid order.
        EXPECT_EQ(table.shape(), (vx::TensorShape{c.hidden, c.grid_h * c.grid_w, 1}));
        EXPECT_TRUE(near(table.values(), ref(c.ref), 2e-5));
    }
}

// Checks the layout by index. The width of 1152 falls into four runs of 288: sine and cosine of
// the column, then sine and cosine of the row, starting at 0, 288, 576 and 864. Each check reads
// the first frequency of its run, which is 1, so the expected value is simply the sine or cosine
// of the position.
TEST(PixArtPositionalTable, LargeGridPositionsAndEmptyTables) {
    // A 1024 x 1024 image: 64 x 64 patches at base 64 and scale 2 sit at 0, 0.5, 1, ... 31.5.
    const vx::Tensor<float> table = PixArt::pos_embed_table(64, 64, 1152, 64, 2.0f);
    // Fatal on a mismatch, because the loop below indexes the raw values on the strength of this
    // shape.
    ASSERT_EQ(table.shape(), (vx::TensorShape{1152, 4096, 1}));
    const std::vector<float>& v = table.values();
    // Steps of 9 visit 0, 9, ... 63, so both the first and the last patch of a side are covered;
    // the last one sits at 31.5.
    for (int64_t j = 0; j < 64; j += 9) {
        const float pos = 0.5f * static_cast<float>(j);
        // token (row 0, column j): sin and cos of the column position at the
        // first frequency; the row half holds position 0
        EXPECT_NEAR(v[j * 1152 + 0], std::sin(pos), 1e-5);
        EXPECT_NEAR(v[j * 1152 + 288], std::cos(pos), 1e-5);
        // Along row 0 the row position is 0, so the sine run holds 0 and the cosine run 1 whatever
        // the column.
        EXPECT_NEAR(v[j * 1152 + 576], 0.0f, 1e-7);
        EXPECT_NEAR(v[j * 1152 + 864], 1.0f, 1e-7);
        // token (row j, column 0)
        EXPECT_NEAR(v[j * 64 * 1152 + 576], std::sin(pos), 1e-5);
        // One row down is 64 tokens further, hence the j * 64 tokens of 1152 floats; here the
        // column position is the one that stays 0.
        EXPECT_NEAR(v[j * 64 * 1152 + 0], 0.0f, 1e-7);
    }
    // Width 3 is too small for even one value in each of the four runs, so the 2 x 2 table exists
    // with its 12 values all 0. The two grids with a zero side have no elements, and for them only
    // the count is checked.
    for (const auto& [h, w, d] : std::vector<std::tuple<int64_t, int64_t, int64_t>>{{2, 2, 3}, {0, 4, 16}, {4, 0, 16}}) {
        const vx::Tensor<float> empty = PixArt::pos_embed_table(h, w, d, 64, 2.0f);
        EXPECT_EQ(empty.numel(), h * w * d);
        for (float e : empty.values()) {
            EXPECT_EQ(e, 0.0f);
        }
    }
}

// ---- detection ---------------------------------------------------------------------------

struct Entry {
    std::string local; // under the prefix; names starting with "/" are taken as they are
    // In ggml order, fastest dimension first: a linear weight reads {inputs, outputs}, and the
    // patch convolution {patch, patch, input channels, width}.
    std::vector<int64_t> ne;
    ggml_type type = GGML_TYPE_F32;
    // Copied to `w4_convrot_kind`; the detection cases use 1 and 2 to mark I8 storage that packs
    // two four-bit values into each byte.
    int32_t w4     = 0;
};

// Builds a catalogue from names, types and shapes alone. When two entries resolve to the same
// name, the later one replaces the earlier.
TensorStorageMap catalogue_of(const std::vector<Entry>& entries) {
    TensorStorageMap map;
    for (const Entry& e : entries) {
        const std::string name = e.local[0] == '/' ? e.local.substr(1) : kPrefix + "." + e.local;
        TensorStorage ts       = vx_test::storage(name, e.type, e.ne);
        ts.w4_convrot_kind     = e.w4;
        map[name]              = ts;
    }
    return map;
}

// The tiny network of the fixture: width 64, 3 blocks, patch 2, 4 -> 8
// channels, caption 24, context 48, MLP 96; `f16_tables` stores the
// modulation tables as F16.
std::vector<Entry> tiny_entries(bool f16_tables = false) {
    // Each shape settles part of the configuration. The embedder gives patch 2, 4 input channels
    // and width 64; the final layer's 32 outputs divided by 2 x 2 pixels give 8 output channels;
    // fc1 gives caption width 24, kv_linear context width 48, and mlp.fc1 the MLP width 96. Block
    // number 2 is the highest, so the depth is 3.
    std::vector<Entry> entries = {
        {"x_embedder.proj.weight", {2, 2, 4, 64}, GGML_TYPE_F16},
        {"final_layer.linear.weight", {64, 32}},
        {"y_embedder.y_proj.fc1.weight", {24, 64}},
        {"blocks.0.cross_attn.kv_linear.weight", {48, 128}},
        {"blocks.0.mlp.fc1.weight", {64, 96}},
        {"blocks.2.attn.qkv.weight", {64, 192}},
    };
    // Without these entries the tables come out as F32. The loop has to cover as many blocks as
    // the depth implied above, or the network would mix the two types.
    if (f16_tables) {
        for (int i = 0; i < 3; i++) {
            entries.push_back({"blocks." + std::to_string(i) + ".scale_shift_table", {64, 6}, GGML_TYPE_F16});
        }
        entries.push_back({"final_layer.scale_shift_table", {64, 2}, GGML_TYPE_F16});
    }
    return entries;
}

// Detection starts from defaults and overrides only what the catalogue shows, so each case lists
// the complete expected configuration, including the values that must stay put.
TEST(PixArtConfig, DetectedFromNamesAndShapes) {
    // The cases fill this by position: input and output channels, width, context, caption, patch,
    // MLP width, then depth.
    struct Want {
        int64_t in, out, hidden, context, caption, patch, mlp;
        int32_t depth;
    };
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        Want want;
        // `depth_logged` is true exactly for the catalogues that name a numbered block under the
        // prefix; a depth left at its default is not logged, even though a detected 28 would look
        // the same.
        bool depth_logged, micro_warned;
    };
    const Want defaults{4, 8, 1152, 1152, 4096, 2, 4608, 28};
    // In the packed case the results equal the defaults only because the stored sizes are doubled:
    // 2048 becomes 4096 and 576 becomes 1152. In the patch 1 case the final layer's 32 outputs are
    // divided by 1 x 1 and stay 32, where the default patch would give 8.
    const Case cases[] = {
        {"empty catalogue: the defaults", {}, defaults, false, false},
        {"names outside the prefix are not read",
         {{"/cond_stage_model.blocks.40.mlp.fc1.weight", {64, 96}}, {"/first_stage_model.x_embedder.proj.weight", {1, 1, 3, 8}}},
         defaults, false, false},
        {"the tiny network", tiny_entries(), {4, 8, 64, 48, 24, 2, 96, 3}, true, false},
        {"patch 1 sizes the output channels; the final layer alone keeps the default patch",
         {{"x_embedder.proj.weight", {1, 1, 16, 256}}, {"final_layer.linear.weight", {256, 32}}},
         {16, 32, 256, 1152, 4096, 1, 4608, 28}, false, false},
        {"final layer without the embedder: the default patch of 2",
         {{"final_layer.linear.weight", {1152, 32}}}, {4, 8, 1152, 1152, 4096, 2, 4608, 28}, false, false},
        {"packed four-bit weights count two values per element",
         {{"y_embedder.y_proj.fc1.weight", {2048, 1152}, GGML_TYPE_I8, 1},
          {"blocks.0.cross_attn.kv_linear.weight", {576, 2304}, GGML_TYPE_I8, 2}},
         {4, 8, 1152, 1152, 4096, 2, 4608, 1}, true, false},
        {"the largest block number decides the depth, whatever follows its digits",
         {{"blocks.3.attn.proj.bias", {1152}}, {"blocks.27x", {4}}, {"blocks.9.mlp.fc2.weight", {4608, 1152}}},
         {4, 8, 1152, 1152, 4096, 2, 4608, 28}, true, false},
        {"size micro-conditioning is warned about and not built",
         {{"csize_embedder.mlp.0.weight", {256, 1152}}}, defaults, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Created anew for each case and before the call, so that the counts below cover this
        // detection alone.
        vx_test::LogCapture log;
        const PixArtConfig got = PixArtConfig::detect_from_weights(catalogue_of(c.entries), kPrefix);
        EXPECT_EQ(got.in_channels, c.want.in);
        EXPECT_EQ(got.out_channels, c.want.out);
        EXPECT_EQ(got.hidden_size, c.want.hidden);
        EXPECT_EQ(got.context_dim, c.want.context);
        EXPECT_EQ(got.caption_channels, c.want.caption);
        EXPECT_EQ(got.patch_size, c.want.patch);
        EXPECT_EQ(got.mlp_hidden, c.want.mlp);
        EXPECT_EQ(got.depth, c.want.depth);
        // The head count, base size and interpolation scale are the same in all cases: no weight
        // here changes them, and the last two move only through the model arguments.
        EXPECT_EQ(got.num_heads, 16);
        EXPECT_EQ(got.pos_embed_base_size, 64);
        EXPECT_EQ(got.interpolation_scale, 2.0f);
        EXPECT_EQ(log.count("pixart: layers = "), c.depth_logged ? 1u : 0u);
        EXPECT_EQ(log.count("pixart: resolution/aspect-ratio micro conditions are not supported; output may differ "
                            "from the reference"),
                  c.micro_warned ? 1u : 0u);
    }
}

// ---- seeded runner -----------------------------------------------------------------------

// A runner on the CPU whose weights hold the generator's values.
struct SeededPixArt : vx_test::FanInRunner<PixArtRunner> {
    // The base class calls the lambda with its own residency manager to build the runner, and the
    // seeded weights are then found in `tensors` under their full names. Null `model_args` leaves
    // the argument-controlled settings at their defaults.
    explicit SeededPixArt(const TensorStorageMap& catalogue, const char* model_args = nullptr)
        : FanInRunner(vx_test::made_by, [&](const auto& manager) {
              return std::make_unique<PixArtRunner>(vx_test::helper_backend(), catalogue, kPrefix, manager,
                                                    model_args);
          }) {}
};

// Only the constructor and the resulting configuration are examined, nothing is computed, which is
// why a null manager will do here.
TEST(PixArtRunner, ModelArguments) {
    struct Case {
        const char* args;
        int32_t base;
        float scale;
        size_t warnings;
    };
    // Pairs may be separated by a comma or a semicolon, with spaces around them. A value that does
    // not parse as a whole is dropped with one warning and leaves the setting as it was: after 16,
    // the second pair's `x` keeps 16, not the default 64. Names the runner does not know pass
    // silently.
    const Case cases[] = {
        {nullptr, 64, 2.0f, 0},
        {"", 64, 2.0f, 0},
        {"pixart_pos_embed_base_size=32", 32, 2.0f, 0},
        {"pixart_interpolation_scale=1", 64, 1.0f, 0},
        {"pixart_pos_embed_base_size=-8; pixart_interpolation_scale=0", -8, 0.0f, 0}, // never range-checked
        {"pixart_pos_embed_base_size=3.5,pixart_interpolation_scale=abc", 64, 2.0f, 2},
        {"pixart_pos_embed_base_size=16,pixart_pos_embed_base_size=x", 16, 2.0f, 1},
        {"chroma_use_t5_mask=false,pixart_vae_scale_factor=0.5,other=1", 64, 2.0f, 0},
    };
    const TensorStorageMap catalogue = catalogue_of(tiny_entries());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args == nullptr ? "(null)" : c.args);
        vx_test::LogCapture log;
        PixArtRunner runner(vx_test::helper_backend(), catalogue, kPrefix, nullptr, c.args);
        EXPECT_EQ(runner.config.pos_embed_base_size, c.base);
        EXPECT_EQ(runner.config.interpolation_scale, c.scale);
        // The arguments come on top of detection: the width still follows from the catalogue.
        EXPECT_EQ(runner.config.hidden_size, 64);
        EXPECT_EQ(log.count("ignoring invalid PixArt model arg '"), c.warnings);
    }
    vx_test::LogCapture log;
    PixArtRunner runner(vx_test::helper_backend(), catalogue, kPrefix, nullptr, "pixart_interpolation_scale=x1");
    // The warning quotes the entire pair, name and value, so the user can find it in a longer
    // argument string.
    EXPECT_EQ(log.count("ignoring invalid PixArt model arg 'pixart_interpolation_scale=x1'"), 1u);
}

// ---- the network against torch -----------------------------------------------------------

struct TinyInputs {
    // An 8 x 6 latent in 2 x 2 patches makes 4 x 3 = 12 tokens. Names, shapes, ranges and the step
    // all have to agree with what the references were computed from.
    vx::Tensor<float> x = input("pixart.x", {8, 6, 4, 1}, -1.0, 1.0, 1.0 / 64);
    vx::Tensor<float> t{{1}, {733.0f}};
    vx::Tensor<float> caption = input("pixart.caption", {24, 6, 1});
    // The mask is added to the attention scores, so 0 keeps a token and minus infinity removes it:
    // the first four caption tokens count, the last two do not.
    vx::Tensor<float> mask{{6}, {0.0f, 0.0f, 0.0f, 0.0f, -std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity()}};
};

// Only the addresses are stored, so the tensors must outlive the use of the result. The caption
// travels as `context` and its mask as `y`; either may be null.
DiffusionParams params_of(const vx::Tensor<float>& x, const vx::Tensor<float>& t, const vx::Tensor<float>* context,
                          const vx::Tensor<float>* y) {
    DiffusionParams p;
    p.x         = &x;
    p.timesteps = &t;
    p.context   = context;
    p.y         = y;
    return p;
}

TEST(PixArtRunner, TinyModelMatchesTorch) {
    const TinyInputs in;
    // The table type is fixed when the runner is built, so each type gets a model of its own,
    // while the attention kind below is switched on the same one.
    for (bool f16_tables : {false, true}) {
        SCOPED_TRACE(f16_tables ? "F16 modulation tables" : "F32 modulation tables");
        SeededPixArt model(catalogue_of(tiny_entries(f16_tables)));
        EXPECT_EQ(model.runner->get_desc(), "pixart");
        const ggml_type table_type = f16_tables ? GGML_TYPE_F16 : GGML_TYPE_F32;
        EXPECT_EQ(model.tensors.at(kPrefix + ".blocks.1.scale_shift_table")->type, table_type);
        EXPECT_EQ(model.tensors.at(kPrefix + ".final_layer.scale_shift_table")->type, table_type);
        // The caption projection ends at the context width of 48 taken from kv_linear, not at the
        // network's width of 64.
        EXPECT_EQ(model.tensors.at(kPrefix + ".y_embedder.y_proj.fc2.weight")->ne[1], 48);
        // A depth of 3 means blocks 0 to 2, so nothing may exist for block 3.
        EXPECT_EQ(model.tensors.count(kPrefix + ".blocks.3.attn.qkv.weight"), 0u);

        for (bool flash : {false, true}) {
            SCOPED_TRACE(flash ? "flash attention" : "matrix attention");
            model.runner->set_flash_attention_enabled(flash);
            const double tol = 2e-3; // also with flash attention, whose keys and values are F16
            const vx::Tensor<float> masked = model.runner->compute(1, params_of(in.x, in.t, &in.caption, &in.mask));
            // The network predicts 8 channels, but the result has the latent's 4.
            ASSERT_EQ(masked.shape(), (vx::TensorShape{8, 6, 4, 1}));
            EXPECT_TRUE(near(masked.values(), ref("pixart.masked"), tol));
            const vx::Tensor<float> unmasked = model.runner->compute(1, params_of(in.x, in.t, &in.caption, nullptr));
            ASSERT_EQ(unmasked.shape(), (vx::TensorShape{8, 6, 4, 1}));
            // Held against a reference of its own, since without a mask the last two caption
            // tokens take part.
            EXPECT_TRUE(near(unmasked.values(), ref("pixart.unmasked"), tol));
        }
    }
}

TEST(PixArtRunner, MaskedCaptionTokensDoNotChangeTheOutput) {
    const TinyInputs in;
    SeededPixArt model(catalogue_of(tiny_entries()));
    vx::Tensor<float> changed = in.caption;
    // Tokens 4 and 5, the two that the mask removes, at 24 floats each: values 96 to 143.
    for (int64_t i = 4 * 24; i < 6 * 24; i++) {
        // Takes the range -1 .. 1 to 2 .. 8, so no value in it stays as it was.
        changed.values()[i] = 5.0f - changed.values()[i] * 3.0f;
    }
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash attention" : "matrix attention");
        model.runner->set_flash_attention_enabled(flash);
        const vx::Tensor<float> a = model.runner->compute(1, params_of(in.x, in.t, &in.caption, &in.mask));
        const vx::Tensor<float> b = model.runner->compute(1, params_of(in.x, in.t, &changed, &in.mask));
        // Refused inputs give an empty result, and two empty results would pass the comparison
        // below.
        ASSERT_FALSE(a.empty());
        // Compared exactly, without a tolerance: a removed token must contribute nothing at all,
        // not merely little.
        EXPECT_EQ(a.values(), b.values());
        // Without the mask the same change reaches the output.
        const vx::Tensor<float> c = model.runner->compute(1, params_of(in.x, in.t, &in.caption, nullptr));
        const vx::Tensor<float> d = model.runner->compute(1, params_of(in.x, in.t, &changed, nullptr));
        // This is the control: it shows that the altered tokens are strong enough to matter, so
        // the equality above is due to the mask.
        EXPECT_FALSE(near(c.values(), d.values(), 1e-3));
    }
}

TEST(PixArtRunner, PositionalTableIsCachedPerLatentSize) {
    const TinyInputs in;
    SeededPixArt model(catalogue_of(tiny_entries()));
    const vx::Tensor<float> square = input("pixart.square", {4, 4, 4, 1}, -1.0, 1.0, 1.0 / 64);
    // Indexing creates the entry when it is absent, so the reference can be taken before the first
    // computation and then watched as it fills.
    const auto& cached = model.runner->pe_cache.entries["pixart.pos"];
    const vx::Tensor<float> a = model.runner->compute(1, params_of(in.x, in.t, &in.caption, &in.mask));
    ASSERT_EQ(cached.size(), 1u);
    // The table has the network's width of 64 and one column per token, 4 x 3 = 12 for the 8 x 6
    // latent.
    EXPECT_EQ(cached.front().value.shape(), (vx::TensorShape{64, 12, 1}));
    // The address is kept rather than a copy, because a table made again with the same contents
    // would compare equal by value.
    const vx::Tensor<float>* first = &cached.front().value;
    EXPECT_EQ(model.runner->compute(1, params_of(in.x, in.t, &in.caption, &in.mask)).values(), a.values());
    EXPECT_EQ(&cached.front().value, first); // reused, not made again
    EXPECT_EQ(model.runner->compute(1, params_of(square, in.t, &in.caption, &in.mask)).shape(),
              (vx::TensorShape{4, 4, 4, 1}));
    ASSERT_EQ(cached.size(), 1u); // replaced
    // The 4 x 4 latent has 2 x 2 = 4 tokens. From here on `first` must not be used, since the
    // table it pointed to has been replaced.
    EXPECT_EQ(cached.front().value.shape(), (vx::TensorShape{64, 4, 1}));

    // A smaller base size changes the positions and so the output.
    SeededPixArt rebased(catalogue_of(tiny_entries()), "pixart_pos_embed_base_size=32");
    const vx::Tensor<float> b = rebased.runner->compute(1, params_of(in.x, in.t, &in.caption, &in.mask));
    // Settles that the shapes agree, so the mismatch expected next comes from the values and not
    // from a failed computation.
    ASSERT_EQ(b.shape(), a.shape());
    EXPECT_FALSE(near(b.values(), a.values(), 1e-4));
}

// ---- refusals ----------------------------------------------------------------------------

TEST(PixArtRunner, RefusesInputsItCannotTakeAndStaysUsable) {
    const TinyInputs in;
    // One model serves all the cases, so that a refusal which left something behind would show in
    // the later cases or in the final computation.
    SeededPixArt model(catalogue_of(tiny_entries()));
    const vx::Tensor<float> wide_caption   = input("wide", {32, 6, 1});
    const vx::Tensor<float> batch2_caption = input("b2", {24, 6, 2});
    const vx::Tensor<float> short_mask({4}, {0.0f, 0.0f, 0.0f, 0.0f});
    const vx::Tensor<float> two_steps({2}, {1.0f, 2.0f});
    struct Case {
        const char* what;
        vx::TensorShape x_shape;
        const vx::Tensor<float>* t;
        const vx::Tensor<float>* caption;
        const vx::Tensor<float>* mask;
        const char* message;
        // True when the latent's shape alone is at fault, which `latent_error` can tell without a
        // computation; false when the fault lies in the timestep, the caption or the mask.
        bool latent;
    };
    // The case of two latents also passes two timesteps, so that the batch itself is what gets
    // refused. Width 0 divides evenly by 2 and still has to be turned down.
    const Case cases[] = {
        {"odd latent width", {7, 6, 4, 1}, &in.t, &in.caption, &in.mask, "not a whole number of 2x2 patches", true},
        {"odd latent height", {8, 5, 4}, &in.t, &in.caption, &in.mask, "not a whole number of 2x2 patches", true},
        {"latent narrower than a patch", {0, 6, 4, 1}, &in.t, &in.caption, &in.mask, "not a whole number", true},
        {"latent of other channels", {8, 6, 8, 1}, &in.t, &in.caption, &in.mask, "expects one latent", true},
        {"two latents at once", {8, 6, 4, 2}, &two_steps, &in.caption, &in.mask, "expects one latent", true},
        {"latent of rank 2", {8, 6}, &in.t, &in.caption, &in.mask, "expects one latent", true},
        {"two timesteps", {8, 6, 4, 1}, &two_steps, &in.caption, &in.mask, "expects one timestep", false},
        {"no caption", {8, 6, 4, 1}, &in.t, nullptr, &in.mask, "expects a caption [24, L, 1], got none", false},
        {"caption of another width", {8, 6, 4, 1}, &in.t, &wide_caption, &in.mask, "expects a caption", false},
        {"caption of another batch", {8, 6, 4, 1}, &in.t, &batch2_caption, &in.mask, "expects a caption", false},
        {"mask shorter than the caption", {8, 6, 4, 1}, &in.t, &in.caption, &short_mask,
         "expects a caption mask of 6 tokens", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const vx::Tensor<float> x = input("x", c.x_shape);
        EXPECT_EQ(model.runner->latent_error(c.x_shape).empty(), !c.latent);
        // Starts after the direct `latent_error` call, so the count below covers only what
        // `compute` logs.
        vx_test::LogCapture log;
        EXPECT_TRUE(model.runner->compute(1, params_of(x, *c.t, c.caption, c.mask)).empty());
        EXPECT_EQ(log.count(c.message), 1u);
    }
    // A rank-3 latent is one image, and the runner is still usable.
    EXPECT_EQ(model.runner->latent_error({8, 6, 4}), "");
    // The same name, range and 192 elements as the rank-4 input, hence the same values and the
    // same reference.
    const vx::Tensor<float> x3 = input("pixart.x", {8, 6, 4}, -1.0, 1.0, 1.0 / 64);
    const vx::Tensor<float> out = model.runner->compute(1, params_of(x3, in.t, &in.caption, &in.mask));
    // The result keeps the rank of the input: no batch dimension is added to a rank-3 latent.
    ASSERT_EQ(out.shape(), (vx::TensorShape{8, 6, 4}));
    EXPECT_TRUE(near(out.values(), ref("pixart.masked"), 2e-3));
}

// The constructor itself must throw, before any computation, with a message that names the
// offending quantity.
TEST(PixArtRunner, ModelsTheNetworkCannotBeBuiltForAreRefused) {
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        const char* message;
    };
    // The numbers behind the cases: 72 / 16 is 4.5; 8 outputs over the default 2 x 2 patch leave 2
    // channels, fewer than the 4 going in; block 5000 is reported as 1025 blocks, not 5001. Q4_0
    // packs 32 elements to a block, which 48 does not fill evenly, while 48 / 16 = 3 passes the
    // head check, so the table is what fails.
    const Case cases[] = {
        {"width not a whole number of the 16 heads", {{"x_embedder.proj.weight", {2, 2, 4, 72}}}, "hidden size 72"},
        {"patch size 0", {{"x_embedder.proj.weight", {0, 0, 4, 64}}}, "patch size 0"},
        {"fewer output than input channels", {{"final_layer.linear.weight", {1152, 8}}}, "output channels"},
        {"a block number beyond any real network", {{"blocks.5000.attn.proj.bias", {1152}}}, "1025 blocks"},
        {"a modulation table whose type does not fit its rows",
         {{"x_embedder.proj.weight", {2, 2, 4, 48}}, {"blocks.0.scale_shift_table", {48, 6}, GGML_TYPE_Q4_0}},
         "scale_shift_table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            PixArtRunner runner(vx_test::helper_backend(), catalogue_of(c.entries), kPrefix, nullptr, nullptr);
            // Reached only when the constructor did not throw; the failure is recorded and the
            // remaining cases still run.
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

} // namespace
