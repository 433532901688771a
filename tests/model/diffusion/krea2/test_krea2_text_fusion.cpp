// The Krea2 text path: the text-fusion transformer and the text MLP against
// the torch re-implementation of tests/fixtures/krea2_blocks/generate.py, the
// independence of the tokens before the refiner blocks, and the failure of
// an evaluation given a text of another width.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/execution/ggml_runner.h"
#include "model/diffusion/krea2/krea2_blocks_fixture.h"
#include "model/diffusion/krea2/krea2_text_fusion.h"
#include "support/capture.h"
#include "support/test_residency_manager.h"

namespace {

using krea2_test::input;
using krea2_test::ref;
using krea2_test::seed;
using vx_test::BlockParams;
using vx_test::HelperGraph;
using vx_test::near;

// text_dim 32 in 4 heads of 8, 3 layers per token, features 48.
constexpr int64_t TD = 32, TK = 3, FEAT = 48, T = 5, N = 2;

// The fusion takes TD * TK = 96 values per token, the 3 layers of 32 side by side. Key and value
// heads equal the query heads here, so no grouping of heads takes part. Fields not set keep their
// defaults.
Krea2::Krea2Config text_fusion_config() {
    Krea2::Krea2Config c;
    c.text_dim      = TD;
    c.text_layers   = TK;
    c.text_heads    = 4;
    c.text_kv_heads = 4;
    c.features      = FEAT;
    return c;
}

// "txtfusion" and "txtmlp" of a network of `c`.
std::shared_ptr<GGMLBlock> text_path(const Krea2::Krea2Config& c) {
    // The two blocks are children of a bare root so that the names they are registered under
    // become the start of their parameter names, as in "txtfusion.projector.weight".
    auto root                 = std::make_shared<GGMLBlock>();
    root->blocks["txtfusion"] = std::make_shared<Krea2::KreaTextFusionTransformer>(c);
    root->blocks["txtmlp"]    = std::make_shared<Krea2::KreaTextMLP>(c);
    return root;
}

// The cast is not checked at run time, so the named block must derive from UnaryBlock. An unknown
// name throws from at().
ggml_tensor* unary(GGMLBlock& root, const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x) {
    return std::static_pointer_cast<UnaryBlock>(root.blocks.at(name))->forward(ctx, x);
}

// The fusion is compared alone and then followed by the MLP, so if only the second comparison
// fails the fault lies in the MLP.
TEST(KreaTextFusion, FusionAndTextMLPMatchTorch) {
    auto        root = text_path(text_fusion_config());
    BlockParams p;
    p.init(*root);
    seed(p);
    // The projector mixes along the layer axis, so its input width is the 3 layers of a token and
    // not the channel width.
    EXPECT_EQ(p.at("txtfusion.projector.weight")->ne[0], TK);
    const std::vector<float> text = input("krea2.text", TD * TK * T * N);

    HelperGraph  g(vx_test::helper_backend());
    ggml_tensor* fused = unary(*root, "txtfusion", &g.rc, g.f32(text, TD * TK, T, N));
    // The stacked layers collapse into one: 96 values per token go in and 32 come out, with tokens
    // and items unchanged.
    EXPECT_EQ(vx_test::extents(fused), (std::vector<int64_t>{TD, T, N, 1}));
    EXPECT_TRUE(near(g.run(fused), ref("fusion.y"), 1e-4));

    // The second pass has its own graph and runs the fusion again from the text, sharing only the
    // weights in root with the first.
    HelperGraph  g2(vx_test::helper_backend());
    ggml_tensor* y = unary(*root, "txtmlp", &g2.rc, unary(*root, "txtfusion", &g2.rc, g2.f32(text, TD * TK, T, N)));
    EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{FEAT, T, N, 1}));
    EXPECT_TRUE(near(g2.run(y), ref("text.y"), 1e-4));
}

// With the refiner blocks' output projections at zero the refiners pass
// their input on, so the output shows the tokens as the layer-wise stage and
// the projector leave them.
TEST(KreaTextFusion, TokensStayIndependentBeforeTheRefinerBlocks) {
    auto        root = text_path(text_fusion_config());
    BlockParams p;
    p.init(*root);
    seed(p);
    // This comes after seed, which would otherwise write over the zeros. Only the last projection
    // of the attention and of the feed-forward is cleared, which is enough to silence what each
    // branch adds to its input.
    for (const auto& [name, t] : p.tensors) {
        if (name.find("refiner_blocks.") != std::string::npos &&
            (name.find("attn.wo.weight") != std::string::npos || name.find("mlp.down.weight") != std::string::npos)) {
            p.set(name, std::vector<float>(ggml_nelements(t), 0.0f));
        }
    }
    // Every call builds its own graph over the same weights, so calls may differ in token and item
    // counts. The result holds TD values per token, token after token and then item after item.
    auto fuse = [&](const std::vector<float>& text, int64_t tokens, int64_t items) {
        HelperGraph g(vx_test::helper_backend());
        return g.run(unary(*root, "txtfusion", &g.rc, g.f32(text, TD * TK, tokens, items)));
    };
    const std::vector<float> text = input("krea2.text", TD * TK * T * N);
    const std::vector<float> base = fuse(text, T, N);

    // Token 2 of item 1 changes: only its own row of the output follows.
    std::vector<float> changed = text;
    // Token 2 of item 1 is row 1 * 5 + 2 = 7 of the flattened text, so the values from 672 up to
    // 767 change sign.
    const int64_t      row     = 1 * T + 2;
    for (int64_t i = 0; i < TD * TK; ++i) {
        changed[row * TD * TK + i] = -changed[row * TD * TK + i];
    }
    const std::vector<float> out = fuse(changed, T, N);
    for (int64_t r = 0; r < T * N; ++r) {
        double diff = 0.0;
        for (int64_t i = 0; i < TD; ++i) {
            // The largest difference within a row is kept, so one changed channel is enough to
            // mark the row as affected.
            diff = std::max(diff, std::fabs(double(out[r * TD + i]) - base[r * TD + i]));
        }
        if (r == row) {
            // This lower bound matters as much as the upper one below: an output that ignored the
            // text would satisfy the latter for all rows.
            EXPECT_GT(diff, 1e-2) << "row " << r;
        } else {
            EXPECT_LT(diff, 1e-6) << "row " << r;
        }
    }

    // A prompt of one token runs and gives that token's row.
    const std::vector<float> one(text.begin() + row * TD * TK, text.begin() + (row + 1) * TD * TK);
    // Row 7 fed alone must match values 224 to 255 of the full run, so its result depends neither
    // on the other tokens nor on the position in the batch.
    EXPECT_TRUE(near(fuse(one, 1, 1), std::vector<float>(base.begin() + row * TD, base.begin() + (row + 1) * TD),
                     1e-5));
}

// The text path inside a graph runner, as the network evaluates it.
class TextRunner : public GGMLRunner {
public:
    // The order is fixed: init creates the tensors in params_ctx, get_param_tensors lists them by
    // name, and the allocation gives them memory. Only then can values be written and the tensors
    // registered with the manager.
    TextRunner(std::shared_ptr<vx_test::TestResidencyManager> manager, const Krea2::Krea2Config& c)
        : GGMLRunner(vx_test::helper_backend(), manager), net(std::make_shared<Krea2::KreaTextFusionTransformer>(c)) {
        net->init(params_ctx, TensorStorageMap{}, "txtfusion");
        net->get_param_tensors(tensors, "txtfusion");
        buffer_            = ggml_backend_alloc_ctx_tensors(params_ctx, vx_test::helper_backend());
        manager->segmented = false;
        for (const auto& [name, t] : tensors) {
            vx_test::set_values(t, vx_test::fan_in_values(name, t->ne, ggml_n_dims(t)));
            manager->register_param(t, vx_test::helper_backend(), true);
        }
    }
    // buffer_ was allocated by this class, so it is released here. It goes last, after the runner
    // has ended and the context whose tensors point into it is freed.
    ~TextRunner() override {
        runner_end();
        free_params_ctx();
        ggml_backend_buffer_free(buffer_);
    }
    std::string get_desc() override { return "krea2_text"; }

    // The callback builds the graph anew on each call and reads text by reference. A text the
    // network refuses while the graph is built gives an empty optional.
    std::optional<vx::Tensor<float>> run(const vx::Tensor<float>& text) {
        return compute(
            [&] {
                ggml_cgraph*      gf  = new_graph_custom(4096);
                GGMLRunnerContext ctx = get_context(gf);
                ggml_build_forward_expand(gf, net->forward(&ctx, make_optional_input(text)));
                return gf;
            },
            1);
    }

    std::shared_ptr<Krea2::KreaTextFusionTransformer> net;
    // The tensors belong to params_ctx, so these pointers are valid only until the destructor
    // frees it.
    std::map<std::string, ggml_tensor*>               tensors;

private:
    ggml_backend_buffer_t buffer_ = nullptr;
};

TEST(KreaTextFusion, TextOfAnotherWidthFailsTheEvaluationWithAnEmptyResult) {
    auto       manager = std::make_shared<vx_test::TestResidencyManager>();
    TextRunner runner(manager, text_fusion_config());
    // The widths are 95, 64, 128 and 96. Since 64 and 128 are whole numbers of layers, testing for
    // a multiple of 32 would not be enough. The accepted width comes last, which shows that the
    // same runner still works after three failures.
    for (int64_t width : {TD * TK - 1, TD * (TK - 1), TD * (TK + 1), TD * TK}) {
        SCOPED_TRACE(width);
        vx_test::LogCapture log;
        std::optional<vx::Tensor<float>> out =
            runner.run(vx::Tensor<float>({width, T, 1}, input("krea2.text", width * T)));
        if (width == TD * TK) {
            ASSERT_TRUE(out.has_value());
            EXPECT_EQ(out->shape(), (vx::TensorShape{TD, T})); // the trailing 1 is dropped
            EXPECT_EQ(log.count("Krea2 text fusion"), 0u);
            continue;
        }
        EXPECT_FALSE(out.has_value());
        EXPECT_EQ(log.count("Krea2 text fusion: the text is [" + std::to_string(width) + ", 5, 1, 1], expected 96"),
                  1u);
    }
}

// Constructing the blocks with these counts succeeds. The refusal comes from init, when the weight
// shapes are laid out.
TEST(KreaTextFusion, TextHeadCountsThatDoNotDivideAreRefusedWhenBuilt) {
    Krea2::Krea2Config c = text_fusion_config();
    c.text_heads         = 5; // 32 channels do not split into 5 heads
    c.text_kv_heads      = 5;
    auto          root = text_path(c);
    // The last field asks for no data allocation, so the context only needs room for the tensor
    // descriptions, here 256 of them.
    ggml_context* ctx  = ggml_init({ggml_tensor_overhead() * 256, nullptr, true});
    try {
        root->init(ctx, TensorStorageMap{}, "model.diffusion_model");
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        // rfind with position 0 tests for a leading match, so the message must open with the full
        // name of the tensor, prefix included.
        EXPECT_EQ(what.rfind("model.diffusion_model.txtfusion.", 0), 0u) << what;
        EXPECT_NE(what.find(".attn.wq.weight: "), std::string::npos) << what;
    }
    ggml_free(ctx);
}

} // namespace
