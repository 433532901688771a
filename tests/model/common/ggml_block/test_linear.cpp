// The linear layer: the weight form chosen from the catalogue, the refusals
// of weights that do not fit, products over every form against the
// dequantised weight's product, the weight-adapter hook and per-forward settings.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>

#include "core/cpu/reference.h"
#include "core/graph/ggml_extensions.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/common/ggml_block/recording_adapter.h"
#include "support/simulated_device.h"

namespace {

using vx_test::BlockParams;
using vx_test::HelperGraph;
using vx_test::near;
using vx_test::RecordingAdapter;
using vx_test::depends_on;
using vx_test::round_trip;

// Only the block's own map is walked, so the parameters of child blocks never show up. The set
// makes the comparison independent of map order.
std::set<std::string> param_names(const GGMLBlock& b) {
    std::set<std::string> out;
    for (const auto& [name, t] : b.params) {
        out.insert(name);
    }
    return out;
}

// ggml puts the row length first, so a plain weight reads as {inputs, outputs}. Extents beyond the
// second are dropped unchecked.
std::vector<int64_t> shape2(const ggml_tensor* t) {
    return {t->ne[0], t->ne[1]};
}

// ---- weight forms chosen by init_params ----------------------------------------------

TEST(LinearInit, WeightFormFollowsTheCatalogue) {
    // One layer with its catalogue entries and the state expected after init. The first four
    // fields are the input, the rest the expectation.
    struct Case {
        const char*                        what;
        int64_t                            in, out;
        bool                               force_f32;
        // Fills the fixture's catalogue. It has to run before the layer is initialised, since init
        // picks the weight form from these entries.
        std::function<void(BlockParams&)> entries;
        ggml_type                          wtype;
        // Equals {in, out} except for packed 4-bit weights, where two inputs share a byte and the
        // first extent is in / 2.
        std::vector<int64_t>               wshape;
        std::set<std::string>              names;
        std::vector<int64_t>               scale_shape; // empty: no "weight_scale"
        int32_t                            w4_kind;
        int32_t                            group; // 0: rotation off
    };
    const std::string W = "l.weight", S = "l.weight_scale";
    const std::set<std::string> plain = {"weight", "bias"}, scaled = {"weight", "bias", "weight_scale"};
    // A Q4_0 block holds 32 values. Rows of 128 are four whole blocks and keep the type, while
    // rows of 100 do not divide, so that case expects an F32 weight of the same shape.
    const Case cases[] = {
        {"no entry", 48, 8, false, [](BlockParams&) {}, GGML_TYPE_F32, {48, 8}, plain, {}, 0, 0},
        {"q4_0 rows of 100", 100, 8, false, [&](BlockParams& p) { p.add(W, GGML_TYPE_Q4_0, {100, 8}); },
         GGML_TYPE_F32, {100, 8}, plain, {}, 0, 0},
        {"q4_0 rows of 128", 128, 8, false, [&](BlockParams& p) { p.add(W, GGML_TYPE_Q4_0, {128, 8}); },
         GGML_TYPE_Q4_0, {128, 8}, plain, {}, 0, 0},
        {"f16 forced to f32", 64, 8, true, [&](BlockParams& p) { p.add(W, GGML_TYPE_F16, {64, 8}); }, GGML_TYPE_F32,
         {64, 8}, plain, {}, 0, 0},
        {"conversion target q8_0", 4096, 4, false,
         [&](BlockParams& p) { p.add(W, GGML_TYPE_F16, {4096, 4}).target_type = GGML_TYPE_Q8_0; }, GGML_TYPE_Q8_0,
         {4096, 4}, plain, {}, 0, 0},
        {"one scale", 64, 4, false,
         [&](BlockParams& p) {
             // An entry for the scale next to the weight is what makes the layer expect a third
             // parameter. A single element serves every output.
             p.add(W, GGML_TYPE_F8_E4M3, {64, 4});
             p.add(S, GGML_TYPE_F32, {1});
         },
         GGML_TYPE_F8_E4M3, {64, 4}, scaled, {1}, 0, 0},
        {"scale per output (stored 2-D)", 64, 4, false,
         [&](BlockParams& p) {
             // The scale is stored as {1, 4}, so its first extent is 1 although it holds four
             // values. The expected count of 4 shows that elements are counted, not the first
             // extent.
             p.add(W, GGML_TYPE_F16, {64, 4});
             p.add(S, GGML_TYPE_F32, {1, 4});
         },
         GGML_TYPE_F16, {64, 4}, scaled, {4}, 0, 0},
        {"i8 without the int8 flag keeps rotation off", 64, 4, false,
         [&](BlockParams& p) {
             // Rotation is requested but int8_tensorwise stays unset. The layer must then keep
             // convrot_enabled false and the group size 0, whatever the entry says.
             TensorStorage& e     = p.add(W, GGML_TYPE_I8, {64, 4});
             e.convrot            = true;
             e.convrot_group_size = 16;
         },
         GGML_TYPE_I8, {64, 4}, plain, {}, 0, 0},
        {"int8 tensorwise with rotation", 64, 4, false,
         [&](BlockParams& p) {
             TensorStorage& e     = p.add(W, GGML_TYPE_I8, {64, 4});
             e.int8_tensorwise    = true;
             e.convrot            = true;
             e.convrot_group_size = 16;
             p.add(S, GGML_TYPE_F32, {4});
         },
         GGML_TYPE_I8, {64, 4}, scaled, {4}, 0, 16},
        {"packed 4-bit, kind 1", 128, 32, false,
         [&](BlockParams& p) {
             // Rows of 64 bytes hold 128 four-bit weights, so the layer is built with 128 inputs
             // while the stored extent is 64.
             TensorStorage& e     = p.add(W, GGML_TYPE_I8, {64, 32});
             e.w4_convrot_kind    = 1;
             e.convrot            = true;
             e.convrot_group_size = 64;
             p.add(S, GGML_TYPE_F32, {32});
         },
         GGML_TYPE_I8, {64, 32}, scaled, {32}, 1, 64},
        {"packed 4-bit, kind 2", 64, 8, false,
         [&](BlockParams& p) {
             // The entries name the weight alone; the codebook and the two scale tensors are still
             // expected among the parameters. Kind 2 also does without a weight_scale. The group
             // size is only compared as a setting here, as no product is computed.
             TensorStorage& e     = p.add(W, GGML_TYPE_I8, {32, 8});
             e.w4_convrot_kind    = 2;
             e.convrot            = true;
             e.convrot_group_size = 256;
         },
         GGML_TYPE_I8, {32, 8}, {"weight", "bias", "weight_codebook", "weight_s_channel", "weight_s_rel"}, {}, 2,
         256},
    };
    for (const Case& c : cases) {
        BlockParams p;
        c.entries(p);
        Linear layer(c.in, c.out, true, c.force_f32);
        p.init(layer, "l");
        SCOPED_TRACE(c.what);
        EXPECT_EQ(layer.prefix, "l.");
        EXPECT_EQ(p.at(W)->type, c.wtype);
        EXPECT_EQ(shape2(p.at(W)), c.wshape);
        EXPECT_EQ(param_names(layer), c.names);
        // An empty scale_shape stands for both expectations at once: no tensor in the name set
        // above and a false flag here.
        EXPECT_EQ(layer.has_weight_scale, !c.scale_shape.empty());
        if (!c.scale_shape.empty()) {
            EXPECT_EQ(p.at(S)->type, GGML_TYPE_F32);
            // Comparing the element count leaves the layer free to hold the scale in any shape.
            EXPECT_EQ(ggml_nelements(p.at(S)), c.scale_shape[0]);
        }
        EXPECT_EQ(layer.w4_convrot_kind, c.w4_kind);
        EXPECT_EQ(layer.convrot_enabled, c.group != 0);
        EXPECT_EQ(layer.convrot_group_size, c.group);
        // Kind 2 looks each 4-bit value up in 16 codebook entries. It has one channel scale per
        // output and one relative scale per 16 inputs, so 64 inputs and 8 outputs give a {4, 8}
        // tensor.
        if (c.w4_kind == 2) {
            EXPECT_EQ(ggml_nelements(p.at("l.weight_codebook")), 16);
            EXPECT_EQ(ggml_nelements(p.at("l.weight_s_channel")), c.out);
            EXPECT_EQ(p.at("l.weight_s_rel")->type, GGML_TYPE_F8_E4M3);
            EXPECT_EQ(shape2(p.at("l.weight_s_rel")), (std::vector<int64_t>{c.in / 16, c.out}));
        }
    }
    // With the bias switched off and an empty catalogue, the weight is the only parameter left.
    Linear no_bias(16, 4, false);
    BlockParams p;
    p.init(no_bias, "n");
    EXPECT_EQ(param_names(no_bias), (std::set<std::string>{"weight"}));
}

TEST(LinearInit, WeightsThatDoNotFitTheLayerAreRefusedWithTheFailedCondition) {
    // One refused combination. The error must begin with the full name in tensor and contain the
    // text in condition, so a refusal for some other reason fails the test.
    struct Case {
        const char*                        what;
        int64_t                            in, out;
        bool                               force_f32;
        std::function<void(BlockParams&)> entries;
        const char*                        tensor;
        const char*                        condition;
    };
    const std::string W = "m.l.weight", S = "m.l.weight_scale";
    // The stored shape is fixed at 64 by 32 and therefore fits a layer of 128 inputs and 32
    // outputs. The cases below vary the layer, the type or the scale around it to break one
    // condition at a time.
    const auto        w4 = [&](BlockParams& p, ggml_type type, bool with_scale) {
        p.add(W, type, {64, 32}).w4_convrot_kind = 1;
        if (with_scale) {
            p.add(S, GGML_TYPE_F32, {32});
        }
    };
    // The condition texts are compared verbatim as substrings of the error. Rewording a check in
    // the layer, even by renaming one of its variables, means changing the text here too.
    const char* shape_condition =
        "weight_storage->second.ne[0] == in_features / 2 && weight_storage->second.ne[1] == out_features";
    const char* product_condition = "wtype == GGML_TYPE_I8 || ggml_get_type_traits_cpu(wtype)->vec_dot != NULL";
    const Case cases[] = {
        {"two scales for four outputs", 64, 4, false,
         [&](BlockParams& p) {
             p.add(W, GGML_TYPE_F16, {64, 4});
             p.add(S, GGML_TYPE_F32, {2});
         },
         "m.l.weight_scale", "scale_nelements == 1 || scale_nelements == out_features"},
        {"int8 tensorwise forced to f32", 64, 4, true,
         [&](BlockParams& p) {
             // The scale is supplied so that the missing-scale condition holds and the forced F32
             // type is the one that fails.
             p.add(W, GGML_TYPE_I8, {64, 4}).int8_tensorwise = true;
             p.add(S, GGML_TYPE_F32, {1});
         },
         "m.l.weight", "wtype == GGML_TYPE_I8"},
        {"int8 tensorwise without a scale", 64, 4, false,
         [&](BlockParams& p) { p.add(W, GGML_TYPE_I8, {64, 4}).int8_tensorwise = true; }, "m.l.weight",
         "w4_convrot_kind == 2 || has_weight_scale"},
        {"4-bit kind 1 without a scale", 128, 32, false, [&](BlockParams& p) { w4(p, GGML_TYPE_I8, false); },
         "m.l.weight", "w4_convrot_kind == 2 || has_weight_scale"},
        {"4-bit with odd rows", 127, 32, false, [&](BlockParams& p) { w4(p, GGML_TYPE_I8, true); }, "m.l.weight",
         "wtype == GGML_TYPE_I8 && in_features % 2 == 0"},
        {"4-bit stored as f16", 128, 32, false, [&](BlockParams& p) { w4(p, GGML_TYPE_F16, true); }, "m.l.weight",
         "wtype == GGML_TYPE_I8 && in_features % 2 == 0"},
        {"4-bit rows of another width", 256, 32, false, [&](BlockParams& p) { w4(p, GGML_TYPE_I8, true); },
         "m.l.weight", shape_condition},
        {"4-bit with other outputs", 128, 16, false, [&](BlockParams& p) { w4(p, GGML_TYPE_I8, true); },
         "m.l.weight", shape_condition},
    };
    // Weights of types without a matrix product would stop the process at compute time.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Rows of 256 are used because q8_K works in blocks of 256 values, so the row length cannot be
    // what disqualifies that type.
    for (const auto& [what, type] : std::vector<std::pair<const char*, ggml_type>>{{"stored as i16", GGML_TYPE_I16},
                                                                                  {"stored as i32", GGML_TYPE_I32},
                                                                                  {"stored as i64", GGML_TYPE_I64},
                                                                                  {"stored as f64", GGML_TYPE_F64},
                                                                                  {"stored as q8_K", GGML_TYPE_Q8_K}}) {
        // A structured binding cannot be captured directly in C++17, hence the copy with type =
        // type. W is captured by reference, which holds because the cases do not outlive this
        // function.
        all.push_back({what, 256, 4, false, [&W, type = type](BlockParams& p) { p.add(W, type, {256, 4}); },
                       "m.l.weight", product_condition});
    }
    // F16 itself has a product, so the refusal shows that the check looks at the type the weight
    // is converted to, not at the stored one.
    all.push_back({"conversion target i32", 256, 4, false,
                   [&W](BlockParams& p) { p.add(W, GGML_TYPE_F16, {256, 4}).target_type = GGML_TYPE_I32; },
                   "m.l.weight", product_condition});
    for (const Case& c : all) {
        BlockParams p;
        c.entries(p);
        auto        root  = std::make_shared<GGMLBlock>();
        // The layer sits below a root block so that its tensors get the two-level prefix "m.l.",
        // and the error has to name that full path.
        root->blocks["l"] = std::make_shared<Linear>(c.in, c.out, true, c.force_f32);
        // ADD_FAILURE records the miss and lets the remaining cases run. An exception of a type
        // other than std::runtime_error is not caught here and fails the whole test.
        try {
            root->init(p.ctx(), p.catalogue, "m");
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), testing::HasSubstr(c.condition)) << c.what;
            EXPECT_THAT(e.what(), testing::StartsWith(std::string(c.tensor) + ":")) << c.what;
        }
    }
    // The process goes on: fitting layers still build afterwards, among them
    // an i32 weight that the layer forces to F32.
    BlockParams p;
    // These two layers share one root and one catalogue, so a single init has to accept both.
    p.add("ok.weight", GGML_TYPE_F16, {64, 4});
    p.add("i32.weight", GGML_TYPE_I32, {64, 4});
    auto root           = std::make_shared<GGMLBlock>();
    root->blocks["ok"]  = std::make_shared<Linear>(64, 4);
    root->blocks["i32"] = std::make_shared<Linear>(64, 4, true, true);
    p.init(*root);
    EXPECT_EQ(p.at("ok.weight")->type, GGML_TYPE_F16);
    EXPECT_EQ(p.at("i32.weight")->type, GGML_TYPE_F32);
}

// ---- products over every weight form ---------------------------------------------------

constexpr int64_t kFormIn = 64, kFormOut = 24;

// Weights are stored in the rotated basis; the rotation is its own inverse.
void rotate_rows(std::vector<float>& w, int group) {
    // A group below 2 leaves the weight alone; the test in the loop condition also prevents an
    // endless loop when the step is 0. The length must be a multiple of the group. With rows of 64
    // and groups of 16 or 64, no group crosses into the next row.
    for (size_t off = 0; group >= 2 && off < w.size(); off += group) {
        vx_ref::rotate(w.data() + off, group);
    }
}

// Unpacks 4-bit weights into one float per input, row by row. Rows take in / 2 bytes, so in has to
// be even.
std::vector<float> signed_nibbles(const std::vector<uint8_t>& packed, int64_t out, int64_t in) {
    std::vector<float> v(out * in);
    for (int64_t o = 0; o < out; ++o) {
        for (int64_t i = 0; i < in; ++i) {
            const int u  = vx_ref::nibble(packed, in / 2, o, i);
            // Two's complement in four bits: 0 to 7 stay as they are, 8 to 15 become -8 to -1. For
            // example, 13 turns into -3.
            v[o * in + i] = float(u >= 8 ? u - 16 : u);
        }
    }
    return v;
}

// One weight form: its catalogue entries, and the parameter values it sets
// (returning the dequantised weight, `kFormOut` rows of `kFormIn`).
struct Form {
    const char*                                                     name;
    // The type the parameter must still have after init, which shows that the layer did not
    // convert the weight. The adapter test also uses it to recognise the integer forms.
    ggml_type                                                       stored;
    std::function<void(BlockParams&)>                              entries;
    // Runs after init, because it writes into tensors that init creates. It leaves the bias to the
    // caller.
    std::function<std::vector<float>(BlockParams&, std::mt19937&)> fill;
    // Tolerance passed on to the comparison of outputs: tight for f32, wider for forms whose
    // product rounds more.
    double                                                          rel;
};

// Every form uses the prefix "f." and the same extents, so the tests below can build, fill and
// multiply each of them with one piece of code.
std::vector<Form> weight_forms() {
    const auto float_form = [](const char* name, ggml_type type, double rel) {
        return Form{name, type, [type](BlockParams& p) { p.add("f.weight", type, {kFormIn, kFormOut}); },
                    [type](BlockParams& p, std::mt19937& rng) {
                        const auto w = vx_test::random_floats(rng, kFormIn * kFormOut);
                        p.set("f.weight", w);
                        // The reference weight goes through the same rounding as the stored one.
                        // Otherwise the comparison would measure the storage error of the type and
                        // not the product.
                        return type == GGML_TYPE_F32 ? w : round_trip(type, w);
                    },
                    rel};
    };
    const auto scaled_form = [](const char* name, ggml_type type, int64_t n_scales) {
        return Form{name, type,
                    [type, n_scales](BlockParams& p) {
                        p.add("f.weight", type, {kFormIn, kFormOut});
                        p.add("f.weight_scale", GGML_TYPE_F32, {n_scales});
                    },
                    [type, n_scales](BlockParams& p, std::mt19937& rng) {
                        // The values are rounded to the stored type before they are scaled, since
                        // the scale applies to what is stored.
                        auto       w      = round_trip(type, vx_test::random_floats(rng, kFormIn * kFormOut));
                        const auto scales = vx_test::random_floats(rng, n_scales, 0.01f, 0.2f);
                        p.set("f.weight", w);
                        p.set("f.weight_scale", scales);
                        for (int64_t o = 0; o < kFormOut; ++o) {
                            for (int64_t i = 0; i < kFormIn; ++i) {
                                // A single scale applies to all rows; otherwise row o takes
                                // scales[o], which is one factor per output.
                                w[o * kFormIn + i] *= scales[n_scales == 1 ? 0 : o];
                            }
                        }
                        return w;
                    },
                    1e-2};
    };
    // A group of 0 means no rotation, both in the catalogue entry and in rotate_rows. The scale
    // count is either 1 or kFormOut.
    const auto int8_form = [](const char* name, int64_t n_scales, int group) {
        return Form{name, GGML_TYPE_I8,
                    [n_scales, group](BlockParams& p) {
                        TensorStorage& e     = p.add("f.weight", GGML_TYPE_I8, {kFormIn, kFormOut});
                        e.int8_tensorwise    = true;
                        e.convrot            = group != 0;
                        e.convrot_group_size = group;
                        p.add("f.weight_scale", GGML_TYPE_F32, {n_scales});
                    },
                    [n_scales, group](BlockParams& p, std::mt19937& rng) {
                        std::vector<float> w = vx_test::random_floats(rng, kFormIn * kFormOut, -0.5f, 0.5f);
                        // Quantisation happens in the rotated basis, so the scales must be derived
                        // after this step. Rotation changes the largest magnitude of a row.
                        rotate_rows(w, group);
                        std::vector<float> scales(n_scales, 0.0f);
                        for (int64_t j = 0; j < kFormIn * kFormOut; ++j) {
                            float& s = scales[n_scales == 1 ? 0 : j / kFormIn];
                            // The largest magnitude that a scale covers maps to 127, which keeps
                            // every quantised value within -127 to 127. The running maximum needs
                            // the full pass before any value is quantised.
                            s        = std::fmax(s, std::fabs(w[j]) / 127.0f);
                        }
                        std::vector<int8_t> q(kFormIn * kFormOut);
                        for (int64_t j = 0; j < kFormIn * kFormOut; ++j) {
                            const float s = scales[n_scales == 1 ? 0 : j / kFormIn];
                            q[j]          = static_cast<int8_t>(std::nearbyint(w[j] / s));
                            // With a largest magnitude of 0.5 the scale is about 0.00394. A weight
                            // of 0.1 gives 25.4, is stored as 25 and comes back as about 0.0984,
                            // and that rounded value is what the reference keeps.
                            w[j]          = q[j] * s;
                        }
                        p.set_raw("f.weight", q);
                        p.set("f.weight_scale", scales);
                        // Turns the dequantised weight back into the basis of the unrotated input,
                        // because host_linear multiplies without any rotation.
                        rotate_rows(w, group);
                        return w;
                    },
                    2e-2};
    };
    // Shared by both 4-bit kinds. The first extent is half the input count, as each byte carries
    // two weights.
    const auto w4_entry = [](BlockParams& p, int kind, int group) {
        TensorStorage& e     = p.add("f.weight", GGML_TYPE_I8, {kFormIn / 2, kFormOut});
        e.w4_convrot_kind    = kind;
        e.convrot            = true;
        e.convrot_group_size = group;
    };
    return {
        float_form("f32", GGML_TYPE_F32, 1e-6),
        float_form("f16", GGML_TYPE_F16, 5e-3),
        float_form("q8_0", GGML_TYPE_Q8_0, 1e-2),
        float_form("q4_0", GGML_TYPE_Q4_0, 1e-2),
        scaled_form("scaled f8_e4m3, scale per output", GGML_TYPE_F8_E4M3, kFormOut),
        scaled_form("scaled f16, one scale", GGML_TYPE_F16, 1),
        int8_form("int8, scale per output, rotation 16", kFormOut, 16),
        int8_form("int8, one scale, no rotation", 1, 0),
        Form{"4-bit kind 1, rotation 16", GGML_TYPE_I8,
             [w4_entry](BlockParams& p) {
                 w4_entry(p, 1, 16);
                 p.add("f.weight_scale", GGML_TYPE_F32, {kFormOut});
             },
             [](BlockParams& p, std::mt19937& rng) {
                 // Any random byte is valid, since all 16 values of each nibble have a meaning in
                 // both kinds.
                 const auto packed = vx_test::random_bytes<uint8_t>(rng, kFormIn / 2 * kFormOut);
                 const auto scales = vx_test::random_floats(rng, kFormOut, 0.01f, 0.1f);
                 p.set_raw("f.weight", packed);
                 p.set("f.weight_scale", scales);
                 auto w = signed_nibbles(packed, kFormOut, kFormIn);
                 for (int64_t j = 0; j < kFormIn * kFormOut; ++j) {
                     // The division picks the row: element 130 lies in row 130 / 64 = 2 and takes
                     // the third scale.
                     w[j] *= scales[j / kFormIn];
                 }
                 rotate_rows(w, 16);
                 return w;
             },
             2e-2},
        Form{"4-bit kind 2, rotation 64", GGML_TYPE_I8, [w4_entry](BlockParams& p) { w4_entry(p, 2, 64); },
             [](BlockParams& p, std::mt19937& rng) {
                 const auto packed   = vx_test::random_bytes<uint8_t>(rng, kFormIn / 2 * kFormOut);
                 const auto codebook = vx_test::random_floats(rng, 16);
                 const auto channel  = vx_test::random_floats(rng, kFormOut, 0.05f, 0.2f);
                 // The layer keeps the relative scales as F8_E4M3, so the reference has to use the
                 // rounded values as well. There are 64 / 16 = 4 of them per output.
                 const auto relative = round_trip(GGML_TYPE_F8_E4M3, vx_test::random_floats(rng, kFormIn / 16 * kFormOut, 0.5f, 2.0f));
                 p.set_raw("f.weight", packed);
                 p.set("f.weight_codebook", codebook);
                 p.set("f.weight_s_channel", channel);
                 p.set("f.weight_s_rel", relative);
                 std::vector<float> w(kFormIn * kFormOut);
                 for (int64_t o = 0; o < kFormOut; ++o) {
                     for (int64_t i = 0; i < kFormIn; ++i) {
                         // Here the nibble is an unsigned index into the codebook, not a signed
                         // number as in kind 1. Output 1 and input 20 use channel[1], relative[1 *
                         // 4 + 1] and the codebook entry of that nibble.
                         w[o * kFormIn + i] = channel[o] * relative[o * (kFormIn / 16) + i / 16] *
                                         codebook[vx_ref::nibble(packed, kFormIn / 2, o, i)];
                     }
                 }
                 rotate_rows(w, 64);
                 return w;
             },
             2e-2},
    };
}

TEST(LinearForward, EveryWeightFormMatchesTheDequantisedProduct) {
    // One generator runs through all forms, so adding or reordering a form changes the random
    // values of those after it.
    std::mt19937 rng(17);
    for (const Form& form : weight_forms()) {
        SCOPED_TRACE(form.name);
        BlockParams p;
        form.entries(p);
        Linear layer(kFormIn, kFormOut);
        p.init(layer, "f");
        EXPECT_EQ(p.at("f.weight")->type, form.stored); // multiplied in its stored form
        // The order matters: init creates the tensors, fill writes them and returns the reference,
        // and only then can a graph be run on them.
        const auto w = form.fill(p, rng);
        const auto b = vx_test::random_floats(rng, kFormOut);
        p.set("f.bias", b);

        HelperGraph  g(vx_test::helper_backend());
        // Fifteen input rows arranged as 5 by 3. The layer must replace the first extent only and
        // keep the other two.
        const auto   xv = vx_test::random_floats(rng, kFormIn * 5 * 3, -2.0f, 2.0f);
        ggml_tensor* y  = layer.forward(&g.rc, g.f32(xv, kFormIn, 5, 3));
        ASSERT_NE(y, nullptr);
        EXPECT_EQ(vx_test::extents(y), (std::vector<int64_t>{kFormOut, 5, 3, 1}));
        EXPECT_TRUE(near(g.run(y), vx_test::host_linear(xv, w, &b, kFormIn, kFormOut), 1e-5, form.rel));
    }
}

TEST(LinearForward, LayerScaleAndTheRunWideOverride) {
    // The pre-scale is undone on the output, so only the SCALE nodes show which one was used.
    struct Case {
        // An override of 0 means that none is set. A wanted scale of 1 means that no SCALE node
        // may appear at all.
        float layer_scale, override_scale, want;
    };
    for (const Case c : {Case{0.0625f, 0.0f, 0.0625f}, Case{0.0625f, 0.5f, 0.5f}, Case{1.0f, 0.0f, 1.0f}}) {
        std::mt19937 rng(5);
        BlockParams  p;
        p.add("s.weight", GGML_TYPE_F16, {kFormIn, kFormOut});
        Linear layer(kFormIn, kFormOut, true, false, false, c.layer_scale);
        p.init(layer, "s");
        const auto w = round_trip(GGML_TYPE_F16, vx_test::random_floats(rng, kFormIn * kFormOut));
        const auto b = vx_test::random_floats(rng, kFormOut);
        p.set("s.weight", w);
        p.set("s.bias", b);
        HelperGraph g(vx_test::helper_backend());
        // The run-wide value travels in the runner context and takes precedence over the layer's
        // own when it is not 0, as the second case shows with 0.5 over 0.0625.
        g.rc.linear_scale = c.override_scale;
        const auto   xv   = vx_test::random_floats(rng, kFormIn * 4);
        ggml_tensor* y    = layer.forward(&g.rc, g.f32(xv, kFormIn, 4));
        // The same product is expected in all three cases, because scaling the input and then
        // dividing the output by the same factor cancels out.
        EXPECT_TRUE(near(g.run(y), vx_test::host_linear(xv, w, &b, kFormIn, kFormOut), 1e-5, 5e-3));
        std::vector<float> factors;
        for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
            const ggml_tensor* n = ggml_graph_node(g.graph(), i);
            if (n->op == GGML_OP_SCALE) {
                float factor = 0.0f;
                // ggml_scale keeps its factor as a float at the start of op_params, which is an
                // integer array; copying the bytes avoids reading it through the wrong type.
                std::memcpy(&factor, n->op_params, sizeof factor);
                factors.push_back(factor);
            }
        }
        if (c.want == 1.0f) {
            EXPECT_TRUE(factors.empty());
        } else {
            // Nodes are listed in execution order, so the input scale comes first and its inverse
            // second: 0.0625 then 16, or 0.5 then 2. Powers of two have exact inverses, which
            // allows an exact comparison.
            EXPECT_THAT(factors, testing::ElementsAre(c.want, 1.0f / c.want)) << c.override_scale;
        }
    }
}

TEST(LinearForward, F32AccumulationFollowsTheLayerAndItsBackEndMask) {
    // Created once and kept for the rest of the process. The device is simulated, which is enough
    // because the graphs of this test are built but never computed.
    static ggml_backend_t vulkan = [] {
        vx_test::SimulatedDeviceConfig cfg;
        cfg.name = "vulkan0";
        return ggml_backend_dev_init(vx_test::make_simulated_device(cfg), nullptr);
    }();
    ASSERT_NE(vulkan, nullptr);
    struct Case {
        bool           force;
        uint32_t       mask;
        ggml_backend_t backend;
        bool           want;
    };
    // The rows show that force wins regardless of the mask, even with no back-end at all, and that
    // a mask bit counts only when it names the back-end in use. Other bits in the mask have no
    // effect.
    const Case cases[] = {
        {false, 0, vulkan, false},
        {false, VX_PREC_F32_VULKAN, vulkan, true},
        {false, VX_PREC_F32_ROCM, vulkan, false},
        {true, VX_PREC_F32_ROCM, vulkan, true},
        {false, VX_PREC_F32_VULKAN | VX_PREC_F32_ROCM, vx_test::helper_backend(), false},
        {true, 0, nullptr, true},
    };
    BlockParams p;
    p.add("a.weight", GGML_TYPE_F16, {kFormIn, kFormOut});
    Linear layer(kFormIn, kFormOut);
    p.init(layer, "a");
    for (const Case& c : cases) {
        // Settings read at every forward: the owner may change them between builds.
        layer.force_prec_f32          = c.force;
        // One layer object serves all cases, so a setting cached at init or at an earlier forward
        // would show up as a wrong precision here.
        layer.force_prec_f32_backends = c.mask;
        HelperGraph g(c.backend);
        ggml_tensor* y = layer.forward(&g.rc, g.f32(std::vector<float>(kFormIn * 2, 1.0f), kFormIn, 2));
        // With a bias the output is an addition whose first source is the product; without one it
        // is the product itself. Both shapes are accepted before the operation is asserted.
        ggml_tensor* product = y->op == GGML_OP_MUL_MAT ? y : y->src[0];
        ASSERT_EQ(product->op, GGML_OP_MUL_MAT);
        EXPECT_EQ(ggml_prec_get_acc(product) == GGML_PREC_F32, c.want) << "force " << c.force << " mask " << c.mask;
    }
}

TEST(LinearForward, Int8ProjectionsOfOneInputShareTheRotateAndQuantiseNode) {
    BlockParams p;
    for (const char* name : {"q", "k", "v"}) {
        TensorStorage& e     = p.add(std::string(name) + ".weight", GGML_TYPE_I8, {kFormIn, kFormOut});
        e.int8_tensorwise    = true;
        e.convrot            = true;
        // q and k ask for groups of 16 and v for 64, so two of the three projections can share
        // their prepared input.
        e.convrot_group_size = name[0] == 'v' ? 64 : 16;
        p.add(std::string(name) + ".weight_scale", GGML_TYPE_F32, {1});
    }
    auto root = std::make_shared<GGMLBlock>();
    for (const char* name : {"q", "k", "v"}) {
        root->blocks[name] = std::make_shared<Linear>(kFormIn, kFormOut);
    }
    p.init(*root);
    HelperGraph  g(vx_test::helper_backend());
    ggml_tensor* x   = g.f32(std::vector<float>(kFormIn * 4, 0.25f), kFormIn, 4);
    ggml_tensor* sum = nullptr;
    for (const char* name : {"q", "k", "v"}) {
        // All three layers receive the very same tensor and context, which is the precondition for
        // sharing.
        ggml_tensor* y = std::static_pointer_cast<Linear>(root->blocks[name])->forward(&g.rc, x);
        // Summing the outputs gives one tensor that depends on all three products, so one
        // expansion collects the whole graph.
        sum            = sum == nullptr ? y : ggml_add(g.ctx(), sum, y);
    }
    // The graph lists a shared node once. q and k contribute one rotation node together and v its
    // own, giving 2; without sharing the count would be 3.
    ggml_cgraph* graph = ggml_new_graph(g.ctx());
    ggml_build_forward_expand(graph, sum);
    int convrot = 0;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        convrot += ggml_ext_op_get(ggml_graph_node(graph, i)) == vx_ggml_convrot_op() ? 1 : 0;
    }
    EXPECT_EQ(convrot, 2); // one per rotation group size
}

// ---- the weight-adapter hook -------------------------------------------------------------

TEST(LinearAdapter, CallsAndOrderPerWeightForm) {
    using op_type_t = WeightAdapter::ForwardParams::op_type_t;
    std::mt19937 rng(23);
    for (const Form& form : weight_forms()) {
        const std::string name = form.name;
        // Scaled forms are recognised by the start of their name, so renaming them in weight_forms
        // changes what this test expects. The packed 4-bit forms are stored as I8 and count as
        // int8.
        const bool int8 = form.stored == GGML_TYPE_I8, scaled = name.rfind("scaled", 0) == 0;
        // Leaves out f32, q8_0 and q4_0; f16 stands for the plain weights.
        if (!(name == "f16" || scaled || int8)) {
            continue;
        }
        SCOPED_TRACE(name);
        BlockParams p;
        form.entries(p);
        // The layer's scale differs from the run-wide 0.5 set below, so the parameters recorded by
        // the adapter reveal which of the two was handed over.
        Linear layer(kFormIn, kFormOut, true, false, false, 0.0625f);
        layer.force_prec_f32_backends = VX_PREC_F32_VULKAN;
        p.init(layer, "f");
        const auto w = form.fill(p, rng);
        const auto b = vx_test::random_floats(rng, kFormOut);
        p.set("f.bias", b);

        auto        adapter = std::make_shared<RecordingAdapter>();
        HelperGraph g(vx_test::helper_backend());
        g.rc.weight_adapter = adapter;
        g.rc.linear_scale   = 0.5f;
        const auto   xv     = vx_test::random_floats(rng, kFormIn * 3, -2.0f, 2.0f);
        ggml_tensor* x      = g.f32(xv, kFormIn, 3);
        ggml_tensor* y      = layer.forward(&g.rc, x);

        std::vector<std::string> want;
        // For int8 the bias is consumed by the product and must be patched before it. A scaled
        // weight gets its bias added last, after the adapter's output change. A plain weight is
        // handed over whole, so there is a single call.
        if (int8) {
            want = {"patch_weight f.bias", "add_lora_to_output f."};
        } else if (scaled) {
            want = {"add_lora_to_output f.", "patch_weight f.bias"};
        } else {
            want = {"forward_with_lora f."};
        }
        // Asserted rather than expected, because the code below indexes the recorded calls by
        // position.
        ASSERT_EQ(adapter->order(), want);
        for (const auto& call : adapter->calls) {
            if (call.op == "patch_weight") {
                // Patching receives the parameter tensor itself, not a layer input, so the checks
                // of input and forward parameters below do not apply.
                EXPECT_EQ(call.in, p.at("f.bias"));
                continue;
            }
            EXPECT_EQ(call.in, x); // an f32 contiguous input reaches the adapter unchanged
            EXPECT_EQ(call.params.op_type, op_type_t::OP_LINEAR);
            EXPECT_FALSE(call.params.linear.force_prec_f32); // the mask names another back-end
            EXPECT_EQ(call.params.linear.scale, 0.5f);
            const auto& conv = call.params.conv2d;
            // A linear layer has no use for the convolution settings; they must arrive neutral,
            // with stride and dilation 1, padding 0 and scale 1.
            EXPECT_EQ(std::vector<int>({conv.s0, conv.s1, conv.p0, conv.p1, conv.d0, conv.d1}),
                      std::vector<int>({1, 1, 0, 0, 1, 1}));
            EXPECT_FALSE(conv.direct || conv.circular_x || conv.circular_y);
            EXPECT_EQ(conv.scale, 1.0f);
        }
        // The adapter's last output is the layer's: with a plain weight it
        // computes everything; with a scaled one the patched bias comes last.
        if (scaled) {
            ASSERT_EQ(y->op, GGML_OP_ADD);
            EXPECT_EQ(y->src[0], adapter->calls[0].out);
            EXPECT_EQ(y->src[1], adapter->calls[1].out);
        } else {
            EXPECT_EQ(y, adapter->calls.back().out);
        }
        if (int8) {
            // The patched bias went into the int8 product.
            EXPECT_TRUE(depends_on(adapter->calls[1].y, adapter->calls[0].out));
        }

        // All three paths must end in the same numbers: the unpatched weight's product, twice the
        // bias, plus 100. A product of 3 with a bias of 0.5 gives 3 + 1 + 100 = 104. Losing a call
        // or applying it twice would shift the result.
        std::vector<float> b2(b);
        for (float& v : b2) {
            v *= 2.0f;
        }
        auto want_y = vx_test::host_linear(xv, w, &b2, kFormIn, kFormOut);
        for (float& v : want_y) {
            v += 100.0f;
        }
        EXPECT_TRUE(near(g.run(y), want_y, 1e-4, form.rel));
    }
}

} // namespace
