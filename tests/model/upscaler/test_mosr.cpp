// The MoSR upscaler: its sizes read off the checkpoint's names and shapes,
// the sizes it refuses, and the network against the torch reference at
// scale 2 (a value part beside the depthwise channels) and 3 (the depthwise
// channels alone).

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "model/upscaler/mosr.h"
#include "model/upscaler/upscaler_fixture.h"
#include "support/capture.h"

namespace {

using upscaler_test::SeededUpscaler;

// Weights described only by name and shape go into a catalogue, from which the config is detected
// and a MoSR runner is built. The tests follow that path in stages: detection alone, then the
// runner's refusal of unusable sizes, then computed images and finally the cut names of the graph.
// In the last two, a MoSRNet built from a chosen config supplies the catalogue, so detection has
// to recover that config from the network's own parameter names and shapes. Only the torch
// comparison and the channel check after it need weight values; elsewhere the runner gets a null
// manager and computes no image.
struct MosrEntry {
    std::string          name;
    std::vector<int64_t> ne;
};

// Entries are keyed by name, so a later entry replaces an earlier one of the same name.
TensorStorageMap mosr_catalogue_of(const std::vector<MosrEntry>& entries) {
    TensorStorageMap map;
    for (const MosrEntry& e : entries) {
        map[e.name] = vx_test::storage(e.name, GGML_TYPE_F16, e.ne);
    }
    return map;
}

// The four markers of a checkpoint with these sizes and upsampler channels,
// and gblocks indices up to `last_index`.
std::vector<MosrEntry> markers(int64_t in_ch, int64_t dim, int64_t fc1_out, int64_t conv_ch, int64_t k, int64_t up,
                           int last_index) {
    // Shapes are in ggml order, kernel width and height first and output channels last. The
    // depthwise kernel has 1 in its input place, so its channel count can only be read from the
    // last extent.
    std::vector<MosrEntry> e = {{"gblocks.0.weight", {3, 3, in_ch, dim}},
                            {"gblocks.1.fc1.weight", {3, 3, dim, fc1_out}},
                            {"gblocks.1.conv.weight", {k, k, 1, conv_ch}},
                            {"upsampler.0.weight", {3, 3, dim, up}}};
    // This entry sets the highest gblocks index, from which the block count follows as the index
    // minus 5: 29 gives 24 blocks, 7 gives 2 and 5 gives none. An index of 0 would overwrite the
    // first marker in the catalogue.
    e.push_back({"gblocks." + std::to_string(last_index) + ".weight", {1, 1, dim, dim}});
    return e;
}

TEST(MosrConfig, SizesFromNamesAndShapes) {
    struct Case {
        const char*        what;
        std::vector<MosrEntry> entries;
        MoSRConfig         want; // scale, n_block, in_ch, dim, hidden, conv_ch, kernel_size
        bool               logged;
    };
    // The scale solves up = in_ch * scale * scale: 48 = 3 * 16 gives 4, 27 = 3 * 9 gives 3, and 16
    // with four input channels gives 2. For 30 the quotient 10 is no square, so the scale is 0
    // while the other sizes are still read. The hidden width is half of fc1's output rounded down,
    // so 97 gives 48. A marker that is absent or not four-dimensional leaves the same values as an
    // empty catalogue, with zero blocks.
    const Case cases[] = {
        {"upsampler 48", markers(3, 64, 192, 64, 7, 48, 29), {4, 24, 3, 64, 96, 64, 7}, true},
        {"upsampler 12", markers(3, 64, 192, 64, 7, 12, 29), {2, 24, 3, 64, 96, 64, 7}, true},
        {"upsampler 27", markers(3, 32, 97, 16, 5, 27, 9), {3, 4, 3, 32, 48, 16, 5}, true},
        {"upsampler 30", markers(3, 64, 192, 64, 7, 30, 29), {0, 24, 3, 64, 96, 64, 7}, true},
        {"four input channels", markers(4, 8, 16, 8, 3, 16, 7), {2, 2, 4, 8, 8, 8, 3}, true},
        {"no upsampler",
         {{"gblocks.0.weight", {3, 3, 3, 64}},
          {"gblocks.1.fc1.weight", {3, 3, 64, 192}},
          {"gblocks.1.conv.weight", {7, 7, 1, 64}}},
         {4, 0, 3, 64, 96, 64, 7},
         false},
        {"a marker stored in three dimensions",
         {{"gblocks.0.weight", {3, 3, 3, 64}},
          {"gblocks.1.fc1.weight", {3, 3, 64, 192}},
          {"gblocks.1.conv.weight", {7, 7, 64}},
          {"upsampler.0.weight", {3, 3, 64, 48}}},
         {4, 0, 3, 64, 96, 64, 7},
         false},
        {"empty", {}, {4, 0, 3, 64, 96, 64, 7}, false},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case keeps the lines of earlier cases out of the count.
        vx_test::LogCapture log;
        const MoSRConfig    got = MoSRConfig::detect_from_weights(mosr_catalogue_of(c.entries), "");
        EXPECT_EQ(got.scale, c.want.scale) << c.what;
        EXPECT_EQ(got.n_block, c.want.n_block) << c.what;
        EXPECT_EQ(got.in_ch, c.want.in_ch) << c.what;
        EXPECT_EQ(got.dim, c.want.dim) << c.what;
        EXPECT_EQ(got.hidden, c.want.hidden) << c.what;
        EXPECT_EQ(got.conv_ch, c.want.conv_ch) << c.what;
        EXPECT_EQ(got.kernel_size, c.want.kernel_size) << c.what;
        // The line is logged only when all four markers are usable, which tells detected sizes
        // from defaults that happen to be equal.
        EXPECT_EQ(log.count("mosr: scale = "), c.logged ? 1u : 0u) << c.what;
    }
    // Under a prefix, with index names that are not numbers skipped.
    std::vector<MosrEntry> entries = markers(3, 64, 192, 32, 7, 48, 7);
    entries.push_back({"gblocks.x.weight", {1}});
    // The markers stop at index 7, which alone would give 2 blocks. The expected 7 blocks come
    // from index 12, as 12 - 5 = 7.
    entries.push_back({"gblocks.12", {1}});
    entries.push_back({"gblocks.12z.weight", {1}});
    for (MosrEntry& e : entries) {
        e.name = "up." + e.name;
    }
    // Added after the renaming loop, so it lacks the "up." prefix and must not count; if it did,
    // there would be 40 - 5 = 35 blocks.
    entries.push_back({"gblocks.40.weight", {1}});
    vx_test::LogCapture log;
    const MoSRConfig    got = MoSRConfig::detect_from_weights(mosr_catalogue_of(entries), "up");
    EXPECT_EQ(got.n_block, 7);
    EXPECT_EQ(
        log.count("mosr: scale = 4, n_block = 7, in_ch = 3, dim = 64, hidden = 96, conv_ch = 32, kernel_size = 7"), 1u);
}

TEST(Mosr, RefusedSizesBuildNoNetwork) {
    struct Case {
        const char*        what;
        std::vector<MosrEntry> entries;
        bool               built;
    };
    // Each refused case is meant to break one limit. The four-channel case uses 16 = 4 * 2 * 2 so
    // that its scale stays valid, and the case without a hidden width (1 / 2 = 0) also sets the
    // depthwise channels to 0 so that they are not wider than it. The last two cases sit on either
    // side of the limit, since an index of kMaxBlocks + 5 means exactly kMaxBlocks blocks.
    const Case cases[] = {
        {"usable", markers(3, 8, 16, 8, 3, 12, 7), true},
        {"no integer scale", markers(3, 8, 16, 8, 3, 30, 7), false},
        {"depthwise wider than the hidden width", markers(3, 8, 16, 12, 3, 12, 7), false},
        {"four image channels", markers(4, 8, 16, 8, 3, 16, 7), false},
        {"no gated block", markers(3, 8, 16, 8, 3, 12, 5), false},
        {"markers missing", {{"gblocks.0.weight", {3, 3, 3, 8}}}, false},
        {"even kernel", markers(3, 8, 16, 8, 4, 12, 7), false},
        {"no hidden width", markers(3, 8, 1, 0, 3, 12, 7), false},
        {"no features", markers(3, 0, 16, 8, 3, 12, 7), false},
        {"as many blocks as a network holds", markers(3, 8, 16, 8, 3, 12, MoSR::kMaxBlocks + 5), true},
        {"more blocks than a network holds", markers(3, 8, 16, 8, 3, 12, MoSR::kMaxBlocks + 6), false},
    };
    for (const Case& c : cases) {
        // Construction itself must not fail on bad sizes: a refused runner still exists, with a
        // null network and no parameters.
        MoSR runner(vx_test::helper_backend(), mosr_catalogue_of(c.entries), nullptr);
        EXPECT_EQ(runner.network() != nullptr, c.built) << c.what;
        std::map<std::string, ggml_tensor*> tensors;
        runner.get_param_tensors(tensors);
        EXPECT_EQ(tensors.empty(), !c.built) << c.what;
        // Only refused runners are asked for a graph and a result. They must answer with a null
        // graph and an empty tensor, even though the image itself is a valid three-channel one.
        if (!c.built) {
            EXPECT_EQ(runner.build_graph(upscaler_test::image("mosr_x3", 5, 4, 1)), nullptr) << c.what;
            EXPECT_EQ(runner.compute(1, upscaler_test::image("mosr_x3", 5, 4, 1)).numel(), 0) << c.what;
        }
    }
}

// The name selects both the input image "<name>.x" and the reference "<name>.y"; w, h and n are
// the input's width, height and batch size.
struct MosrNetworkCase {
    const char* name;
    MoSRConfig  config;
    int64_t     w, h, n;
};

TEST(Mosr, MatchesTorch) {
    // The first config has 24 hidden and 16 depthwise channels, which leaves 8 for the value part;
    // in the second both are 16, which leaves none.
    const MosrNetworkCase cases[] = {{"mosr_x2", {2, 2, 3, 16, 24, 16, 7}, 7, 6, 2},
                                 {"mosr_x3", {3, 2, 3, 16, 16, 16, 3}, 5, 4, 1}};
    for (const MosrNetworkCase& c : cases) {
        MoSRNet              net(c.config);
        SeededUpscaler<MoSR> seeded(upscaler_test::catalogue_of(net));
        const MoSRConfig&    got = seeded.runner->config;
        // Fatal, because the compute below needs a network.
        ASSERT_NE(seeded.runner->network(), nullptr) << c.name;
        EXPECT_EQ(got.scale, c.config.scale) << c.name;
        EXPECT_EQ(got.n_block, 2) << c.name;
        EXPECT_EQ(got.hidden, c.config.hidden) << c.name;
        EXPECT_EQ(got.conv_ch, c.config.conv_ch) << c.name;
        EXPECT_EQ(got.kernel_size, c.config.kernel_size) << c.name;
        const vx::Tensor<float> y =
            seeded.runner->compute(vx_test::kComputeThreads, upscaler_test::image(c.name, c.w, c.h, c.n));
        const int64_t s = c.config.scale;
        // Width and height grow by the scale while channels and batch stay: 7x6 becomes 14x12 at
        // scale 2, and 5x4 becomes 15x12 at scale 3. The tolerance bounds the largest absolute
        // difference of any element.
        upscaler_test::expect_matches(y, {c.w * s, c.h * s, 3, c.n}, upscaler_test::ref(std::string(c.name) + ".y"),
                                      1e-3);
    }
    // An image of four channels is refused, not computed.
    MoSRNet              net(cases[1].config);
    SeededUpscaler<MoSR> seeded(upscaler_test::catalogue_of(net));
    vx_test::LogCapture  log;
    // The third extent is the channel count, 4 here. The network is the usable scale 3 one, so the
    // refusal can only come from the input.
    EXPECT_EQ(seeded.runner->compute(1, vx::Tensor<float>({5, 4, 4, 1})).numel(), 0);
    EXPECT_EQ(log.count("mosr: expected 3 channels"), 1u);
}

// Every stage ends at a graph cut, where the engine may split the graph.
TEST(Mosr, StagesEndAtGraphCuts) {
    MoSRNet                     net(MoSRConfig{2, 2, 3, 16, 24, 16, 7});
    MoSR                        runner(vx_test::helper_backend(), upscaler_test::catalogue_of(net), nullptr);
    // One cut for each of the two gated blocks plus four fixed ones. A config with more blocks
    // needs more names here.
    const std::set<std::string> want = {"ggml_runner_cut:mosr.shortcut|skip|",  "ggml_runner_cut:mosr.prelude|feat|",
                                        "ggml_runner_cut:mosr.gblocks.1|feat|", "ggml_runner_cut:mosr.gblocks.2|feat|",
                                        "ggml_runner_cut:mosr.body.out|feat|",  "ggml_runner_cut:mosr.final|out|"};
    EXPECT_EQ(upscaler_test::cut_names(runner, upscaler_test::image("mosr_x2", 7, 6, 1)), want);
}

} // namespace
