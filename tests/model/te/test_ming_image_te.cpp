// The Ming-Image text encoder: its host inputs (sequence, masks, rotary
// positions), the refusals of its configuration on metadata-only catalogues,
// and a small encoder (reached through the test-only configuration override)
// against the torch model of tests/fixtures/ming_image/generate.py.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/te/ming_image_te_fixture.h"
#include "support/compute_threads.h"

namespace {

using MingImageTE::MingImageTEConfig;
using MingImageTE::MingImageTextModel;
using MingImageTE::MingImageTextRunner;

using ming_image_test::small_text_config;

// Binds to the fixture's string without copying it. The prefix carries no trailing dot, so tensor
// names are formed by appending ".backbone..." and the like.
const std::string& kMingPrefix = ming_image_test::kTextPrefix;

TensorStorageMap ming_catalogue(const MingImageTEConfig& config) {
    return ming_image_test::text_catalogue(config);
}

MingImageTEConfig small_ming_config() {
    return small_text_config();
}

// Ten prompt ids, one start token, 256 query tokens and one end token make T = 10 + 1 + 256 + 1 =
// 268. The queries therefore occupy indices 11 to 266, and the checks below sit on the edges of
// these runs, where an offset wrong by one would show.
TEST(MingImageTEHostInputs, PromptOfTenIds) {
    const std::vector<int32_t> prompt = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    const auto                 in     = MingImageTE::make_host_inputs(prompt, 256, 600000.0f);
    const int64_t              T      = 268;
    ASSERT_EQ(in.ids.size(), size_t(T));
    EXPECT_EQ(std::vector<int32_t>(in.ids.begin(), in.ids.begin() + 10), prompt);
    EXPECT_EQ(in.ids[10], 157158);
    EXPECT_EQ(in.ids[11], 157157);
    EXPECT_EQ(in.ids[266], 157157);
    EXPECT_EQ(in.ids[267], 157159);

    // Positions are stored token by token with 32 values each, one per rotary pair, so token i and
    // pair k are found at i * 32 + k.
    auto pos = [&](int64_t i, int64_t k) { return in.positions[size_t(i * 32 + k)]; };
    for (int64_t k = 0; k < 32; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(pos(3, k), 3.0f);
        EXPECT_EQ(pos(10, k), 10.0f); // the start token
        EXPECT_EQ(pos(267, k), 12.0f); // the end token
        // The 256 queries advance the text position by a single step: the start token has 10, the
        // queries share 11 and the end token has 12. Odd pairs below 24 carry a centred query
        // index instead, so q = 0, 1, 116 and 255 give -116, -115, 0 and 139.
        for (int64_t q : {0, 1, 116, 255}) {
            const float expected = (k % 2 == 0 || k >= 24) ? 11.0f : float(q - 116);
            EXPECT_EQ(pos(11 + q, k), expected) << q;
        }
    }
    // The tables turn pair k by position / 600000^(k / 32).
    for (auto [i, k] : {std::pair<int64_t, int64_t>{3, 0}, {100, 1}, {100, 30}, {267, 17}}) {
        // Token 100 is query 100 - 11 = 89, so its pair 1 turns by 89 - 116 = -27 and covers a
        // negative position, while its pair 30 turns by the shared 11.
        const double angle = pos(i, k) * std::pow(600000.0, -double(k) / 32.0);
        EXPECT_NEAR(in.rope_cos[size_t(i * 32 + k)], std::cos(angle), 1e-6);
        EXPECT_NEAR(in.rope_sin[size_t(i * 32 + k)], std::sin(angle), 1e-6);
    }

    const float ninf = -std::numeric_limits<float>::infinity();
    // The mask is added to attention scores, row i being the token that attends and column j the
    // one attended to. The pairs straddle the diagonal: (20, 19) is open and (20, 21) is closed.
    // Queries follow the same causal rule, and so does the last query, which cannot see the end
    // token at 267.
    for (auto [i, j] : {std::pair<int64_t, int64_t>{0, 0}, {0, 1}, {20, 19}, {20, 21}, {267, 0}, {266, 267}}) {
        EXPECT_EQ(in.mask[size_t(i * T + j)], j > i ? ninf : 0.0f) << i << " " << j;
    }
    for (int64_t i = 0; i < T; ++i) {
        EXPECT_EQ(in.image_mask[size_t(i)], (i >= 11 && i <= 266) ? 1.0f : 0.0f) << i;
    }
    ASSERT_EQ(in.query_positions.size(), 256u);
    // These indices count within the query block and start at 0; they are not offset by the 11
    // tokens before it.
    EXPECT_EQ(in.query_positions[0], 0);
    EXPECT_EQ(in.query_positions[255], 255);
}

// Detection first has to recover the released sizes from tensor metadata alone. Each refusal then
// starts from that same catalogue and changes one thing, so the expected message can be tied to
// that change.
TEST(MingImageTEConfig, AcceptsOnlyTheReleasedShape) {
    const MingImageTEConfig real = MingImageTEConfig::released();
    {
        const MingImageTEConfig c = MingImageTEConfig::detect_from_weights(ming_catalogue(real), kMingPrefix);
        EXPECT_EQ(c.queries, 256);
        EXPECT_EQ(c.caption_dim, 2560);
        EXPECT_EQ(c.diffusion_dim, 3840);
        EXPECT_EQ(c.backbone.num_layers, 20);
        EXPECT_EQ(c.backbone.hidden_size, 2048);
        EXPECT_EQ(c.connector.num_layers, 28);
        EXPECT_EQ(c.connector.hidden_size, 1536);
    }

    const std::string int8     = "Ming-Image INT8/W4A8 text encoder experts are not supported; use the BF16 text encoder";
    const std::string missing  = "Ming-Image requires the learned queries, connector and both condition projections";
    const std::string shape    = "unsupported Ming-Image text encoder configuration";
    // Edits a copy of the released configuration and rebuilds the whole catalogue from it, so that
    // every tensor shape depending on the edited size changes consistently.
    auto              reshaped = [&](auto edit) {
        MingImageTEConfig c = real;
        edit(c);
        return ming_catalogue(c);
    };
    struct Case {
        const char*      name;
        TensorStorageMap weights;
        std::string      message;
    };
    std::vector<Case> cases;
    {
        TensorStorageMap  w      = ming_catalogue(real);
        const std::string expert = kMingPrefix + ".backbone.layers.3.mlp.experts.down_proj.weight";
        // Indexing the map with a missing name would insert a new entry, so the name is checked
        // before its type is changed. A single I8 expert tensor is enough to draw the INT8
        // message.
        ASSERT_NE(w.find(expert), w.end());
        w[expert].type = GGML_TYPE_I8;
        cases.push_back({"int8 experts", w, int8});
    }
    // One tensor is dropped per case: a projection weight, the learned queries or the output
    // projection. All three share one message, which does not say which tensor is absent.
    for (const char* gone : {".proj_directvlm.1.weight", ".query_tokens_dict.16x16", ".proj_out.weight"}) {
        TensorStorageMap w;
        for (const auto& [name, t] : ming_catalogue(real)) {
            if (name != kMingPrefix + gone) {
                w[name] = t;
            }
        }
        cases.push_back({gone, w, missing});
    }
    cases.push_back({"connector of 24 layers", reshaped([](auto& c) { c.connector.num_layers = 24; }), shape});
    cases.push_back({"backbone of 16 layers", reshaped([](auto& c) { c.backbone.num_layers = 16; }), shape});
    cases.push_back({"128 queries", reshaped([](auto& c) { c.queries = 128; }), shape});
    cases.push_back({"caption width 2048", reshaped([](auto& c) { c.caption_dim = 2048; }), shape});
    cases.push_back({"direct width 4096", reshaped([](auto& c) { c.diffusion_dim = 4096; }), shape});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The message is compared exactly, so a refusal for a different reason fails too. An
        // exception of another type is not caught here and fails the test.
        try {
            MingImageTEConfig::detect_from_weights(c.weights, kMingPrefix);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// A small encoder under the override, weights by the generator's rules.
struct SmallEncoder : vx_test::ResidentRunner<MingImageTextRunner> {
    // Members are initialised before the constructor body runs, so the override is already in
    // force when the body builds the runner. Without it the constructor refuses the small shape,
    // as the last test shows.
    vx_test::ScopedNetworkOverride shape{"ming_image_text", ming_image_test::text_override()};
    SmallEncoder() {
        adopt(std::make_unique<MingImageTextRunner>(vx_test::helper_backend(), ming_catalogue(small_ming_config()), kMingPrefix,
                                                    manager),
              vx_test::helper_backend());
        ming_image_test::fill_text_params(tensors);
    }
};

TEST(MingImageTE, SmallEncoderMatchesTorch) {
    SmallEncoder            e;
    const vx::Tensor<float> out = e.runner->compute(vx_test::kComputeThreads, {3, 1, 4, 1, 5});
    // The first extent varies fastest: 13 rows of 40 values, with value c of row t at t * 40 + c.
    // The first 8 rows are the query condition, which leaves 5, as many as the prompt has ids.
    ASSERT_EQ(out.shape(), (vx::TensorShape{40, 13}));
    // The query condition is zero past its width of 24.
    for (int64_t t = 0; t < 8; ++t) {
        for (int64_t c = 24; c < 40; ++c) {
            ASSERT_EQ(out.values()[size_t(t * 40 + c)], 0.0f) << t << " " << c;
        }
    }
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/ming_image/refs.bin");
    EXPECT_TRUE(vx_test::near(out.values(), vx_test::reference_array(arrays, "te"), 1e-3));

    // An empty prompt yields an empty tensor and does not throw.
    EXPECT_TRUE(e.runner->compute(vx_test::kComputeThreads, {}).empty());
}

// Uses the same catalogue as SmallEncoder but with no override alive, so the constructor itself
// must throw. This also relies on the override of the test above having ended with its scope.
TEST(MingImageTE, SmallShapeRefusedWithoutTheOverride) {
    try {
        MingImageTextRunner runner(vx_test::helper_backend(), ming_catalogue(small_ming_config()), kMingPrefix, nullptr);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unsupported Ming-Image text encoder configuration");
    }
}

} // namespace
