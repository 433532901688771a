// The Iris-3B configuration detection on metadata-only catalogues of the real
// sizes, the refused checkpoints, the text mask, the positional tables and
// their cache, the refused inputs and the registry record.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/diffusion/iris/iris_fixture.h"
#include "model/diffusion/pid/pid_tables.h"
#include "registry/model_registry.h"
#include "support/capture.h"

namespace {

using iris_test::catalogue;
using iris_test::input;
using iris_test::kPrefix;
using iris_test::padding_mask;
using iris_test::SeededIris;
using iris_test::small_config;

// Checks the decisions taken around the network rather than its numerical output. The detection
// tests turn a configuration into a catalogue of names and extents, alter single entries with
// edited, and read back either the detected fields or the message caught by detection_error. The
// runner tests compare the mask and tables with values derived by hand, then watch table_builds
// and the cache across compute calls. Refused inputs are recognised by an empty tensor together
// with one logged message.
const std::string P = kPrefix + ".";

DiffusionParams runner_params_of(const vx::Tensor<float>* x, const vx::Tensor<float>* t, const vx::Tensor<float>* text,
                          const vx::Tensor<float>* y) {
    DiffusionParams p;
    p.x         = x;
    p.timesteps = t;
    p.context   = text;
    p.y         = y;
    return p;
}

// `m` without `drop`, with ne[axis] of `edit` set to `extent`, in the given order or reversed.
TensorStorageMap edited(const TensorStorageMap& m, const std::string& drop, const std::string& edit = "",
                        int axis = 0, int64_t extent = 0, bool reversed = false) {
    // Copying into a vector gives a sequence that can be reversed, which then decides the order of
    // insertion into the result.
    std::vector<std::pair<std::string, TensorStorage>> items(m.begin(), m.end());
    if (reversed) {
        std::reverse(items.begin(), items.end());
    }
    TensorStorageMap out;
    // The entry is taken by value, so changing an extent leaves the source catalogue intact and
    // one real catalogue can serve many cases.
    for (auto [name, t] : items) {
        if (name == drop) {
            continue;
        }
        if (name == edit) {
            t.ne[axis] = extent;
        }
        out[name] = t;
    }
    return out;
}

// Turns the exception into a returned message that can be compared whole. Only std::runtime_error
// is translated; another exception type leaves the function and fails the calling test.
std::string detection_error(const TensorStorageMap& m) {
    try {
        Iris::IrisConfig::detect_from_weights(m, kPrefix);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(IrisConfig, DetectsTheRealSizes) {
    const TensorStorageMap m = catalogue(Iris::IrisConfig{});
    // Pins the accepted extent, so that the 16383 used in the refusal test is known to miss it by
    // exactly one.
    ASSERT_EQ(m.find(P + "pixel_blocks.0.adaln.weight")->second.ne[1], 16384); // accepted
    Iris::IrisConfig c;
    c.hidden_size = c.depth = c.dual_depth = c.head_dim = c.heads = c.kv_heads = c.mlp_hidden = 0;
    c = Iris::IrisConfig::detect_from_weights(m, kPrefix);
    EXPECT_EQ(c.hidden_size, 2560);
    EXPECT_EQ(c.depth, 24);
    EXPECT_EQ(c.dual_depth, 8);
    EXPECT_EQ(c.head_dim, 128);
    // The counts follow from the widths: 2560 / 128 gives 20 query heads, and 5 key/value heads
    // mean that each is shared by 4 of them.
    EXPECT_EQ(c.heads, 20);
    EXPECT_EQ(c.kv_heads, 5);
    EXPECT_EQ(c.mlp_hidden, 6826);
    EXPECT_EQ(c.patch_size, 16);
    EXPECT_EQ(c.text_mlp_hidden, 3328);
    EXPECT_EQ(c.pixel_dim, 16);
    EXPECT_EQ(c.pixel_hidden, 1280);
    EXPECT_EQ(c.pixel_heads, 10);
    EXPECT_EQ(c.pixel_depth, 4);
    const Iris::IrisConfig r = Iris::IrisConfig::detect_from_weights(edited(m, "", "", 0, 0, true), kPrefix);
    EXPECT_EQ(r.depth, 24); // listed in any order
    EXPECT_EQ(r.dual_depth, 8);

    // Other counts come from the names alone.
    const Iris::IrisConfig small = Iris::IrisConfig::detect_from_weights(catalogue(small_config()), kPrefix,
                                                                         small_config());
    EXPECT_EQ(small.depth, 3);
    EXPECT_EQ(small.dual_depth, 2);
    EXPECT_EQ(small.pixel_depth, 2);
    EXPECT_EQ(small.kv_heads, 2);
    EXPECT_EQ(small.text_heads, 2); // from the accepted record: never detected
}

TEST(IrisConfig, RefusesMissingWeightsAndOtherCheckpoints) {
    const TensorStorageMap real = catalogue(Iris::IrisConfig{});
    {
        // The whole message is compared, so the missing tensor has to be reported under its full
        // name, prefix included.
        EXPECT_EQ(detection_error(edited(real, P + "blocks.0.mlp_x.w1.weight")), "Iris-3B: missing weight model.diffusion_model.blocks.0.mlp_x.w1.weight");
    }
    struct Case {
        const char* weight;
        int axis;
        int64_t extent;
    };
    // Each row changes one extent of an otherwise real catalogue, so a refusal can be traced to
    // that value alone. Axes count in ggml order, where axis 0 is the innermost and is the input
    // width of a linear weight. In the last row, heads 6 wide fill 213 x 6 = 1278 of the 1280
    // pixel channels and leave 2 over.
    const Case cases[] = {
        {"y_embedder.layer_pool.weight", 0, 16},          // 16 text layers
        {"y_embedder.refiner.proj.weight", 0, 2048},      // another text width
        {"y_pos_embedding", 1, 256},                      // other text slots
        {"modulation_cores.adaln_img.weight", 1, 5 * 2560},
        {"pixel_blocks.0.adaln.weight", 1, 16383},
        {"blocks.0.attn.q_norm_x.weight", 0, 0},          // heads of no width
        {"pixel_blocks.0.attn.q_norm.weight", 0, 6},      // pixel heads that do not tile their width
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.weight) + " extent " + std::to_string(c.extent));
        EXPECT_EQ(detection_error(edited(real, "", P + c.weight, c.axis, c.extent)), "Iris-3B: unsupported checkpoint configuration");
    }
}

TEST(IrisRunner, TextMaskLetsPaddingSeeRealTokensAndItself) {
    // The weight 0.7 shows that a token need not have weight 1 to count as real. Query 1, for
    // example, may look at keys 0 and 2 and at itself, but not at key 3.
    const vx::Tensor<float> y({4}, {1.0f, 0.0f, 0.7f, 0.0f}); // slot 1 a zero-weight token, slot 3 padding
    const vx::Tensor<float> mask = Iris::IrisRunner::text_mask(y);
    ASSERT_EQ(mask.shape(), (vx::TensorShape{4, 4}));
    for (int64_t i = 0; i < 4; i++) {
        for (int64_t j = 0; j < 4; j++) {
            // The key index runs fastest, so each run of four values is one query's row.
            const float v    = mask.values()[static_cast<size_t>(i * 4 + j)];
            const bool  open = i == j || j == 0 || j == 2;
            // The mask is added to the attention scores: 0 leaves a score alone and minus infinity
            // removes the key in the softmax. The open diagonal guarantees every query at least
            // one key; a row made up entirely of minus infinity would turn into NaN.
            EXPECT_EQ(v, open ? 0.0f : -INFINITY) << "query " << i << " key " << j;
        }
    }
}

TEST(IrisRunner, TablesOfTheRealNetwork) {
    // A runner of the real sizes on a metadata-only catalogue: its tables
    // need no weights.
    Iris::IrisRunner runner(vx_test::helper_backend(), catalogue(Iris::IrisConfig{}), kPrefix,
                            std::make_shared<vx_test::TestResidencyManager>());
    const vx::Tensor<float> joint = runner.joint_table(1024, 1024);
    // 1024 / 16 gives 64 cells a side, hence 4096 grid rows after the 300 text rows. The 64 in the
    // shape is half the head width of 128, one rotation for each pair of channels.
    EXPECT_EQ(joint.shape(), (vx::TensorShape{2, 2, 64, 300 + 4096}));
    // The text rows come first, then the grid from cell (0, 0).
    const std::vector<float> rope = Pid::make_rope_1d(300, 128, 10000.0f);
    // A row takes 2 x 2 x 64 = 256 floats, so the text part ends at 300 * 256.
    EXPECT_EQ(std::vector<float>(joint.values().begin(), joint.values().begin() + 300 * 256), rope);
    // Offset 5 is the second element of pair 1, which occupies floats 4 to 7. It lies off the
    // diagonal and is therefore zero in an identity; negative and positive zero compare equal, so
    // the sign is not tested.
    EXPECT_EQ(joint.values()[300 * 256 + 5], -0.0f); // (cell 0, pair 1) is the identity
    EXPECT_EQ(runner.pixel_table(1024, 1024).shape(), (vx::TensorShape{2, 2, 64, 4096}));
    EXPECT_EQ(runner.get_desc(), "Iris-3B");
}

TEST(IrisRunner, EachTableIsComputedOncePerSize) {
    SeededIris model(small_config());
    const vx::Tensor<float> t({1}, {0.5f});
    const vx::Tensor<float> text = input("iris.text", {48, 5, 1});
    const vx::Tensor<float> y    = padding_mask();
    const vx::Tensor<float> a    = input("iris.x", {12, 8, 3, 1});
    const vx::Tensor<float> b    = input("iris.x", {8, 8, 3, 1});
    const vx::Tensor<float> first = model.runner->compute(vx_test::kComputeThreads, runner_params_of(&a, &t, &text, &y));
    ASSERT_EQ(first.shape(), a.shape());
    // The repeat has to match bit for bit, which shows that reusing the stored tables does not
    // disturb the result.
    EXPECT_EQ(model.runner->compute(vx_test::kComputeThreads, runner_params_of(&a, &t, &text, &y)).values(),
              first.values());
    for (const char* name : {"iris.joint_pe", "iris.pixel_pe", "iris.pixel_pos"}) {
        EXPECT_EQ(model.runner->table_builds[name], 1) << name;
    }
    // Going from 12 to 8 pixels in width changes the grid, so none of the three tables can be
    // reused.
    EXPECT_EQ(model.runner->compute(vx_test::kComputeThreads, runner_params_of(&b, &t, &text, &y)).shape(), b.shape());
    for (const char* name : {"iris.joint_pe", "iris.pixel_pe", "iris.pixel_pos"}) {
        EXPECT_EQ(model.runner->table_builds[name], 2) << name;
        // Two builds but a single entry: the table of the new size has taken the place of the old
        // one, so the cache does not grow with the number of sizes seen.
        EXPECT_EQ(model.runner->pe_cache.entries[name].size(), 1u) << name;
    }
}

TEST(IrisRunner, RefusedInputsGiveAnEmptyResult) {
    SeededIris model(small_config());
    const vx::Tensor<float> x    = input("iris.x", {12, 8, 3, 1});
    const vx::Tensor<float> t({1}, {0.5f});
    const vx::Tensor<float> text = input("iris.text", {48, 5, 1});
    const vx::Tensor<float> y    = padding_mask();
    const vx::Tensor<float> empty;
    const vx::Tensor<float> unaligned = input("iris.x", {10, 8, 3, 1});
    const vx::Tensor<float> narrow    = input("iris.text", {32, 5, 1});
    // Four slots against five text tokens: the mask is well formed in itself and fails only in
    // combination with the text.
    const vx::Tensor<float> short_y({4}, {1, 1, 0, 0});
    const std::string needs = "Iris-3B requires text features and their padding mask";
    struct Case {
        const char* what;
        DiffusionParams params;
        std::string message;
    };
    // The cases store addresses of the tensors above, which therefore have to outlive the loop.
    // Absent inputs share one message, while wrongly shaped ones each have their own.
    const Case cases[] = {
        {"no padding mask", runner_params_of(&x, &t, &text, nullptr), needs},
        {"an empty padding mask", runner_params_of(&x, &t, &text, &empty), needs},
        {"no text", runner_params_of(&x, &t, nullptr, &y), needs},
        {"no image", runner_params_of(nullptr, &t, &text, &y), needs},
        {"no timestep", runner_params_of(&x, nullptr, &text, &y), needs},
        {"an unaligned image", runner_params_of(&unaligned, &t, &text, &y), "h % config.patch_size == 0"},
        {"narrow text", runner_params_of(&x, &t, &narrow, &y), "expects text features [48, 5, 1]"},
        {"a short mask", runner_params_of(&x, &t, &text, &short_y), "expects a padding mask of 5 slots"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case keeps messages of earlier cases out of the count.
        vx_test::LogCapture log;
        EXPECT_TRUE(model.runner->compute(vx_test::kComputeThreads, c.params).empty());
        EXPECT_EQ(log.count(c.message), 1u);
    }
    // This holds only while every compute call on this runner is refused; a successful call added
    // earlier in the test would count its table builds.
    EXPECT_TRUE(model.runner->table_builds.empty()); // no graph was built
    EXPECT_EQ(model.runner->latent_error({16, 8, 3, 1}), "");
    // Height 6 does not divide into whole patches, whereas the height of 8 above does.
    EXPECT_NE(model.runner->latent_error({16, 6, 3, 1}), "");
}

TEST(IrisFamily, Record) {
    const ModelDefinition* record = find_model_definition(VERSION_IRIS_3B);
    // A missing record has to end the test here, since the lines below dereference the pointer.
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name, "Iris-3B");
    EXPECT_TRUE(record->traits.is_dit);
    EXPECT_TRUE(record->traits.pixel_space());
    EXPECT_EQ(record->default_prediction, VX_PRED_SD3_FLOW);
    EXPECT_EQ(record->default_flow_shift, 4.0f);
    EXPECT_EQ(record->latent_channels, 3);
    // Equals the patch size detected for the real network, so sizes aligned to this factor also
    // divide into whole patches.
    EXPECT_EQ(record->diffusion_model_down_factor, 16);
}

} // namespace
