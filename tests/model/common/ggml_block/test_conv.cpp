// The convolution layers: parameters registered per layer and catalogue,
// 1-D kernels the layer cannot compute refused, products against torch on
// every path (direct and unfold agreeing), the padding modes of the build
// context, and the weight-adapter hooks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "model/common/ggml_block/block_fixture.h"
#include "model/common/ggml_block/recording_adapter.h"

namespace {

using vx_test::BlockParams;
using vx_test::block_ref;
using vx_test::extents;
using vx_test::HelperGraph;
using vx_test::near;
using vx_test::RecordingAdapter;

using op_type_t = WeightAdapter::ForwardParams::op_type_t;

// The fixture's inputs and kernels lie on grids that F16 and BF16 hold
// exactly, so every path differs from torch by F32 rounding only.
constexpr double TOL = 1e-4;

// A snapshot of one registered parameter, holding copied values instead of the tensor pointer so
// that expected entries can be written as plain literals in the case tables.
struct Registered {
    std::string          name;
    ggml_type            type;
    std::vector<int64_t> shape;
};

// Lists the parameters in the iteration order of p.tensors. The comparison against the expected
// lists is ordered too, which is why the tables below name c.bias before c.weight.
std::vector<Registered> registered(const BlockParams& p) {
    std::vector<Registered> out;
    for (const auto& [name, t] : p.tensors) {
        // ggml_n_dims drops trailing extents of 1 but keeps leading ones: a bias with ne {6, 1, 1,
        // 1} becomes {6}, while a 1x1 kernel stays {1, 1, 32, 2}. Expected shapes must be written
        // in this trimmed form.
        std::vector<int64_t> shape(t->ne, t->ne + ggml_n_dims(t));
        out.push_back({name, t->type, shape});
    }
    return out;
}

// Used by the gmock element matcher; name, type and trimmed shape must all agree.
bool operator==(const Registered& a, const Registered& b) {
    return a.name == b.name && a.type == b.type && a.shape == b.shape;
}

// Lets a failed match print the parameter readably, for example "c.bias f32 [6 ]", instead of as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const Registered& r) {
    os << r.name << " " << ggml_type_name(r.type) << " [";
    for (int64_t e : r.shape) {
        os << e << " ";
    }
    return os << "]";
}

// ---- parameters ----------------------------------------------------------------------------

TEST(ConvInit, ParametersPerLayerAndCatalogue) {
    // A case holds factories, not objects: the layer and its catalogue entries are built afresh
    // inside the loop, so no case sees parameters registered by another.
    struct Case {
        const char*                               what;
        std::function<std::shared_ptr<UnaryBlock>()> make;
        std::function<void(BlockParams&)>        entries;
        std::vector<Registered>                  want;
        std::string                              desc;
    };
    const auto none = [](BlockParams&) {};
    // Shapes follow ggml order, innermost extent first. A (height 3, width 1) kernel from 4 to 6
    // channels is therefore {1, 3, 4, 6}; the 3-D kernel folds 3 inputs times 5 outputs into one
    // extent of 15; and 8 inputs in 4 groups leave 8 / 4 = 2 channels in the grouped 1-D kernel.
    const Case cases[] = {
        {"Conv2d (3, 1): width first, F16 whatever the file stores",
         [] { return std::make_shared<Conv2d>(4, 6, std::pair{3, 1}); },
         [](BlockParams& p) { p.add("c.weight", GGML_TYPE_F32, {1, 3, 4, 6}); },
         {{"c.bias", GGML_TYPE_F32, {6}}, {"c.weight", GGML_TYPE_F16, {1, 3, 4, 6}}}, "Conv2d"},
        {"Conv2d from a q8_0 file, no bias: a stored bias is not matched",
         [] { return std::make_shared<Conv2d>(32, 2, std::pair{1, 1}, std::pair{1, 1}, std::pair{0, 0}, std::pair{1, 1}, false); },
         [](BlockParams& p) {
             // The stored entry has two dimensions while the layer registers four. Its rows of 32
             // fill one q8_0 block, yet the registered kernel is F16 with a width of 1.
             p.add("c.weight", GGML_TYPE_Q8_0, {32, 2});
             p.add("c.bias", GGML_TYPE_F32, {2});
         },
         {{"c.weight", GGML_TYPE_F16, {1, 1, 32, 2}}}, "Conv2d"},
        {"Conv3d (2, 3, 1): channels times outputs outermost",
         [] { return std::make_shared<Conv3d>(3, 5, std::tuple{2, 3, 1}); },
         [](BlockParams& p) { p.add("c.weight", GGML_TYPE_BF16, {1, 3, 2, 15}); },
         {{"c.bias", GGML_TYPE_F32, {5}}, {"c.weight", GGML_TYPE_F16, {1, 3, 2, 15}}}, "GGMLBlock"},
        {"Conv1d absent from the catalogue", [] { return std::make_shared<Conv1d>(8, 12, 3); }, none,
         {{"c.bias", GGML_TYPE_F32, {12}}, {"c.weight", GGML_TYPE_F16, {3, 8, 12}}}, "Conv1d"},
        {"Conv1d in 4 groups keeps a bf16 kernel",
         [] { return std::make_shared<Conv1d>(8, 12, 3, 1, 0, 1, 4, false); },
         [](BlockParams& p) { p.add("c.weight", GGML_TYPE_BF16, {3, 2, 12}); },
         {{"c.weight", GGML_TYPE_BF16, {3, 2, 12}}}, "Conv1d"},
        {"Conv1d takes the conversion target",
         [] { return std::make_shared<Conv1d>(2, 2, 5); },
         [](BlockParams& p) { p.add("c.weight", GGML_TYPE_F16, {5, 2, 2}).target_type = GGML_TYPE_F32; },
         {{"c.bias", GGML_TYPE_F32, {2}}, {"c.weight", GGML_TYPE_F32, {5, 2, 2}}}, "Conv1d"},
        {"Conv1d on the F32 path keeps a q8_0 kernel that fits its blocks",
         [] { return std::make_shared<Conv1d>(2, 2, 32, 1, 0, 1, 1, false, true); },
         [](BlockParams& p) { p.add("c.weight", GGML_TYPE_Q8_0, {32, 2, 2}); },
         {{"c.weight", GGML_TYPE_Q8_0, {32, 2, 2}}}, "Conv1d"},
        {"Conv1d on the F32 path keeps an f8 kernel",
         [] { return std::make_shared<Conv1d>(2, 2, 3, 1, 0, 1, 1, false, true); },
         [](BlockParams& p) { p.add("c.weight", GGML_TYPE_F8_E4M3, {3, 2, 2}); },
         {{"c.weight", GGML_TYPE_F8_E4M3, {3, 2, 2}}}, "Conv1d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BlockParams p;
        // The entries must be in the catalogue before init, because init picks the kernel type
        // from them.
        c.entries(p);
        auto layer = c.make();
        p.init(*layer, "c");
        EXPECT_THAT(registered(p), testing::ElementsAreArray(c.want));
        EXPECT_EQ(layer->get_desc(), c.desc);
    }
    // The 2-D and 3-D layers keep their prefix for the adapter; the scale starts at 1.
    BlockParams p;
    // The children's names are joined with dots to the prefix given to init, and a trailing dot is
    // kept: "vae" and "down.0" give "vae.down.0.". The dot inside the child's name passes through
    // unchanged.
    auto        root         = std::make_shared<GGMLBlock>();
    auto        conv2d       = std::make_shared<Conv2d>(1, 1, std::pair{1, 1});
    auto        conv3d       = std::make_shared<Conv3d>(1, 1, std::tuple{1, 1, 1});
    root->blocks["down.0"]   = conv2d;
    root->blocks["temporal"] = conv3d;
    p.init(*root, "vae");
    EXPECT_EQ(conv2d->prefix, "vae.down.0.");
    EXPECT_EQ(conv3d->prefix, "vae.temporal.");
    EXPECT_EQ(conv2d->scale, 1.0f);
}

TEST(ConvInit, Conv1dKernelsItCannotComputeAreRefused) {
    // Compared with the end of the exception's message character by character, so a change to the
    // wording or spacing of the layer's condition has to be repeated here.
    const char* type_condition = "wtype == GGML_TYPE_F32 || wtype == GGML_TYPE_F16 || wtype == GGML_TYPE_BF16 || "
                                 "(force_f32 && ggml_get_type_traits(wtype)->to_float != NULL)";
    const char* block_condition = "kernel_size % ggml_blck_size(wtype) == 0";
    // A target of GGML_TYPE_COUNT stands for no conversion, so the stored type decides.
    struct Case {
        const char* what;
        ggml_type   stored, target;
        int         kernel_size;
        bool        force_f32;
        const char* condition;
    };
    // Kernel sizes are picked so that one condition fails at a time. The q8_0 and q4_0 kernels of
    // 32 and the q8_K kernel of 256 fill whole blocks, leaving the type as the reason; the last
    // case has an acceptable type with force_f32, but 3 % 32 = 3 breaks the block condition.
    const Case cases[] = {
        {"q8_0 on the library's path", GGML_TYPE_Q8_0, GGML_TYPE_COUNT, 32, false, type_condition},
        {"f8 on the library's path", GGML_TYPE_F8_E4M3, GGML_TYPE_COUNT, 3, false, type_condition},
        {"conversion target q4_0 on the library's path", GGML_TYPE_F16, GGML_TYPE_Q4_0, 32, false, type_condition},
        {"i8", GGML_TYPE_I8, GGML_TYPE_COUNT, 3, true, type_condition},
        {"i32", GGML_TYPE_I32, GGML_TYPE_COUNT, 3, true, type_condition},
        {"f64", GGML_TYPE_F64, GGML_TYPE_COUNT, 3, true, type_condition},
        {"q8_K (no conversion to F32)", GGML_TYPE_Q8_K, GGML_TYPE_COUNT, 256, true, type_condition},
        {"q8_0 rows of 3", GGML_TYPE_Q8_0, GGML_TYPE_COUNT, 3, true, block_condition},
    };
    for (const Case& c : cases) {
        BlockParams p;
        p.add("enc.conv.weight", c.stored, {c.kernel_size, 4, 4}).target_type = c.target;
        // The layer sits under a root block so that the message has to carry the full path,
        // enc.conv.weight, and not just the layer's own name.
        auto root            = std::make_shared<GGMLBlock>();
        root->blocks["conv"] = std::make_shared<Conv1d>(4, 4, c.kernel_size, 1, 0, 1, 1, true, c.force_f32);
        try {
            root->init(p.ctx(), p.catalogue, "enc");
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), testing::StartsWith("enc.conv.weight:")) << c.what;
            EXPECT_THAT(e.what(), testing::EndsWith(c.condition)) << c.what;
        }
    }
}

// ---- products against torch ----------------------------------------------------------------

// The Conv2d of the fixture: 3 -> 4 channels, kernel (3, 2), stride (2, 1), padding (1, 1).
std::shared_ptr<Conv2d> fixture_conv2d(BlockParams& p) {
    // The values are set after init because init creates the tensors they are written to. Those
    // tensors belong to p, so p has to outlive the returned layer.
    auto layer = std::make_shared<Conv2d>(3, 4, std::pair{3, 2}, std::pair{2, 1}, std::pair{1, 1});
    p.init(*layer, "c");
    p.set("c.weight", block_ref("conv2d.w"));
    p.set("c.bias", block_ref("conv2d.b"));
    return layer;
}

// The same reference is used for both scales and both paths: neither the scale nor the choice of
// path may change the result beyond rounding.
TEST(Conv2dForward, MatchesTorchForEveryPathPaddingModeAndScale) {
    struct Mode {
        const char* ref;
        bool        circular_x, circular_y;
    };
    // The third mode wraps a single axis. With both switches equal, as in the first two, an
    // exchange of x and y would go unnoticed.
    const Mode modes[] = {{"conv2d.zeros", false, false}, {"conv2d.circular", true, true},
                          {"conv2d.circular_x", true, false}};
    BlockParams p;
    auto        layer = fixture_conv2d(p);
    for (const Mode& m : modes) {
        std::vector<float> direct_out, unfold_out;
        for (bool direct : {false, true}) {
            // 1/32 is a power of two, so scaling down and back up adds no rounding of its own for
            // ordinary values.
            for (float scale : {1.0f, 1.0f / 32}) {
                SCOPED_TRACE(std::string(m.ref) + (direct ? " direct" : " unfold") + " scale " + std::to_string(scale));
                layer->scale = scale;
                // A new graph for each combination keeps the operation count below to this one
                // forward pass.
                HelperGraph g(vx_test::helper_backend());
                // The switches are set before forward, which reads them while it builds the graph;
                // changing them afterwards would not alter the nodes already made.
                g.rc.conv2d_direct_enabled = direct;
                g.rc.circular_x            = m.circular_x;
                g.rc.circular_y            = m.circular_y;
                ggml_tensor* y             = layer->forward(&g.rc, g.f32(block_ref("conv2d.x"), 9, 7, 3, 2));
                // Width: (9 + 2*1 - 2) / 1 + 1 = 10. Height: (7 + 2*1 - 3) / 2 + 1 = 4. Then come
                // 4 output channels and the batch of 2.
                EXPECT_EQ(extents(y), (std::vector<int64_t>{10, 4, 4, 2}));
                const auto out = g.run(y);
                EXPECT_TRUE(near(out, block_ref(m.ref), TOL));
                // Matching numbers alone would not show which path ran; the single CONV_2D or
                // IM2COL node does.
                EXPECT_EQ(g.count_ops(direct ? GGML_OP_CONV_2D : GGML_OP_IM2COL), 1);
                (direct ? direct_out : unfold_out) = out;
            }
        }
        // Both vectors were overwritten in the scale loop, so this compares the outputs at scale
        // 1/32.
        EXPECT_TRUE(near(direct_out, unfold_out, 1e-3)) << m.ref;
    }
    layer->scale = 1.0f;

    // Dilation, width stride and no bias.
    BlockParams dp;
    // The pairs are given height first and differ between the axes, so a swap would change the
    // result. Height: a kernel of 2 with dilation 2 spans 3, giving 6 - 3 + 1 = 4. Width: (8 + 2 -
    // 3) / 2 + 1 = 4 in integer division.
    Conv2d      dil(2, 3, {2, 3}, {1, 2}, {0, 1}, {2, 1}, false);
    dp.init(dil, "d");
    dp.set("d.weight", block_ref("conv2d_dil.w"));
    for (bool direct : {false, true}) {
        HelperGraph g(vx_test::helper_backend());
        g.rc.conv2d_direct_enabled = direct;
        ggml_tensor* y             = dil.forward(&g.rc, g.f32(block_ref("conv2d_dil.x"), 8, 6, 2, 1));
        EXPECT_EQ(extents(y), (std::vector<int64_t>{4, 4, 3, 1}));
        EXPECT_TRUE(near(g.run(y), block_ref("conv2d_dil.y"), TOL)) << "direct " << direct;
    }
}

TEST(Conv2dForward, CircularSwitchesChangeNothingWithoutPadding) {
    BlockParams p;
    // Built without a padding argument, so there is no border for the circular switches to fill.
    Conv2d      layer(3, 4, {3, 2}, {2, 1});
    p.init(layer, "c");
    p.set("c.weight", block_ref("conv2d.w"));
    p.set("c.bias", block_ref("conv2d.b"));
    std::vector<std::vector<float>> outs;
    for (bool circular : {false, true}) {
        HelperGraph g(vx_test::helper_backend());
        g.rc.circular_x = g.rc.circular_y = circular;
        outs.push_back(g.run(layer.forward(&g.rc, g.f32(block_ref("conv2d.x"), 9, 7, 3, 2))));
        // No PAD node may appear, even with both switches on.
        EXPECT_EQ(g.count_ops(GGML_OP_PAD), 0);
    }
    // Exact equality, without a tolerance: the switches must leave the computation itself as it
    // was.
    EXPECT_EQ(outs[0], outs[1]);
}

TEST(Conv1dForward, GroupedMatchesTorchForEveryKernelTypeAndPath) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16}) {
        for (bool force_f32 : {false, true}) {
            SCOPED_TRACE(std::string(ggml_type_name(type)) + (force_f32 ? " F32 unfold" : " library unfold"));
            BlockParams p;
            // The kernel type reaches the layer through the catalogue, not through the
            // constructor. The 8 inputs in 4 groups give 2 channels per filter.
            p.add("a.weight", type, {3, 2, 12});
            Conv1d layer(8, 12, 3, 2, 1, 2, 4, true, force_f32);
            p.init(layer, "a");
            // Stops the test if init picked another type; otherwise the pass would go on under a
            // label that does not describe the kernel it used.
            ASSERT_EQ(p.at("a.weight")->type, type);
            p.set("a.weight", block_ref("conv1d.w"));
            p.set("a.bias", block_ref("conv1d.b"));
            HelperGraph  g(vx_test::helper_backend());
            ggml_tensor* y = layer.forward(&g.rc, g.f32(block_ref("conv1d.x"), 17, 8, 2));
            // A kernel of 3 with dilation 2 spans 5, so the length is (17 + 2*1 - 5) / 2 + 1 = 8.
            EXPECT_EQ(extents(y), (std::vector<int64_t>{8, 12, 2, 1}));
            EXPECT_TRUE(near(g.run(y), block_ref("conv1d.y"), TOL));
        }
    }
}

TEST(Conv3dForward, MatchesTorchOnEveryPath) {
    struct Path {
        const char* what;
        bool        im2col_prec_f32, direct;
    };
    BlockParams p;
    auto        root = std::make_shared<GGMLBlock>();
    // The F32 product is fixed when the layer is constructed, whereas the direct path is a switch
    // of the context. Hence two layers with the same geometry, and three paths over them.
    for (bool prec : {false, true}) {
        root->blocks[prec ? "f32" : "std"] = std::make_shared<Conv3d>(3, 4, std::tuple{2, 3, 3}, std::tuple{1, 2, 1},
                                                                      std::tuple{1, 1, 0}, std::tuple{1, 1, 2}, true, prec);
    }
    // Without a prefix the parameters are named from the child alone, "f32.weight" and
    // "std.weight", which is how they are looked up next.
    p.init(*root);
    for (const char* name : {"f32", "std"}) {
        p.set(std::string(name) + ".weight", block_ref("conv3d.w"));
        p.set(std::string(name) + ".bias", block_ref("conv3d.b"));
    }
    std::vector<std::vector<float>> outs;
    for (const Path& path : {Path{"library", false, false}, Path{"f32 product", true, false}, Path{"direct", false, true}}) {
        SCOPED_TRACE(path.what);
        auto        layer = std::static_pointer_cast<Conv3d>(root->blocks[path.im2col_prec_f32 ? "f32" : "std"]);
        HelperGraph g(vx_test::helper_backend());
        g.rc.conv3d_direct_enabled = path.direct;
        ggml_tensor* y             = layer->forward(&g.rc, g.f32(block_ref("conv3d.x"), 7, 6, 4, 6));
        // Width: a kernel of 3 with dilation 2 spans 5, so 7 - 5 + 1 = 3. Height: (6 + 2 - 3) / 2
        // + 1 = 3. Depth: 4 + 2 - 2 + 1 = 5. The last extent folds channels and batch together:
        // the input's 6 is 3 * 2 and the output's 8 is 4 * 2.
        EXPECT_EQ(extents(y), (std::vector<int64_t>{3, 3, 5, 8}));
        outs.push_back(g.run(y));
        EXPECT_TRUE(near(outs.back(), block_ref("conv3d.y"), TOL));
        EXPECT_EQ(g.count_ops(GGML_OP_CONV_3D), path.direct ? 1 : 0);
    }
    // The indices follow the order of the paths in the loop: 0 library, 1 F32 product, 2 direct.
    EXPECT_TRUE(near(outs[2], outs[0], 1e-3));
    EXPECT_TRUE(near(outs[2], outs[1], 1e-3));
}

// ---- the weight-adapter hooks --------------------------------------------------------------

TEST(ConvAdapter, Conv2dHandsTheWholeLayerToTheAdapter) {
    BlockParams p;
    auto        layer = fixture_conv2d(p);
    // Neither this scale nor the single circular switch below is a default, so the checks on the
    // parameters can tell a forwarded value from one left unset.
    layer->scale      = 1.0f / 32;
    auto        adapter = std::make_shared<RecordingAdapter>();
    HelperGraph g(vx_test::helper_backend());
    g.rc.weight_adapter        = adapter;
    g.rc.conv2d_direct_enabled = true;
    g.rc.circular_x            = true;
    ggml_tensor* x             = g.f32(block_ref("conv2d.x"), 9, 7, 3, 2);
    ggml_tensor* y             = layer->forward(&g.rc, x);

    // One call under the layer's prefix and no patch_weight: the 2-D layer does not have its
    // kernel and bias patched separately.
    ASSERT_EQ(adapter->order(), std::vector<std::string>{"forward_with_lora c."});
    const auto& call = adapter->calls[0];
    // The layer returns the adapter's tensor itself, so it adds neither a bias nor a rescale after
    // the call.
    EXPECT_EQ(y, call.out);
    EXPECT_EQ(call.in, x);
    EXPECT_EQ(call.w, p.at("c.weight"));
    EXPECT_EQ(call.params.op_type, op_type_t::OP_CONV2D);
    EXPECT_FALSE(call.params.linear.force_prec_f32);
    // The layer's 1/32 travels in the conv2d parameters; the scale of the linear ones stays at 1.
    EXPECT_EQ(call.params.linear.scale, 1.0f);
    const auto& c = call.params.conv2d;
    // Index 0 is the width: the layer's stride (height 2, width 1) arrives as s0 = 1, s1 = 2.
    EXPECT_EQ(std::vector<int>({c.s0, c.s1, c.p0, c.p1, c.d0, c.d1}), std::vector<int>({1, 2, 1, 1, 1, 1}));
    EXPECT_TRUE(c.direct);
    EXPECT_TRUE(c.circular_x);
    EXPECT_FALSE(c.circular_y);
    EXPECT_EQ(c.scale, 1.0f / 32);

    // The adapter's own computation: bias doubled, 100 added.
    auto want = block_ref("conv2d.circular_x");
    for (size_t i = 0; i < want.size(); ++i) {
        // The reference already holds the bias once, so adding it again doubles it. A channel
        // plane has 10 * 4 = 40 values, so (i / 40) % 4 is the channel: i = 170 gives 4 % 4 = 0,
        // the first channel of the second batch item.
        want[i] += block_ref("conv2d.b")[(i / 40) % 4] + 100.0f;
    }
    EXPECT_TRUE(near(g.run(y), want, TOL, 1e-6));
}

TEST(ConvAdapter, Conv3dConvolvesThePatchedKernelInF16AndConv1dIgnoresTheAdapter) {
    BlockParams p;
    auto        root = std::make_shared<GGMLBlock>();
    auto        c3   = std::make_shared<Conv3d>(3, 4, std::tuple{2, 3, 3}, std::tuple{1, 2, 1}, std::tuple{1, 1, 0},
                                               std::tuple{1, 1, 2});
    auto        c1   = std::make_shared<Conv1d>(8, 12, 3, 2, 1, 2, 4);
    root->blocks["c3"] = c3;
    root->blocks["c1"] = c1;
    p.init(*root, "m");
    p.set("m.c3.weight", block_ref("conv3d.w"));
    p.set("m.c3.bias", block_ref("conv3d.b"));
    p.set("m.c1.weight", block_ref("conv1d.w"));
    p.set("m.c1.bias", block_ref("conv1d.b"));

    auto        adapter = std::make_shared<RecordingAdapter>();
    HelperGraph g(vx_test::helper_backend());
    g.rc.weight_adapter = adapter;
    ggml_tensor* y3     = c3->forward(&g.rc, g.f32(block_ref("conv3d.x"), 7, 6, 4, 6));
    // The kernel is patched before the bias, and calls[0] below relies on that order.
    ASSERT_EQ(adapter->order(), (std::vector<std::string>{"patch_weight m.c3.weight", "patch_weight m.c3.bias"}));
    ggml_tensor* patched = adapter->calls[0].out;
    // The adapter hands back F32, so an F16 kernel in the convolution requires a conversion.
    ASSERT_EQ(patched->type, GGML_TYPE_F32);
    // The patched kernel reaches the convolution through a cast back to F16.
    ggml_tensor* y1 = c1->forward(&g.rc, g.f32(block_ref("conv1d.x"), 17, 8, 2));
    // Still the two calls made by the 3-D layer: the 1-D layer's forward added none.
    EXPECT_EQ(adapter->calls.size(), 2u);
    // Both outputs are flattened and joined so that one run computes them. The 3-D values come
    // first, 3 * 3 * 5 * 8 = 360 of them, followed by 8 * 12 * 2 = 192 from the 1-D layer; the
    // expected vector is laid out the same way.
    ggml_tensor* both = ggml_concat(g.ctx(), ggml_reshape_1d(g.ctx(), y3, ggml_nelements(y3)),
                                    ggml_reshape_1d(g.ctx(), y1, ggml_nelements(y1)), 0);
    const auto   out  = g.run(both);
    int          casts = 0;
    for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
        const ggml_tensor* n = ggml_graph_node(g.graph(), i);
        // ggml_cast is recorded as a CPY node with the source tensor in src[0]. Matching on the
        // patched tensor keeps other copies in the graph out of the count.
        casts += n->op == GGML_OP_CPY && n->src[0] == patched && n->type == GGML_TYPE_F16 ? 1 : 0;
    }
    EXPECT_EQ(casts, 1);

    // Kernel and bias doubled: the output doubles; the 1-D layer is untouched.
    std::vector<float> want;
    // Convolution is linear in its kernel, so (2w) * x + 2b = 2(w * x + b). The rounding error
    // doubles with it, hence 2 * TOL below.
    for (float v : block_ref("conv3d.y")) {
        want.push_back(2.0f * v);
    }
    const auto& want1 = block_ref("conv1d.y");
    want.insert(want.end(), want1.begin(), want1.end());
    EXPECT_TRUE(near(out, want, 2 * TOL));
}

} // namespace
