// The ZoduRuv-U3 latent upscaler: its block lists read off the checkpoint's
// names, the checkpoints it refuses, the checks of a latent and a target
// size, and the two stages with the host resize between them against the
// torch reference of tests/fixtures/minimax_h3_latent_upscaler/generate.py.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "model/upscaler/minimax_h3_latent_upscaler.h"
#include "model/upscaler/upscaler_fixture.h"
#include "support/capture.h"

namespace {

using MiniMaxH3VUpsampler::MiniMaxH3LatentUpscaler;
using MiniMaxH3VUpsampler::MiniMaxH3LatentUpscalerConfig;
using MiniMaxH3VUpsampler::MiniMaxH3LatentUpscalerRunner;
using List = std::vector<int32_t>;

const char* const kPrefix = "h3_latent_upscaler";

// A tensor by its name without the prefix, and its extents in ggml order, innermost first.
struct Entry {
    std::string          name;
    std::vector<int64_t> ne;
};

// Every entry is stored as F16. The name is both the map key and the tensor's own name, so a later
// entry with the same name replaces an earlier one. An empty prefix adds no leading dot.
TensorStorageMap catalogue_of(const std::vector<Entry>& entries, const std::string& prefix = kPrefix) {
    TensorStorageMap map;
    for (const Entry& e : entries) {
        const std::string name = prefix.empty() ? e.name : prefix + "." + e.name;
        map[name]              = vx_test::storage(name, GGML_TYPE_F16, e.ne);
    }
    return map;
}

// The names of a checkpoint with 32 working channels, embedding width 8 and
// these blocks (temporal kernel `k`).
std::vector<Entry> checkpoint(const List& in_res, const List& in_temporal, const List& out_res,
                              const List& out_temporal, int64_t k = 3) {
    // These are the tensors the sizes are read from: the conv_in bias gives the 32 working
    // channels, the conv_out bias the 24 latent channels, and the first extent of embed.2.weight
    // the embedding width of 8. The conv_in kernel folds both channel counts into 24 * 32 = 768,
    // which cannot be split without a bias.
    std::vector<Entry> e = {{"conv_in.weight", {3, 3, 3, 24 * 32}}, {"conv_in.bias", {32}},
                            {"embed.0.weight", {1, 8}},           {"embed.2.weight", {8, 8}},
                            {"norm_out.weight", {32}},            {"conv_out.bias", {24}}};
    for (const auto& [chain, res, temporal] : {std::tuple{"in_blocks.", in_res, in_temporal},
                                                std::tuple{"out_blocks.", out_res, out_temporal}}) {
        // A residual block is recognised by names such as in_layers, emb_layers and out_layers, a
        // temporal one by dwconv and pwconv. Both kinds share one numbering within a chain, so a
        // chain of {0, 1, 3} and {2} has no gap.
        for (int32_t i : res) {
            const std::string b = chain + std::to_string(i);
            e.push_back({b + ".in_layers.0.weight", {32}});
            e.push_back({b + ".emb_layers.1.weight", {8, 64}});
            e.push_back({b + ".out_layers.2.bias", {32}});
        }
        for (int32_t i : temporal) {
            const std::string b = chain + std::to_string(i);
            // The temporal kernel size is the third extent of this weight, and detection has no
            // other source for it.
            e.push_back({b + ".dwconv.weight", {1, 1, k, 32}});
            e.push_back({b + ".pwconv.bias", {32}});
        }
    }
    return e;
}

// Takes the list by value, so the caller's entries are left unchanged and calls can be nested.
std::vector<Entry> with(std::vector<Entry> entries, const std::vector<Entry>& more) {
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

// Names are compared whole and without a prefix, so this has to run before catalogue_of adds one.
// A name that isn't in the list is ignored.
std::vector<Entry> without(std::vector<Entry> entries, const std::vector<std::string>& names) {
    auto gone = [&](const Entry& e) { return std::find(names.begin(), names.end(), e.name) != names.end(); };
    entries.erase(std::remove_if(entries.begin(), entries.end(), gone), entries.end());
    return entries;
}

const std::vector<float>& minimax_h3_ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/h3_latent_upscaler/refs.bin");
    return vx_test::reference_array(arrays, name);
}

TEST(MiniMaxH3LatentUpscalerConfig, BlockListsFromNames) {
    struct Case {
        const char*        what;
        std::vector<Entry> entries;
        List               in_res, in_temporal, out_res, out_temporal;
        int32_t            kernel;
    };
    // In the second case the input kernels are 4 at block 3 and 5 at block 1, with 7 in the output
    // chain; the expected 5 shows that the lowest input index wins, whatever the listing order. A
    // temporal block known by its pwconv alone leaves the kernel at 1. The last case fixes how
    // indices are parsed: " 2z" counts as 2, while "x", a name ending right after its index, and
    // another chain's name add nothing. A block with several tensors is listed once.
    const Case cases[] = {
        {"temporal block inside the input chain", checkpoint({0, 1, 3}, {2}, {0}, {1}, 3), {0, 1, 3}, {2}, {0}, {1}, 3},
        // The first input-chain kernel in index order decides, not the output chain's.
        {"kernel of the lowest input temporal block",
         with(checkpoint({0, 2}, {}, {0, 1}, {2}, 7),
              {{"in_blocks.3.dwconv.weight", {1, 1, 4, 32}}, {"in_blocks.1.dwconv.weight", {1, 1, 5, 32}}}),
         {0, 2},
         {1, 3},
         {0, 1},
         {2},
         5},
        {"kernel from the output chain", checkpoint({0}, {}, {0}, {1}, 4), {0}, {}, {0}, {1}, 4},
        {"no temporal block: a kernel of one", checkpoint({0, 1}, {}, {0}, {}), {0, 1}, {}, {0}, {}, 1},
        {"temporal block names without a kernel",
         with(checkpoint({0}, {}, {0}, {}), {{"in_blocks.1.pwconv.weight", {1}}}),
         {0}, {1}, {0}, {}, 1},
        {"an index in both lists, other names skipped",
         with(checkpoint({0, 1}, {1}, {0}, {}),
              {{"in_blocks.1.skip.weight", {1}}, {"in_blocks.x.in_layers.0.weight", {1}}, {"in_blocks.2", {1}},
               {"in_blocks. 2z.out_norm.weight", {32}}, {"mid_blocks.9.in_layers.0.weight", {1}}}),
         {0, 1, 2},
         {1},
         {0},
         {},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture          log;
        const MiniMaxH3LatentUpscalerConfig got =
            MiniMaxH3LatentUpscalerConfig::detect_from_weights(catalogue_of(c.entries), kPrefix);
        EXPECT_TRUE(got.valid);
        EXPECT_EQ(got.in_channels, 24);
        EXPECT_EQ(got.mid_channels, 32);
        EXPECT_EQ(got.embed_dim, 8);
        EXPECT_EQ(got.in_res, c.in_res);
        EXPECT_EQ(got.in_temporal, c.in_temporal);
        EXPECT_EQ(got.out_res, c.out_res);
        EXPECT_EQ(got.out_temporal, c.out_temporal);
        EXPECT_EQ(got.temporal_kernel, c.kernel);
        EXPECT_EQ(log.count("h3 latent upsampler: in_channels = 24, mid_channels = 32"), 1u);
    }
    // Sizes without the biases come from a five-dimensional input kernel; a
    // packed 4-bit embedding weight holds two values a stored element; names
    // outside the prefix are not read.
    TensorStorageMap map =
        catalogue_of(without(checkpoint({0}, {}, {0}, {}), {"conv_in.bias", "conv_out.bias"}), "up");
    // The five-dimensional kernel keeps the channel counts apart, output first: 48 working
    // channels, then 16 latent ones. Both biases were removed above, so these numbers can come
    // from here alone.
    const int64_t    five[] = {48, 16, 3, 3, 3};
    map["up.conv_in.weight"]                 = TensorStorage("up.conv_in.weight", GGML_TYPE_F16, five, 5, 0);
    // An extent of 32 stored elements with two values in each gives an embedding width of 64.
    map["up.embed.2.weight"].ne[0]           = 32;
    map["up.embed.2.weight"].w4_convrot_kind = 1;
    // This name lacks the "up" prefix. Were it read, block 7 would appear in in_temporal and the
    // kernel would be 9 instead of the 1 expected below.
    map["in_blocks.7.dwconv.weight"] = vx_test::storage("in_blocks.7.dwconv.weight", GGML_TYPE_F16, {1, 1, 9, 48});
    vx_test::LogCapture log;
    const MiniMaxH3LatentUpscalerConfig got = MiniMaxH3LatentUpscalerConfig::detect_from_weights(map, "up");
    EXPECT_TRUE(got.valid);
    EXPECT_EQ(got.mid_channels, 48);
    EXPECT_EQ(got.in_channels, 16);
    EXPECT_EQ(got.embed_dim, 64);
    EXPECT_EQ(got.in_temporal, List{});
    EXPECT_EQ(log.count("h3 latent upsampler: in_channels = 16, mid_channels = 48, in_res = 1, in_temporal = 0, "
                        "out_res = 1, out_temporal = 0, temporal_kernel = 1, embed_dim = 64"),
              1u);
}

// A refused checkpoint logs why, the runner builds no network and says so on
// every call.
TEST(MiniMaxH3LatentUpscalerConfig, RefusedCheckpoints) {
    // lists_empty tells at which point detection gave up. Attention blocks, a missing conv_in and
    // unreadable channels are refused with the block lists still empty; missing residual blocks
    // and gaps are found by looking at the lists, which then stay filled in the refused config.
    struct Case {
        const char*        what;
        TensorStorageMap   map;
        const char*        error;
        bool               lists_empty;
    };
    // Both ways to the channel counts are closed: the conv_in bias is gone, leaving a
    // four-dimensional kernel that cannot be split, and the conv_out bias has an extent of zero.
    TensorStorageMap no_channels = catalogue_of(without(checkpoint({0}, {}, {0}, {}), {"conv_in.bias"}));
    no_channels[std::string(kPrefix) + ".conv_out.bias"].ne[0] = 0;
    // Gaps are looked for in the residual and temporal indices taken together: {0, 1, 3} lacks 2
    // here, though the same list passes when a temporal block fills that place. A chain must start
    // at 0, and a negative index is reported under its own number. A temporal block alone doesn't
    // make a chain, as each chain needs a residual one.
    const Case cases[] = {
        {"attention in a chain block",
         catalogue_of(with(checkpoint({0, 1}, {2}, {0}, {}), {{"out_blocks.0.attn.qkv.weight", {32, 96}}})),
         "h3 latent upsampler: attention blocks are not supported by the v1 runner", true},
        {"no input convolution", catalogue_of({{"conv_out.bias", {24}}}),
         "h3 latent upsampler: 'conv_in.weight' not found under prefix 'h3_latent_upscaler'", true},
        {"prefix not matching", catalogue_of(checkpoint({0}, {}, {0}, {}), "other"),
         "h3 latent upsampler: 'conv_in.weight' not found under prefix 'h3_latent_upscaler'", true},
        {"channel counts not readable", no_channels,
         "h3 latent upsampler: could not infer channel counts from the checkpoint", true},
        {"output chain without residual blocks", catalogue_of(checkpoint({0}, {}, {}, {0})),
         "h3 latent upsampler: no res blocks found in the checkpoint", false},
        {"a gap in the input chain", catalogue_of(checkpoint({0, 1, 3}, {}, {0}, {})),
         "h3 latent upsampler: in_blocks has no block 2", false},
        {"a gap at the start of the output chain", catalogue_of(checkpoint({0}, {}, {1}, {2})),
         "h3 latent upsampler: out_blocks has no block 0", false},
        {"a negative index", catalogue_of(checkpoint({-1, 0}, {}, {0}, {})),
         "h3 latent upsampler: in_blocks has no block -1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_test::LogCapture          log;
        const MiniMaxH3LatentUpscalerConfig got = MiniMaxH3LatentUpscalerConfig::detect_from_weights(c.map, kPrefix);
        EXPECT_FALSE(got.valid);
        // Counted before the runner is built from the same map, so that the single message belongs
        // to this direct call.
        EXPECT_EQ(log.count(c.error), 1u);
        // Where the lists are expected to be filled, this asks that at least one of them has an
        // entry, not all four.
        EXPECT_EQ(got.in_res.empty() && got.in_temporal.empty() && got.out_res.empty() && got.out_temporal.empty(),
                  c.lists_empty);

        MiniMaxH3LatentUpscalerRunner runner(vx_test::helper_backend(), c.map, kPrefix, nullptr);
        EXPECT_EQ(runner.network(), nullptr);
        EXPECT_EQ(log.count("unsupported H3 latent upsampler config: in_channels="), 1u);
        std::map<std::string, ggml_tensor*> tensors;
        runner.get_param_tensors(tensors);
        EXPECT_TRUE(tensors.empty());
        // The latent and target would pass the input checks (24 channels, an even target, an
        // enlargement), so the empty result is due to the missing network.
        EXPECT_EQ(runner.compute(1, vx::Tensor<float>({2, 2, 1, 24}), 4, 4).numel(), 0);
        EXPECT_EQ(log.count("H3 latent upsampler is not loaded"), 1u);
    }
}

// A runner over a checkpoint of these blocks (32 channels, embedding 8),
// its weights the fan-in values of their names without the prefix.
struct SeededH3 : upscaler_test::SeededUpscaler<MiniMaxH3LatentUpscalerRunner> {
    // The config is used to build a module, whose tensor names and shapes become the catalogue;
    // the runner then detects its own config from that catalogue. A seeded runner therefore also
    // tests detection on the names the network really uses. in_channels keeps its default, which
    // must agree with the 24 channels of the test latents. The last lambda drops the prefix and
    // its dot, so the weight values don't depend on the prefix.
    SeededH3(const List& in_res, const List& in_temporal, const List& out_res, const List& out_temporal, int32_t k)
        : SeededUpscaler(
              vx_test::made_by,
              [&](const std::shared_ptr<vx_test::TestResidencyManager>& m) {
                  MiniMaxH3LatentUpscalerConfig config;
                  config.mid_channels    = 32;
                  config.embed_dim       = 8;
                  config.temporal_kernel = k;
                  config.in_res          = in_res;
                  config.in_temporal     = in_temporal;
                  config.out_res         = out_res;
                  config.out_temporal    = out_temporal;
                  return std::make_unique<MiniMaxH3LatentUpscalerRunner>(
                      vx_test::helper_backend(), vx_test::block_catalogue(MiniMaxH3LatentUpscaler(config), kPrefix), kPrefix,
                      m);
              },
              [](const std::string& name) { return name.substr(std::string(kPrefix).size() + 1); }) {}
};

// The values depend on the given name and the element count, so the name must be the one the
// reference was generated with wherever the output is compared.
vx::Tensor<float> latent(const std::string& name, const vx::TensorShape& shape) {
    vx::Tensor<float> x(shape);
    x.values() = vx_test::fixture_values(name + ".x", x.numel(), -3.0, 3.0);
    return x;
}

TEST(MiniMaxH3LatentUpscaler, MatchesTorch) {
    struct Case {
        const char*      name;
        List             in_res, in_temporal, out_res, out_temporal;
        int32_t          k;
        vx::TensorShape  shape;
        int64_t          tw, th;
        vx::TensorShape  want;
    };
    // The first case enlarges 4x3 to 6x4, so the two axes have different ratios, 1.5 and 1.33, and
    // the input height is odd. The second doubles the width alone, has an even kernel of 2, starts
    // its output chain with a temporal block and keeps its batch extent. Frames and channels are
    // unchanged in both.
    const Case cases[] = {
        {"h3_up_a", {0, 1, 3}, {2}, {0}, {1}, 3, {4, 3, 3, 24}, 6, 4, {6, 4, 3, 24}},
        {"h3_up_b", {0}, {1}, {1}, {0}, 2, {2, 2, 2, 24, 1}, 4, 2, {4, 2, 2, 24, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SeededH3 seeded(c.in_res, c.in_temporal, c.out_res, c.out_temporal, c.k);
        ASSERT_NE(seeded.runner->network(), nullptr);
        // The kernel wasn't handed to the runner directly: it was read back from the catalogue's
        // shapes.
        EXPECT_EQ(seeded.runner->config.temporal_kernel, c.k);
        const vx::Tensor<float> y =
            seeded.runner->compute(vx_test::kComputeThreads, latent(c.name, c.shape), c.tw, c.th);
        upscaler_test::expect_matches(y, c.want, minimax_h3_ref(std::string(c.name) + ".y"), 1e-3);
    }
}

// The checks of a latent and a target size, each refusing before any graph
// is built; the sizes at the edge of what is accepted run.
TEST(MiniMaxH3LatentUpscaler, InputChecks) {
    // One runner takes all the cases in turn, so the accepted ones at the end also show that
    // earlier refusals left it working.
    SeededH3 seeded({0}, {1}, {0}, {}, 3);
    ASSERT_NE(seeded.runner->network(), nullptr);
    struct Case {
        vx::TensorShape shape;
        int64_t         tw, th;
        const char*     error; // null: accepted
    };
    // The scale is the mean of the two axis ratios: 4x4 to 2x4 gives (0.5 + 1) / 2 = 0.750 and is
    // refused. 2000x2 to 1998x2 gives (0.999 + 1) / 2 = 0.9995 and is accepted, so the limit of
    // 1.0 has a little slack, and one axis may shrink slightly. Zero and -2 are even numbers, so
    // they reach the message about positive sizes and not the one about even sizes.
    const Case cases[] = {
        {{4, 4, 2, 24}, 97, 8, "target latent size must be even (pixel size a multiple of 32), got 97x8"},
        {{4, 4, 2, 24}, 8, 7, "target latent size must be even (pixel size a multiple of 32), got 8x7"},
        {{4, 4, 2, 24}, 2, 4, "only supports upscaling (scale >= 1.0), got 0.750"},
        {{4, 4, 2, 24, 2}, 8, 8, "currently supports batch size 1, got batch=2"},
        {{4, 4, 2, 48}, 8, 8, "requires 24 channels, got model=24 input=48"},
        {{4, 4, 24}, 8, 8, "expects a 4D or 5D video latent, got dim=3"},
        {{4, 4, 2, 24}, 0, 8, "target latent size must be positive, got 0x8"},
        {{4, 4, 2, 24}, 12, -2, "target latent size must be positive, got 12x-2"},
        {{4, 0, 2, 24}, 8, 8, "expects a non-empty latent"},
        {{2000, 2, 1, 24}, 1998, 2, nullptr},
        {{4, 2, 2, 24, 1}, 4, 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vx::tensor_shape_to_string(c.shape) + " -> " + std::to_string(c.tw) + "x" + std::to_string(c.th));
        vx_test::LogCapture     log;
        const vx::Tensor<float> x = latent("h3_checks", c.shape);
        const vx::Tensor<float> y = seeded.runner->compute(vx_test::kComputeThreads, x, c.tw, c.th);
        // A refusal is an empty tensor with one message, not an exception. The text is matched
        // together with its leading words, so the wording of the log is part of what is tested.
        if (c.error != nullptr) {
            EXPECT_EQ(y.numel(), 0);
            EXPECT_EQ(log.count(std::string("H3 latent upsampler ") + c.error), 1u);
            continue;
        }
        // The expected shape starts as a copy of the input's, which carries over the rank, frames,
        // channels and any batch extent; width and height alone are replaced.
        vx::TensorShape want = c.shape;
        want[0]              = c.tw;
        want[1]              = c.th;
        EXPECT_EQ(y.shape(), want);
        // An accepted latent must log nothing under this name, which also rules out a warning at
        // the edge of the allowed scale.
        EXPECT_EQ(log.count("H3 latent upsampler"), 0u);
    }
}

} // namespace
