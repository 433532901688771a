// The LTX vocoder: its parameters and output length at the released widths,
// a configuration it cannot be built from, and a small-width decode (stage
// average, clamp) against the torch reference of
// tests/fixtures/ltx_vocoder/generate.py.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "model/common/ggml_block/block_fixture.h"
#include "model/vae/ltxav/ltxav_vocoder.h"
#include "support/compute_threads.h"
#include "support/fixture_values.h"

namespace {

using Shape = std::vector<int64_t>;

// With a back-end in the context, the activations run as the CPU kernel's
// one node; without, as the chain of graph operations.
struct VocoderGraph : vx_test::HelperGraph {
    explicit VocoderGraph(ggml_backend_t context_backend = nullptr) : vx_test::HelperGraph(context_backend, 16384) {
        // The thread count is set on the helper back-end itself, so it applies whether or not a
        // context back-end was given.
        ggml_backend_cpu_set_n_threads(vx_test::helper_backend(), vx_test::kComputeThreads);
    }
};

// The widths of the reference script.
LTXAV::LTXAudioVAEConfig vocoder_small_config() {
    // Fields not set here keep their defaults, among them the residual kernels of the generator.
    LTXAV::LTXAudioVAEConfig c;
    c.mel_bins                  = 4;
    c.out_channels              = 2;
    c.upsample_initial_channels = 8;
    // Two stages lengthen time by 3 x 2 = 6, so the five frames used below give 30 samples. Each
    // stage also halves the width: 8 channels become 4, then 2.
    c.upsample_rates            = {3, 2};
    c.upsample_kernel_sizes     = {7, 4};
    // Each kernel size pairs with the dilation list at the same index, so the two lists must stay
    // equally long.
    c.resblock_kernel_sizes     = {3, 5};
    c.resblock_dilations        = {{1, 2, 3}, {1, 3, 5}};
    return c;
}

} // namespace

// Each row checks one parameter that must exist and one that must not. An absent name is often one
// past the last index, which pins a count: six stages of three residual blocks end at
// resblocks.17, and the generator's five stages end at resblocks.14. Widths follow from the
// halving, 1536 / 2^6 = 24 and 512 / 2^5 = 16. Lengths grow by a fixed factor: 17 x 160 = 2720 and
// 34 x 240 = 8160.
TEST(LTXVocoder, ReleasedWidthsAndLengths) {
    const LTXAV::LTXAudioVAEConfig config; // the released configuration
    const struct {
        const char* prefix;
        bool        is_bwe;
        int64_t     mel_bins, frames, samples;
        const char* name;
        Shape       ne; // extents of `name`
        const char* absent;
    } cases[] = {
        {"vocoder.vocoder", false, 64, 17, 2720, "ups.0.weight", {11, 768, 1536, 1}, "resblocks.18.convs1.0.weight"},
        {"vocoder.vocoder", false, 64, 17, 2720, "conv_pre.weight", {7, 128, 1536, 1}, "conv_post.bias"},
        {"vocoder.vocoder", false, 64, 17, 2720, "resblocks.17.convs1.2.weight", {11, 24, 24, 1}, "resblocks.0.convs1.3.weight"},
        {"vocoder.vocoder", false, 64, 17, 2720, "conv_post.weight", {7, 24, 2, 1}, "ups.6.weight"},
        {"vocoder.bwe_generator", true, 64, 34, 8160, "ups.0.weight", {12, 256, 512, 1}, "resblocks.15.convs2.0.weight"},
        {"vocoder.bwe_generator", true, 64, 34, 8160, "ups.1.weight", {11, 128, 256, 1}, "ups.5.weight"},
        {"vocoder.bwe_generator", true, 64, 34, 8160, "resblocks.14.acts2.2.act.beta", {16, 1, 1, 1}, "conv_post.bias"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + "." + c.name);
        LTXAV::Vocoder vocoder(config, c.is_bwe, !c.is_bwe);
        // Parameters as descriptors only: the graph is built, never computed.
        ggml_context* params = ggml_init({ggml_tensor_overhead() * 2048, nullptr, true});
        // The empty catalogue offers no stored shapes, so the extents checked below come from the
        // configuration alone.
        vocoder.init(params, TensorStorageMap{}, c.prefix);
        std::map<std::string, ggml_tensor*> tensors;
        vocoder.get_param_tensors(tensors, c.prefix);
        const std::string p = std::string(c.prefix) + ".";
        // This stops the test before at() would throw on a missing name.
        ASSERT_EQ(tensors.count(p + c.name), 1u);
        EXPECT_EQ(vx_test::extents(tensors.at(p + c.name)), c.ne);
        EXPECT_EQ(tensors.count(p + c.absent), 0u);
        VocoderGraph        g;
        // Mel bins vary fastest, then frames, then the two audio channels. The first convolution
        // takes both channels' bins together, hence its 2 x 64 = 128 inputs.
        ggml_tensor* spec = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, c.mel_bins, c.frames, 2, 1);
        EXPECT_EQ(vx_test::extents(vocoder.forward(&g.rc, spec)), (Shape{c.samples, 2, 1, 1}));
        // The context outlives the forward call because the graph's nodes point at its tensors.
        ggml_free(params);
    }
}

TEST(LTXVocoder, AConfigurationWithoutResidualKernelsIsRefusedAtConstruction) {
    for (const bool is_bwe : {false, true}) {
        SCOPED_TRACE(is_bwe ? "generator" : "vocoder");
        // Only the kernel list of the network being built is emptied; the other stays filled, so
        // the throw shows that the constructor looks at the list its mode uses.
        LTXAV::LTXAudioVAEConfig config = vocoder_small_config();
        (is_bwe ? config.bwe_resblock_kernel_sizes : config.resblock_kernel_sizes).clear();
        EXPECT_THROW(LTXAV::Vocoder(config, is_bwe, true), std::runtime_error);
    }
}

TEST(LTXVocoder, SmallWidthsMatchTorch) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/ltx_vocoder/refs.bin");
    const std::vector<float> spectrogram =
        vx_test::fixture_values("spectrogram", 2 * 5 * 4, -2.0, 2.0, 1.0 / 1024); // [M=4, T=5, C=2]
    // The plain output lies inside [-1, 1]; conv_post's weight times 8 drives it past 1.
    const struct {
        const char*    ref;
        ggml_backend_t context_backend;
    } cases[] = {{"waveform", nullptr}, {"waveform", vx_test::helper_backend()},
                 {"loud", nullptr},     {"loud", vx_test::helper_backend()}};
    for (const auto& c : cases) {
        const char* ref = c.ref;
        SCOPED_TRACE(std::string(ref) + (c.context_backend != nullptr ? ", one-pass activations" : ", graph chain"));
        const bool           loud = std::string(ref) == "loud";
        // A new vocoder and parameter set for each case keeps the scaled weight of a loud case out
        // of the others.
        LTXAV::Vocoder        vocoder(vocoder_small_config(), false, true);
        vx_test::BlockParams params;
        params.init(vocoder, "vocoder.vocoder");
        for (const auto& [name, t] : params.tensors) {
            // The activation filters [12, 1, 1] take the fan-in scale of their 12 taps.
            const bool         filter = name.size() > 6 && name.compare(name.size() - 6, 6, "filter") == 0;
            // ggml_n_dims drops trailing extents of 1 and would report one dimension for a filter,
            // so 3 is passed explicitly.
            std::vector<float> v      = vx_test::fan_in_values(name, t->ne, filter ? 3 : ggml_n_dims(t));
            // Scaling this last convolution raises the output just before the clamp: a sample of
            // 0.25 would reach 2 and be cut to 1.
            if (loud && name == "vocoder.vocoder.conv_post.weight") {
                for (float& x : v) {
                    x *= 8.0f;
                }
            }
            params.set(name, v);
        }
        // The one-pass activations skip the chain's half-precision unfolds.
        const std::vector<float>& want = vx_test::reference_array(
            arrays, std::string(ref) + (c.context_backend != nullptr ? ".one_pass" : "")); // (1, 2, 30)
        VocoderGraph                     g(c.context_backend);
        ggml_tensor*              y = vocoder.forward(&g.rc, g.f32(spectrogram, 4, 5, 2, 1));
        ASSERT_EQ(vx_test::extents(y), (Shape{30, 2, 1, 1}));
        const std::vector<float> got = g.run(y);
        EXPECT_TRUE(vx_test::near(got, want, loud ? 1e-3 : 1e-4)); // errors scale with the gain
        if (loud) {
            int at_bounds = 0;
            for (float x : got) {
                EXPECT_LE(std::abs(x), 1.0f);
                // Exact comparison works because a clamped sample takes the value of the bound
                // itself.
                at_bounds += std::abs(x) == 1.0f;
            }
            // Without this count the loud case would also pass if no sample ever reached the
            // clamp.
            EXPECT_GT(at_bounds, 0);
        }
    }
}
