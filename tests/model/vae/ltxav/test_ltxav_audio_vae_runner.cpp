// The LTX audio codec runner: its interface answers, the output-rate rule,
// and the timing line of a decode whose graph cannot run.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/vae/ltxav/ltxav_audio_vae_runner.h"
#include "support/capture.h"


// Builds the runner from an empty catalogue and without a residency manager, so the answers come
// from its default configuration, with no weights loaded. The tests below construct it the same
// way, then overwrite the configuration or attempt a decode. Encoding must give an empty tensor,
// and the reported parameter size must equal the sum over the registered tensors, so a tensor
// missing from either side shows up.
TEST(LTXAudioVAERunner, DecodeOnlyCodecWithItsWeights) {
    LTXAV::LTXAudioVAERunner runner(vx_test::helper_backend(), TensorStorageMap{}, "", nullptr);
    EXPECT_EQ(runner.get_desc(), "ltx_audio_vae");
    vx::Tensor<float> wave({16000, 1, 2, 1});
    EXPECT_TRUE(runner.encode(1, wave).empty());
    EXPECT_EQ(runner.output_sample_rate(), 16000);
    EXPECT_EQ(runner.input_sample_rate(), 16000);
    EXPECT_TRUE(runner.resample_filter.empty());
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    EXPECT_EQ(tensors.count("audio_vae.decoder.conv_in.conv.weight"), 1u);
    EXPECT_EQ(tensors.count("audio_vae.per_channel_statistics.mean-of-means"), 1u);
    EXPECT_EQ(tensors.count("vocoder.vocoder.resblocks.17.convs2.2.weight"), 1u);
    EXPECT_EQ(tensors.count("vocoder.mel_stft.mel_basis"), 0u);
    uint64_t bytes = 0;
    for (const auto& [name, t] : tensors) {
        bytes += ggml_nbytes(t);
    }
    EXPECT_EQ(runner.get_params_mem_size(), bytes);
}

TEST(LTXAudioVAERunner, OutputRateRule) {
    const struct {
        const char*          name;
        bool                 has_bwe;
        std::vector<int32_t> rates;
        // Without bandwidth extension the rate is 100 times the product of the factors: 16000 /
        // 160 = 100, so {4, 2} gives 800 and an empty list, with product 1, gives 100. With it,
        // the same six factors give 48000.
        int32_t              want;
    } cases[] = {
        {"released vocoder", false, {5, 2, 2, 2, 2, 2}, 16000},
        {"bandwidth extension", true, {5, 2, 2, 2, 2, 2}, 48000},
        {"other factors", false, {4, 2}, 800},
        {"no up-sampling", false, {}, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LTXAV::LTXAudioVAERunner runner(vx_test::helper_backend(), TensorStorageMap{}, "", nullptr);
        // Changed after construction, so the rate has to be worked out from the configuration at
        // the time of the call.
        runner.config.has_bwe        = c.has_bwe;
        runner.config.upsample_rates = c.rates;
        EXPECT_EQ(runner.output_sample_rate(), c.want);
    }
}

TEST(LTXAudioVAERunner, FailedDecodeStillLogsItsTime) {
    // Without a residency manager the weights cannot be prepared: the graph fails.
    LTXAV::LTXAudioVAERunner runner(vx_test::helper_backend(), TensorStorageMap{}, "", nullptr);
    // Sized for the default configuration, 16 frequency bins and 8 channels, so the shape is not
    // what makes the decode fail.
    vx::Tensor<float>       latent({16, 1, 8, 1});
    vx_test::LogCapture     log;
    EXPECT_TRUE(runner.decode(1, latent).empty());
    EXPECT_EQ(log.count("ltx audio vae decode completed, taking "), 1u);
}
