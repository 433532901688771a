// The Lens runner: size detection from the catalogue, the refused checkpoint
// shapes, the position ids of the rotary table, one evaluation against the
// torch re-implementation of tests/fixtures/lens/generate.py (its table made
// by the runner), the refused inputs, and the registry record with its builder.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "families/model_families.h"
#include "model/diffusion/lens/lens_fixture.h"
#include "registry/model_registry.h"
#include "support/builder_context.h"
#include "support/capture.h"
#include "tokenizers/tokenizer_config.h"

namespace {

using lens_test::catalogue;
using lens_test::input;
using lens_test::kPrefix;
using lens_test::reference;
using lens_test::SeededLens;
using lens_test::small_config;

TensorStorage entry(const std::string& name, std::vector<int64_t> ne) {
    ne.resize(4, 1);
    return TensorStorage(name, GGML_TYPE_F32, ne.data(), 4, 0);
}

// Rank 2 with the ggml order of extents: for a linear weight the input width comes first, so
// (2879, 1536) takes 2879 values and gives 1536.
TensorStorage entry2(const std::string& name, int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = {ne0, ne1};
    return TensorStorage(name, GGML_TYPE_F32, ne, 2, 0);
}

// Rank 1, as the weights of norms are stored. For a query norm the single extent is the head
// width.
TensorStorage entry1(const std::string& name, int64_t ne0) {
    const int64_t ne[1] = {ne0};
    return TensorStorage(name, GGML_TYPE_F32, ne, 1, 0);
}

// Keeps the addresses only, so the tensors must outlive the parameters. A null pointer stands for
// an input that is not given, which the refusal test relies on.
DiffusionParams params_of(const vx::Tensor<float>* x, const vx::Tensor<float>* t, const vx::Tensor<float>* context) {
    DiffusionParams p;
    p.x         = x;
    p.timesteps = t;
    p.context   = context;
    return p;
}

// Each part fills a fresh catalogue with just the tensors that decide the fields it checks. The
// remaining fields stay at their defaults.
TEST(LensConfig, DetectsTheSizesFromTheCatalogue) {
    const std::string p = kPrefix + ".";
    {
        SCOPED_TRACE("no Lens tensors: the defaults");
        TensorStorageMap m;
        // This name looks like block 5 but lacks the prefix. If it were counted, the result would
        // be 6 layers and not the default 48.
        m["other.transformer_blocks.5.w"] = entry1("other.transformer_blocks.5.w", 4);
        const Lens::LensConfig c          = Lens::LensConfig::detect_from_weights(m, kPrefix);
        EXPECT_EQ(c.num_layers, 48);
        EXPECT_EQ(c.num_attention_heads, 24);
        EXPECT_EQ(c.attention_head_dim, 64);
        EXPECT_EQ(c.hidden_size(), 1536);
        EXPECT_EQ(c.selected_layer_count, 4);
        EXPECT_EQ(c.in_channels, 128);
        EXPECT_EQ(c.out_channels, 32);
    }
    {
        SCOPED_TRACE("blocks listed out of order");
        TensorStorageMap m;
        // The count is the highest index plus one, 30, and neither the number of blocks listed nor
        // the last index met plus one.
        for (int i : {7, 29, 0, 12}) {
            const std::string name = p + "transformer_blocks." + std::to_string(i) + ".img_norm1.weight";
            m[name]                = entry1(name, 8);
        }
        EXPECT_EQ(Lens::LensConfig::detect_from_weights(m, kPrefix).num_layers, 30);
    }
    // One text layer is 2880 wide. 8640 is exactly three of them, and 11519 is one short of four,
    // so the division rounds down to 3. The default is 4, hence a result of 3 has to come from the
    // stored width.
    for (int64_t width : {8640, 11519}) {
        SCOPED_TRACE(width);
        TensorStorageMap m;
        m[p + "txt_in.weight"] = entry2(p + "txt_in.weight", width, 1536);
        EXPECT_EQ(Lens::LensConfig::detect_from_weights(m, kPrefix).selected_layer_count, 3);
    }
    // Head width and hidden width give the head count whichever comes first.
    for (bool head_first : {true, false}) {
        SCOPED_TRACE(head_first);
        TensorStorageMap m;
        // The stored head width of 128 splits the hidden width 3072 into 24 heads. Dividing by the
        // default width of 64 would give 48.
        const std::string norm = p + "transformer_blocks.0.attn.norm_q.weight";
        const std::string in   = p + "img_in.weight";
        if (head_first) {
            m[norm] = entry1(norm, 128);
            m[in]   = entry2(in, 64, 3072);
        } else {
            m[in]   = entry2(in, 64, 3072);
            m[norm] = entry1(norm, 128);
        }
        // The output projection gives 64 values per token, and a quarter of that, 16, is the
        // channel count, the same ratio as 128 to 32 in the defaults.
        m[p + "proj_out.weight"] = entry2(p + "proj_out.weight", 3072, 64);
        const Lens::LensConfig c = Lens::LensConfig::detect_from_weights(m, kPrefix);
        EXPECT_EQ(c.num_attention_heads, 24);
        EXPECT_EQ(c.attention_head_dim, 128);
        EXPECT_EQ(c.in_channels, 64);
        EXPECT_EQ(c.out_channels, 16);
    }
}

// The refusal comes from the constructor as an exception, before there is a runner to call.
TEST(LensRunner, RefusesCheckpointsItCannotBuild) {
    struct Case {
        const char* what;
        std::string name;
        TensorStorage storage;
        const char* message;
    };
    const std::string p = kPrefix + ".";
    // The limits are met from just outside or from afar: 2879 is one below a text layer, index
    // 5000 stands for 5001 layers, and a 32-wide head is half of what the 64-wide table covers.
    // That last case stores no hidden width, so its message names the default 24 heads.
    const Case cases[]  = {
        {"txt_in narrower than one text layer", p + "txt_in.weight", entry2(p + "txt_in.weight", 2879, 1536),
         "Lens: unsupported model: txt_in input width below one text layer (2880)"},
        {"a block index beyond the bound", p + "transformer_blocks.5000.img_norm1.weight",
         entry1(p + "transformer_blocks.5000.img_norm1.weight", 1536), "Lens: unsupported model: 5001 layers"},
        {"heads narrower than the rotary table", p + "transformer_blocks.0.attn.norm_q.weight",
         entry1(p + "transformer_blocks.0.attn.norm_q.weight", 32),
         "Lens: unsupported model: 24 heads of 32 with a rotary table of 64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TensorStorageMap m;
        m[c.name] = c.storage;
        try {
            Lens::LensRunner runner(vx_test::helper_backend(), m, kPrefix,
                                    std::make_shared<vx_test::TestResidencyManager>());
            // This failure does not end the test, so the remaining cases still run.
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// An id has three parts. Latent tokens have 0 first and then a row and column counted from the
// centre, while a text token repeats one value in all three.
TEST(LensRunner, PositionIds) {
    {
        SCOPED_TRACE("W = 5, H = 3, one text token");
        const Rope::Embedding e = Lens::lens_rope_ids(5, 3, 1, 1, 3);
        ASSERT_EQ(e.ids.size(), 16u);
        for (int r = 0; r < 3; r++) {
            for (int c = 0; c < 5; c++) {
                // Halves are rounded down, so 3 rows run from -1 to 1 and 5 columns from -2 to 2.
                // Latent tokens come first, row by row.
                EXPECT_EQ(e.ids[r * 5 + c], (std::vector<float>{0.0f, float(r - 1), float(c - 2)})) << r << " " << c;
            }
        }
        // The text token follows the 15 latent ones and starts at 2, half of the side 5 rounded
        // down.
        EXPECT_EQ(e.ids[15], (std::vector<float>{2.0f, 2.0f, 2.0f}));
        // Only the latent forms a region, so the text token at index 15 lies outside of it.
        ASSERT_EQ(e.positions.regions.size(), 1u);
        EXPECT_EQ(e.positions.regions[0].begin, 0u);
        EXPECT_EQ(e.positions.regions[0].count, 15u);
        EXPECT_EQ(e.positions.regions[0].height, 3.0f);
        EXPECT_EQ(e.positions.regions[0].width, 5.0f);
    }
    {
        SCOPED_TRACE("64 x 64, five text tokens");
        const Rope::Embedding e = Lens::lens_rope_ids(64, 64, 1, 5, 3);
        ASSERT_EQ(e.ids.size(), 64u * 64 + 5);
        EXPECT_EQ(e.ids[0], (std::vector<float>{0.0f, -32.0f, -32.0f}));
        // An even side is not symmetric about 0: 64 positions run from -32 to 31.
        EXPECT_EQ(e.ids[64 * 64 - 1], (std::vector<float>{0.0f, 31.0f, 31.0f}));
        // The five text positions are spread evenly from 32 to 32 + 5 = 37, which makes the step 5
        // / 4 = 1.25 and not 1. A single token just takes the start.
        const float want[] = {32.0f, 33.25f, 34.5f, 35.75f, 37.0f};
        for (int k = 0; k < 5; k++) {
            EXPECT_EQ(e.ids[64 * 64 + k], std::vector<float>(3, want[k])) << k;
        }
    }
}

// The runner computes its own rotary table here, so this covers detection, table and network
// together, and then the reuse of the table.
TEST(LensRunner, EvaluationMatchesTorch) {
    SeededLens model(small_config());
    const vx::Tensor<float> x       = input("lens.x", {5, 3, 8, 1});
    const vx::Tensor<float> t({1}, {0.7f});
    const vx::Tensor<float> context = input("lens.context", {64, 4, 1});
    EXPECT_EQ(model.runner->get_desc(), "lens");
    EXPECT_EQ(model.runner->get_patch_size(), 1);

    const vx::Tensor<float> y = model.runner->compute(2, params_of(&x, &t, &context));
    ASSERT_EQ(y.shape(), x.shape());
    EXPECT_TRUE(vx_test::near(y.values(), reference("y"), 1e-4));
    // A reference to the live cache entry, so the checks after the later evaluations see what
    // those did to it.
    const auto& cached = model.runner->pe_cache.entries["lens.pe"];
    ASSERT_EQ(cached.size(), 1u);
    EXPECT_TRUE(vx_test::near(cached.front().value.values(), reference("pe"), 1e-6));
    // The address is kept to tell a reused table from a new one with equal content. It is only
    // compared and not read through again.
    const vx::Tensor<float>* first = &cached.front().value;
    // The values must be exactly equal, with no tolerance, since the same inputs and weights run a
    // second time.
    EXPECT_EQ(model.runner->compute(2, params_of(&x, &t, &context)).values(), y.values());
    EXPECT_EQ(&cached.front().value, first); // reused

    model.runner->circular_x = true;
    // Only the shape is compared, because the reference values belong to the run without the
    // circular flag.
    EXPECT_EQ(model.runner->compute(2, params_of(&x, &t, &context)).shape(), x.shape());
    EXPECT_NE(&cached.front().value, first); // a new table for the circular flag
}

// Missing inputs are refused in the same way as badly shaped ones: an empty tensor is returned and
// the reason is logged once.
TEST(LensRunner, RefusedInputsGiveAnEmptyResult) {
    SeededLens model(small_config());
    const vx::Tensor<float> x       = input("lens.x", {5, 3, 8, 1});
    const vx::Tensor<float> t({1}, {0.7f});
    const vx::Tensor<float> context = input("lens.context", {64, 4, 1});
    // An empty tensor is a different case from a null pointer, but both must end in the same
    // message.
    const vx::Tensor<float> empty;
    // The small network stacks two text layers of 32, so it wants 64 values per token. This
    // context has the width of one layer.
    const vx::Tensor<float> narrow  = input("lens.context", {32, 4, 1});
    const vx::Tensor<float> two     = input("lens.x", {5, 3, 8, 2});
    const vx::Tensor<float> chans   = input("lens.x", {5, 3, 4, 1});
    struct Case {
        const char* what;
        DiffusionParams params;
        const char* message;
    };
    const Case cases[] = {
        {"no context", params_of(&x, &t, nullptr), "!context_tensor.empty()"},
        {"an empty context", params_of(&x, &t, &empty), "!context_tensor.empty()"},
        {"a context of one text layer", params_of(&x, &t, &narrow), "expects a context [64, T, 1]"},
        {"two latents", params_of(&two, &t, &context), "x->ne[3] == 1"},
        {"other latent channels", params_of(&chans, &t, &context), "expects a latent [W, H, 8, 1]"},
        {"no latent", params_of(nullptr, &t, &context), "diffusion_params.x != nullptr"},
        {"no timestep", params_of(&x, nullptr, &context), "diffusion_params.timesteps != nullptr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so the count of 1 below cannot include a message from an
        // earlier one.
        vx_test::LogCapture log;
        EXPECT_TRUE(model.runner->compute(2, c.params).empty());
        EXPECT_EQ(log.count(c.message), 1u);
    }
    EXPECT_TRUE(model.runner->pe_cache.entries["lens.pe"].empty()); // no graph was built
}

TEST(LensFamily, RecordAndBuilder) {
    const ModelDefinition* record = find_model_definition(VERSION_LENS);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "Lens");
    EXPECT_TRUE(record->traits.is_dit);
    EXPECT_EQ(record->default_prediction, VX_PRED_FLUX_FLOW);
    EXPECT_EQ(record->default_flow_shift, 1.83f);
    EXPECT_EQ(record->latent_channels, 128);
    EXPECT_EQ(record->diffusion_model_down_factor, 1);
    EXPECT_EQ(record->build, &build_lens);

    // Without the tokenizer description the builder makes nothing and says why.
    vx_test::BuilderContext b(VERSION_LENS);
    // The tensors of a complete small network are supplied, which leaves the tokenizer as the one
    // thing lacking.
    for (const auto& [name, storage] : catalogue(small_config())) {
        b.tensors[name] = storage;
    }
    vx::model_builders::CoreRunners runners;
    try {
        // A default-made TokenizerConfig names no tokenizer file, which is what the builder has to
        // refuse.
        build_lens(b.context, TokenizerConfig(), runners);
        ADD_FAILURE() << "built";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Lens requires an external GPT-OSS tokenizer.json; pass --tokenizer FILE or set the tokenizer "
                     "context option");
    }
    // The output structure was passed by reference, so this shows that the builder threw before it
    // stored a diffusion model there.
    EXPECT_EQ(runners.diffusion_model, nullptr);
}

} // namespace
