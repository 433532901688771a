// The Ming-Image transformer and runner: detection of the projections, the
// rotary table (caption at 1 .. Lc, image at Lp + 1), a small network
// against the torch model of tests/fixtures/ming_image/generate.py (odd
// latent sides padded for the patches and cropped back, negated output), and
// the inputs the runner refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/ming_image/ming_image.h"
#include "model/diffusion/z_image/z_image_fixture.h"
#include "support/block_catalogue.h"
#include "support/capture.h"
#include "support/compute_threads.h"
#include "support/fan_in_runner.h"

namespace {

using MingImage::MingImageConfig;
using MingImage::MingImageRunner;
using z_image_test::input;
using z_image_test::kPrefix;

const std::vector<float>& ming_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/ming_image/refs.bin");
    return vx_test::reference_array(arrays, name);
}

// Width 256 in two heads of 128, 1 block per refiner, 2 layers, 16 latent
// channels, a 32-wide query condition.
MingImageConfig small_config(bool split) {
    MingImageConfig c;
    // Assigns only the ZImageConfig part of c. Members that MingImageConfig itself adds keep their
    // defaults until they are set.
    static_cast<ZImage::ZImageConfig&>(c) = z_image_test::small_config(2, 1);
    c.split_qkv                           = split;
    return c;
}

// The entries are derived from a model built with `c`, so detection is tested against the names
// and sizes the network itself declares.
TensorStorageMap catalogue(const MingImageConfig& c) {
    return vx_test::block_catalogue(MingImage::MingImageModel(c), kPrefix);
}

struct SeededMing : vx_test::FanInRunner<MingImageRunner> {
    // No configuration is passed along: the runner has only the entries and the prefix to learn
    // its sizes from.
    explicit SeededMing(const TensorStorageMap& entries) : FanInRunner(entries, kPrefix) {}
};

// The parameters hold pointers, not copies, so the tensors must outlive the result. The query
// condition travels as the ordinary context and the direct one in the family's own extra record;
// null stands for a missing condition.
DiffusionParams params_of(const vx::Tensor<float>* x, const vx::Tensor<float>* t, const vx::Tensor<float>* query,
                          const vx::Tensor<float>* direct) {
    DiffusionParams p;
    p.x       = x;
    p.timesteps = t;
    p.context = query;
    p.extra   = MingImageExtra{direct};
    return p;
}

TEST(MingImageConfig, ProjectionsFollowTheStoredAttention) {
    const TensorStorageMap split = catalogue(small_config(true));
    // Checks the catalogue first, so that the detection below is known to see separate
    // projections.
    EXPECT_NE(split.find(kPrefix + ".layers.0.attention.to_q.weight"), split.end());
    EXPECT_TRUE(MingImageConfig::detect_from_weights(split, kPrefix).split_qkv);
    const MingImageConfig split_seen = MingImageConfig::detect_from_weights(split, kPrefix);
    EXPECT_EQ(split_seen.num_kv_heads, 2); // the key rows: two heads of 128
    EXPECT_EQ(split_seen.num_layers, 2);
    EXPECT_EQ(split_seen.num_refiner_layers, 1);

    // One key/value head against two query heads: the detected 1 can't be a copy of the query head
    // count, nor the 2 found in the split case.
    MingImageConfig fused_config = small_config(false);
    fused_config.num_kv_heads    = 1;
    const TensorStorageMap fused = catalogue(fused_config);
    const MingImageConfig  seen  = MingImageConfig::detect_from_weights(fused, kPrefix);
    EXPECT_FALSE(seen.split_qkv);
    EXPECT_EQ(seen.num_kv_heads, 1);
}

TEST(MingImageRunner, RotaryTableKeepsRealTokens) {
    SeededMing m(catalogue(small_config(true)));
    // 7 caption tokens (Lp = 32), latent 7 x 5 -> 4 x 3 patches.
    const vx::Tensor<float> table = m.runner->rope_table({7, 5, 16, 1}, 7);
    // The length is 7 caption tokens plus 4 x 3 = 12 patches, 19 in all. The padding of the
    // caption up to 32 shifts the image positions but takes no place in the table.
    ASSERT_EQ(table.shape(), (vx::TensorShape{2, 2, 64, 19}));
    EXPECT_TRUE(vx_test::near(table.values(), ming_ref("model.pe"), 1e-5));
}

TEST(MingImageRunner, SmallNetworkMatchesTorch) {
    SeededMing              m(catalogue(small_config(true)));
    // The name and the element count determine the values, so changing either here would no longer
    // fit the stored model.y.
    const vx::Tensor<float> x      = input("ming.latent", {7, 5, 16, 1});
    const vx::Tensor<float> t({1}, {0.625f});
    const vx::Tensor<float> query  = input("ming.query", {32, 3, 1});
    const vx::Tensor<float> direct = input("ming.direct", {256, 4, 1});
    const vx::Tensor<float> out =
        m.runner->compute(vx_test::kComputeThreads, params_of(&x, &t, &query, &direct));
    // With patches of 2 the 7 x 5 latent is padded to 8 x 6 inside the network, and the result has
    // to come back at 7 x 5.
    ASSERT_EQ(out.shape(), (vx::TensorShape{7, 5, 16, 1}));
    EXPECT_TRUE(vx_test::near(out.values(), ming_ref("model.y"), 1e-4, 1e-4));
}

TEST(MingImageRunner, Refusals) {
    SeededMing                           m(catalogue(small_config(true)));
    const vx::Tensor<float>              x      = input("ming.latent", {7, 5, 16, 1});
    const vx::Tensor<float>              t({1}, {0.625f});
    const vx::Tensor<float>              query  = input("ming.query", {32, 3, 1});
    const vx::Tensor<float>              direct = input("ming.direct", {256, 4, 1});
    // Half the width of the valid direct condition, with the same number of tokens.
    const vx::Tensor<float>              narrow = input("ming.direct", {128, 4, 1});
    const std::vector<vx::Tensor<float>> refs   = {x};
    struct Case {
        const char*     name;
        DiffusionParams params;
        std::string     line;
    };
    // A complete set of valid parameters with references added, so nothing but the references can
    // cause the refusal. It points at refs, which stays alive to the end of the test.
    DiffusionParams with_refs = params_of(&x, &t, &query, &direct);
    with_refs.ref_latents     = &refs;
    const std::string both    = "Ming-Image requires both query and direct text conditions";
    // The last case passes the direct condition as the query too: its width of 256 meets an
    // expected 32. Both width cases share one message, since it names the two expected widths
    // together.
    const Case        cases[] = {
        {"reference latents", with_refs, "Ming-Image reference-image conditioning is not supported"},
        {"no query condition", params_of(&x, &t, nullptr, &direct), both},
        {"no direct condition", params_of(&x, &t, &query, nullptr), both},
        {"direct condition of another width", params_of(&x, &t, &query, &narrow), "expected [32, Lq] and [256, Ld]"},
        {"query condition of another width", params_of(&x, &t, &direct, &direct), "expected [32, Lq] and [256, Ld]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vx_test::LogCapture log;
        // Refusals return an empty tensor and log one line, so the same runner can go on to the
        // next case.
        EXPECT_TRUE(m.runner->compute(vx_test::kComputeThreads, c.params).empty());
        EXPECT_EQ(log.count(c.line), 1u);
    }
}

TEST(MingImageRunnerDeathTest, OtherFamilyRecordAborts) {
    // The threadsafe style runs the test binary anew for the child process instead of continuing
    // from a bare fork, which is unreliable once the parent has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SeededMing              m(catalogue(small_config(true)));
    const vx::Tensor<float> x = input("ming.latent", {7, 5, 16, 1});
    const vx::Tensor<float> t({1}, {0.625f});
    // The extra member is left unset. Unlike a null direct condition inside a MingImageExtra,
    // which is refused with a log line, a missing record ends the process.
    DiffusionParams         p;
    p.x         = &x;
    p.timesteps = &t;
    // The statement runs in the child process, and the pattern is searched for in what the child
    // writes to stderr.
    EXPECT_DEATH(m.runner->compute(1, p), "extra != nullptr");
}

} // namespace
