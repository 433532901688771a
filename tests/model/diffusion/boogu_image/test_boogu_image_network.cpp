// The Boogu Image network through its runner at width 240 (one layer of each
// kind) against the torch re-implementation of tests/fixtures/boogu/generate.py:
// with two references of odd and even sizes, six references (the last two
// sharing an index row) and none; the runner makes the rotary table.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "model/diffusion/boogu_image/boogu_image_fixture.h"
#include "support/compute_threads.h"

namespace {

using boogu_test::input;
using boogu_test::reference;
using boogu_test::SeededBoogu;
using boogu_test::small_config;

struct Inputs {
    vx::Tensor<float> x       = input("boogu.x", {5, 4, 16, 1});
    vx::Tensor<float> t       = vx::Tensor<float>({1}, {0.3f});
    vx::Tensor<float> context = input("boogu.context", {32, 3, 1});
    std::vector<vx::Tensor<float>> two = {input("boogu.ref0", {4, 4, 16, 1}), input("boogu.ref1", {3, 2, 16, 1})};
    std::vector<vx::Tensor<float>> six;
    Inputs() {
        for (int i = 0; i < 6; i++) {
            six.push_back(input("boogu.small_ref" + std::to_string(i), {2, 2, 16, 1}));
        }
    }
};

DiffusionParams params_of(const Inputs& in, const std::vector<vx::Tensor<float>>* refs, bool pass_to_dit) {
    DiffusionParams p;
    p.x                             = &in.x;
    p.timesteps                     = &in.t;
    p.context                       = &in.context;
    p.ref_latents                   = refs;
    p.ref_image_params.pass_to_dit = pass_to_dit;
    return p;
}

// The prediction is the negation of the layers at 1 - t; the odd latent width
// and the 3 x 2 reference are padded to whole patches and the output cropped back.
TEST(BooguImageNetwork, MatchesTorchWithAndWithoutReferences) {
    SeededBoogu model(small_config());
    const Inputs in;
    const int threads = vx_test::kComputeThreads;
    struct Case {
        const char* what;
        const std::vector<vx::Tensor<float>>* refs;
        const char* ref;
        int64_t tokens;
    };
    const std::vector<vx::Tensor<float>> none;
    const Case cases[] = {
        {"two references", &in.two, "y", 3 + 4 + 2 + 6},
        {"six references: index rows 0, 1, 2, 3, 4, 4", &in.six, "y6", 3 + 6 + 6},
        {"no reference", &none, "y0", 3 + 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const vx::Tensor<float> y = model.runner->compute(threads, params_of(in, c.refs, true));
        ASSERT_EQ(y.shape(), (vx::TensorShape{5, 4, 16, 1}));
        EXPECT_TRUE(vx_test::near(y.values(), reference(c.ref), 1e-4));
        const auto& cached = model.runner->pe_cache.entries["boogu.pe"];
        ASSERT_EQ(cached.size(), 1u);
        EXPECT_EQ(cached.front().value.shape(), (vx::TensorShape{2, 2, 60, c.tokens}));
    }
}

TEST(BooguImageNetwork, RotaryTableMatchesTorch) {
    SeededBoogu model(small_config());
    const vx::Tensor<float> table = model.runner->rope_table({5, 4, 16, 1}, 3, {{4, 4, 16, 1}, {3, 2, 16, 1}});
    ASSERT_EQ(table.shape(), (vx::TensorShape{2, 2, 60, 15}));
    EXPECT_TRUE(vx_test::near(table.values(), reference("pe"), 1e-5));
}

// References reach the network only when the request passes them to it; the
// result without them is the result of an empty reference list.
TEST(BooguImageNetwork, ReferencesNotPassedToTheNetworkAddNoTokens) {
    SeededBoogu model(small_config());
    const Inputs in;
    const std::vector<vx::Tensor<float>> none;
    const vx::Tensor<float> without = model.runner->compute(vx_test::kComputeThreads, params_of(in, &none, true));
    const vx::Tensor<float> held    = model.runner->compute(vx_test::kComputeThreads, params_of(in, &in.two, false));
    const vx::Tensor<float> absent  = model.runner->compute(vx_test::kComputeThreads, params_of(in, nullptr, true));
    ASSERT_FALSE(without.empty());
    EXPECT_EQ(held.values(), without.values());
    EXPECT_EQ(absent.values(), without.values());
    EXPECT_EQ(model.runner->pe_cache.entries["boogu.pe"].front().value.shape(), (vx::TensorShape{2, 2, 60, 9}));
}

// Cut points after every refiner (the reference refiner only with
// references), two after every double-stream layer and one after every
// single-stream layer.
TEST(BooguImageNetwork, GraphCutsAfterEveryBlock) {
    BooguImage::BooguImageConfig c       = small_config();
    c.num_refiner_layers       = 2;
    c.num_double_stream_layers = 2;
    c.num_layers               = 2;
    BooguImage::BooguImageModel model(c);
    vx_test::BlockParams p;
    p.init(model, boogu_test::kPrefix);
    using vx::ggml_graph_cut::make_graph_cut_name;
    for (const bool with_refs : {false, true}) {
        SCOPED_TRACE(with_refs ? "two references" : "no reference");
        vx_test::HelperGraph g(vx_test::helper_backend(), 16384);
        ggml_tensor* x   = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 4, 2, 16, 1);
        ggml_tensor* t   = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, 1);
        ggml_tensor* txt = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, 32, 3, 1);
        std::vector<ggml_tensor*> refs;
        if (with_refs) {
            refs = {ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 2, 2, 16, 1),
                    ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 3, 2, 16, 1)};
        }
        ggml_tensor* pe = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 2, 2, 60, 3 + 2 + (with_refs ? 3 : 0));
        ggml_cgraph* gf = ggml_new_graph_custom(g.ctx(), 16384, false);
        ggml_tensor* y  = model.forward(&g.rc, x, t, txt, pe, refs);
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{4, 2, 16, 1}));
        ggml_build_forward_expand(gf, y);
        std::vector<std::string> cuts;
        for (int i = 0; i < ggml_graph_n_nodes(gf); i++) {
            if (vx::ggml_graph_cut::is_graph_cut_tensor(ggml_graph_node(gf, i))) {
                cuts.push_back(ggml_graph_node(gf, i)->name);
            }
        }
        std::vector<std::string> want;
        for (int i = 0; i < 2; i++) {
            const std::string n = std::to_string(i);
            want.push_back(make_graph_cut_name("boogu.context_refiner." + n, "txt"));
            want.push_back(make_graph_cut_name("boogu.noise_refiner." + n, "img"));
            if (with_refs) {
                want.push_back(make_graph_cut_name("boogu.ref_image_refiner." + n, "ref_img"));
            }
            want.push_back(make_graph_cut_name("boogu.double_stream_layers." + n, "img"));
            want.push_back(make_graph_cut_name("boogu.double_stream_layers." + n, "txt"));
            want.push_back(make_graph_cut_name("boogu.single_stream_layers." + n, "hidden_states"));
        }
        std::sort(cuts.begin(), cuts.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(cuts, want);
    }
}

} // namespace
