// The ESRGAN upscaler: its size read off the checkpoint's names, the network
// against the torch reference at scale 2 and 4, the same weights under the
// older checkpoint names, and checkpoints and inputs it refuses.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "model/upscaler/esrgan.h"
#include "model/upscaler/upscaler_fixture.h"
#include "name_conversion/name_conversion.h"
#include "registry/vx_version.h"
#include "support/capture.h"

namespace {

using upscaler_test::SeededUpscaler;

// Gives every entry the same type and shape, so whatever detection concludes from such a catalogue
// comes from the names alone.
TensorStorageMap names_only(const std::vector<std::string>& names) {
    TensorStorageMap map;
    for (const std::string& name : names) {
        map[name] = vx_test::storage(name, GGML_TYPE_F16, {3, 3, 64, 64});
    }
    return map;
}

// Builds a network of the wanted size and lists its parameters, so the names and shapes agree with
// the network by construction.
TensorStorageMap network_catalogue(int scale, int blocks) {
    ESRGANConfig config;
    config.scale     = scale;
    config.num_block = blocks;
    RRDBNet net(config);
    return upscaler_test::catalogue_of(net);
}

// The scale follows from which upsampling convolutions are named: conv_up2 gives 4, conv_up1 alone
// gives 2, and other ESRGAN names without either give 1. The block count is the largest index plus
// one, or 23 when no block is named. If no name is recognised, the defaults of scale 4 and 23
// blocks stay and nothing is logged.
TEST(EsrganConfig, SizeFromNames) {
    struct Case {
        const char*              what;
        std::vector<std::string> names;
        int                      scale;
        int                      blocks;
        bool                     logged;
    };
    // In the odd index cases "body.3" does not count, because no dot follows the index, while "7a"
    // is read as 7 and gives 8 blocks. An index too large for an int is skipped, which leaves
    // block 4 to decide.
    const Case cases[] = {
        {"both doublings",
         {"conv_first.weight", "body.0.rdb1.conv1.weight", "conv_up1.weight", "conv_up2.weight"},
         4,
         1,
         true},
        {"one doubling", {"conv_first.weight", "body.1.rdb1.conv1.weight", "conv_up1.weight"}, 2, 2, true},
        {"body only", {"body.0.rdb1.conv1.weight", "body.0.rdb1.conv1.bias"}, 1, 1, true},
        {"first convolution only", {"conv_first.weight"}, 1, 23, true},
        {"output convolution only", {"conv_last.bias", "conv_last.weight"}, 1, 23, true},
        {"empty", {}, 4, 23, false},
        {"foreign names", {"model.0.weight", "first_stage_model.conv_in.weight"}, 4, 23, false},
        {"largest index 22 with gaps",
         {"body.0.rdb1.conv1.weight", "body.22.rdb3.conv5.bias", "conv_hr.weight"},
         1,
         23,
         true},
        {"indices that are not numbers",
         {"body.x.rdb1.conv1.weight", "body..weight", "body.3", "body.2.rdb1.conv1.weight", "conv_up2.weight"},
         4,
         3,
         true},
        {"index with trailing text", {"body.7a.rdb1.conv1.weight"}, 1, 8, true},
        {"index beyond int", {"body.99999999999.w", "body.4.rdb1.conv1.weight"}, 1, 5, true},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, so the count of the log line starts at zero.
        vx_test::LogCapture log;
        const ESRGANConfig  config = ESRGANConfig::detect_from_weights(names_only(c.names), "");
        EXPECT_EQ(config.scale, c.scale) << c.what;
        EXPECT_EQ(config.num_block, c.blocks) << c.what;
        EXPECT_EQ(config.num_in_ch, 3) << c.what;
        EXPECT_EQ(config.num_feat, 64) << c.what;
        EXPECT_EQ(config.num_grow_ch, 32) << c.what;
        EXPECT_EQ(log.count("esrgan: scale = "), c.logged ? 1u : 0u) << c.what;
    }
    vx_test::LogCapture log;
    // The prefix is passed without its dot and is stripped before the names are read: "up.body.5"
    // gives 6 blocks. The full log line is matched here, where the table above checks only its
    // start.
    EXPECT_EQ(ESRGANConfig::detect_from_weights(names_only({"up.conv_up1.weight", "up.body.5.rdb1.conv1.weight"}), "up")
                  .num_block,
              6);
    EXPECT_EQ(log.count("esrgan: scale = 2, num_block = 6, num_in_ch = 3, num_out_ch = 3, num_feat = 64, "
                        "num_grow_ch = 32"),
              1u);
}

TEST(Esrgan, ParametersOfTheDefaultNetwork) {
    ESRGAN                              runner(vx_test::helper_backend(), TensorStorageMap{}, nullptr);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    // 23 blocks of 3 dense blocks of 5 convolutions, each with a weight and a bias, make 690
    // tensors. The six single convolutions (first, body, two upsampling, HR and last) add 12, for
    // 702.
    EXPECT_EQ(tensors.size(), 23u * 3 * 5 * 2 + 6 * 2);
    // Shapes read {width, height, inputs, outputs}. Inside a dense block each convolution also
    // takes the 32 channels of every one before it, so conv4 has 64 + 3 * 32 = 160 inputs and
    // conv5 has 64 + 4 * 32 = 192.
    const std::pair<const char*, std::vector<int64_t>> shapes[] = {
        {"conv_first.weight", {3, 3, 3, 64}},          {"body.22.rdb3.conv5.weight", {3, 3, 192, 64}},
        {"body.0.rdb1.conv4.weight", {3, 3, 160, 32}}, {"body.0.rdb2.conv1.bias", {32, 1, 1, 1}},
        {"conv_up2.weight", {3, 3, 64, 64}},           {"conv_last.weight", {3, 3, 64, 3}},
    };
    for (const auto& [name, ne] : shapes) {
        ASSERT_TRUE(tensors.count(name)) << name;
        const ggml_tensor* t = tensors.at(name);
        EXPECT_EQ(std::vector<int64_t>(t->ne, t->ne + 4), ne) << name;
        // A second extent of 1 marks a bias in this table. Biases stay F32 while the kernels are
        // F16.
        EXPECT_EQ(t->type, ne[1] == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16) << name;
    }
}

// The name selects both the input image and, with ".y" added, the reference output, so it has to
// match the fixture. w, h and n are the image's width, height and batch size.
struct NetworkCase {
    const char* name;
    int         scale;
    int64_t     w, h, n;
};
// Width and height differ so that swapped axes change the output shape: 5 x 4 becomes 10 x 8 at
// scale 2, and 6 x 5 becomes 24 x 20 at scale 4. The first case also runs a batch of two.
const NetworkCase kNetworkCases[] = {{"esrgan_x2", 2, 5, 4, 2}, {"esrgan_x4", 4, 6, 5, 1}};

TEST(Esrgan, MatchesTorch) {
    for (const NetworkCase& c : kNetworkCases) {
        SeededUpscaler<ESRGAN> net(network_catalogue(c.scale, 1));
        // The runner reads its size from the catalogue, so a wrong detection stops here and is not
        // reported as a numerical mismatch.
        ASSERT_EQ(net.runner->config.scale, c.scale) << c.name;
        ASSERT_EQ(net.runner->config.num_block, 1) << c.name;
        const vx::Tensor<float> y =
            net.runner->compute(vx_test::kComputeThreads, upscaler_test::image(c.name, c.w, c.h, c.n));
        upscaler_test::expect_matches(y, {c.w * c.scale, c.h * c.scale, 3, c.n},
                                      upscaler_test::ref(std::string(c.name) + ".y"), 1e-3);
    }
}

// Without upsampling convolutions the network keeps the image size.
TEST(Esrgan, ScaleOneKeepsTheSize) {
    SeededUpscaler<ESRGAN> net(network_catalogue(1, 1));
    ASSERT_EQ(net.runner->config.scale, 1);
    std::map<std::string, ggml_tensor*> tensors;
    net.runner->get_param_tensors(tensors);
    EXPECT_EQ(tensors.count("conv_up1.weight") + tensors.count("conv_up2.weight"), 0u);
    // Only the output shape is checked; the image is borrowed from the scale 2 case.
    const vx::Tensor<float> y =
        net.runner->compute(vx_test::kComputeThreads, upscaler_test::image("esrgan_x2", 5, 4, 1));
    EXPECT_EQ(y.shape(), (vx::TensorShape{5, 4, 3, 1}));
}

// Every stage ends at a graph cut, where the engine may split the graph.
TEST(Esrgan, StagesEndAtGraphCuts) {
    ESRGAN                      runner(vx_test::helper_backend(), network_catalogue(4, 2), nullptr);
    // Scale 4 with two blocks gives seven cuts: the prelude, one per block, the body convolution,
    // two upsampling stages and the final one. They are compared as a set, so their order is not
    // checked, but a missing, extra or renamed cut fails.
    const std::set<std::string> want = {"ggml_runner_cut:esrgan.prelude|feat|", "ggml_runner_cut:esrgan.body.0|feat|",
                                        "ggml_runner_cut:esrgan.body.1|feat|",  "ggml_runner_cut:esrgan.body.out|feat|",
                                        "ggml_runner_cut:esrgan.up1|feat|",     "ggml_runner_cut:esrgan.up2|feat|",
                                        "ggml_runner_cut:esrgan.final|out|"};
    EXPECT_EQ(upscaler_test::cut_names(runner, upscaler_test::image("esrgan_x4", 6, 5, 1)), want);
}

// The older checkpoints number their modules: "model.0" the first convolution,
// "model.1.sub.<i>.RDB<r>.conv<k>.0" the dense blocks and "model.1.sub.<n>" the
// body convolution, then the upsampling and output modules by position.
std::string legacy_name(const std::string& name, int scale, int blocks) {
    // At scale 2 the second upsampling stage is absent, and the modules after it move down by
    // three: conv_hr from 8 to 5 and conv_last from 10 to 7. The same number can thus mean
    // different modules at different scales.
    const std::vector<std::pair<std::string, std::string>> modules =
        scale == 4 ? std::vector<std::pair<std::string, std::string>>{{"conv_up1.", "model.3."},
                                                                      {"conv_up2.", "model.6."},
                                                                      {"conv_hr.", "model.8."},
                                                                      {"conv_last.", "model.10."}}
                   : std::vector<std::pair<std::string, std::string>>{
                         {"conv_up1.", "model.3."}, {"conv_hr.", "model.5."}, {"conv_last.", "model.7."}};
    for (const auto& [now, old] : modules) {
        if (name.rfind(now, 0) == 0) {
            return old + name.substr(now.size());
        }
    }
    if (name.rfind("conv_first.", 0) == 0) {
        return "model.0." + name.substr(11);
    }
    if (name.rfind("conv_body.", 0) == 0) {
        // The dense blocks take indices 0 to blocks - 1, so the body convolution comes right after
        // them; with one block it is "model.1.sub.1.".
        return "model.1.sub." + std::to_string(blocks) + "." + name.substr(10);
    }
    // body.<i>.rdb<r>.conv<k>.<param>
    const size_t rdb = name.find(".rdb");
    // Each search starts where the previous one ended, and the last starts at cv + 1 because
    // position cv is itself a dot. For "body.0.rdb1.conv1.weight" the positions are 6, 11 and 17,
    // and the result is "model.1.sub.0.RDB1.conv1.0.weight".
    const size_t cv  = name.find(".conv", rdb);
    const size_t par = name.find('.', cv + 1);
    return "model.1.sub." + name.substr(5, rdb - 5) + ".RDB" + name.substr(rdb + 4, cv - rdb - 4) +
           name.substr(cv, par - cv) + ".0" + name.substr(par);
}

TEST(Esrgan, OlderCheckpointNamesGiveTheSameOutput) {
    for (const NetworkCase& c : kNetworkCases) {
        // The converted names of the older checkpoint, each remembering the
        // current name whose values it holds.
        std::map<std::string, std::string> values_of;
        TensorStorageMap                   converted;
        for (const auto& [name, storage] : network_catalogue(c.scale, 1)) {
            const std::string old = legacy_name(name, c.scale, 1);
            // A name that came through unchanged would let the test pass without exercising the
            // conversion.
            ASSERT_NE(old, name);
            const std::string now = convert_tensor_name(old, VERSION_ESRGAN);
            values_of[now]        = name;
            converted[now]        = storage;
        }
        // Weights are seeded by name, so each converted tensor is filled under the current name it
        // came from. The output can then be held to the same reference as in MatchesTorch. A name
        // the map does not hold makes at() throw.
        SeededUpscaler<ESRGAN> net(converted, [&](const std::string& name) { return values_of.at(name); });
        ASSERT_EQ(net.runner->config.scale, c.scale) << c.name;
        std::map<std::string, ggml_tensor*> tensors;
        net.runner->get_param_tensors(tensors);
        // The network must have exactly as many parameters as the catalogue has entries; two old
        // names converted to the same new one would leave the catalogue short.
        EXPECT_EQ(tensors.size(), converted.size()) << c.name;
        const vx::Tensor<float> y =
            net.runner->compute(vx_test::kComputeThreads, upscaler_test::image(c.name, c.w, c.h, c.n));
        upscaler_test::expect_matches(y, {c.w * c.scale, c.h * c.scale, 3, c.n},
                                      upscaler_test::ref(std::string(c.name) + ".y"), 1e-3);
    }
}

// Features of more than 1 GB in one tensor (1300 x 1300 x 160 in full
// precision: a whole-image upscale of that size) still make a graph.
TEST(Esrgan, AnImageWhoseFeaturesPassAGigabyteBuildsItsGraph) {
    SeededUpscaler<ESRGAN> net(network_catalogue(2, 1));
    // 1300 * 1300 * 160 values of 4 bytes are 1,081,600,000 bytes, just over the 1,073,741,824 of
    // a GiB. The 160 channels are the input of conv4. The graph is only built, never computed, so
    // the test does not need the memory or time of a real run.
    const vx::Tensor<float> image({1300, 1300, 3, 1});
    // build_graph is called directly here, so the test prepares the compute context before it and
    // frees it afterwards.
    net.runner->reset_compute_ctx();
    EXPECT_NE(net.runner->build_graph(image), nullptr);
    net.runner->free_compute_ctx();
}

TEST(Esrgan, RefusesWhatItCannotRun) {
    vx_test::LogCapture log;
    // A block index far beyond any network builds none; compute then gives nothing.
    ESRGAN huge(vx_test::helper_backend(), names_only({"body.1000.rdb1.conv1.weight", "conv_up1.weight"}), nullptr);
    // The detected count is still reported, although no network is built from it. build_graph and
    // compute must both cope with the null network.
    EXPECT_EQ(huge.config.num_block, 1001);
    EXPECT_EQ(huge.network(), nullptr);
    EXPECT_EQ(huge.build_graph(upscaler_test::image("esrgan_x2", 5, 4, 1)), nullptr);
    EXPECT_EQ(huge.compute(1, upscaler_test::image("esrgan_x2", 5, 4, 1)).numel(), 0);

    // Index 999 means 1000 blocks, the largest count accepted; the 1001 above is the first one
    // refused.
    ESRGAN largest(vx_test::helper_backend(), names_only({"body.999.rdb1.conv1.weight"}), nullptr);
    EXPECT_NE(largest.network(), nullptr);

    // Images the first convolution cannot take.
    SeededUpscaler<ESRGAN>  net(network_catalogue(2, 1));
    // In order: four channels where three are expected, rank 2, an empty tensor and rank 6.
    const vx::Tensor<float> inputs[] = {vx::Tensor<float>({5, 4, 4, 1}), vx::Tensor<float>({5, 4}), vx::Tensor<float>(),
                                        vx::Tensor<float>({5, 4, 3, 1, 1, 1})};
    for (const vx::Tensor<float>& x : inputs) {
        EXPECT_EQ(net.runner->compute(1, x).numel(), 0) << vx::tensor_shape_to_string(x.shape());
    }
    // Each of the four refusals must log its reason; they share the capture opened at the start of
    // the test.
    EXPECT_GE(log.count("esrgan: expected"), 4u);
    // A rank-5 image folds its last two extents into the batch and keeps its rank.
    const vx::Tensor<float> y = net.runner->compute(vx_test::kComputeThreads, vx::Tensor<float>({5, 4, 3, 1, 1}));
    EXPECT_EQ(y.shape(), (vx::TensorShape{10, 8, 3, 1, 1}));
}

} // namespace
