// scripts/make_tiny_models.py: the tiny SD 1.x checkpoint it writes is
// detected as SD 1.x, its UNet loads into the UNet runner and evaluates, its
// autoencoder decoder decodes, and its CLIP-L layers carry the names the
// conditioner registers; the file is the same on every run.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "conditioning/sd/clip_conditioner.h"
#include "core/graph/graph_helpers/helper_graph.h"
#include "model/diffusion/sd/unet.h"
#include "model/diffusion/sd/unet_sd_fixture.h"
#include "model/vae/auto_encoder_kl.h"
#include "model_io/model_loader.h"
#include "support/capture.h"
#include "support/fixture_values.h"
#include "support/resident_runner.h"
#include "support/tiny_models.h"
#include "tokenizers/tokenizer_config.h"

namespace {

constexpr const char* kPython = vx_test::kTinyModelPython;

// Runs the script for sd1 into `dir`; the path of the file written.
std::string make_tiny_sd1(const std::string& dir, const std::string& options = "") {
    EXPECT_TRUE(vx_test::write_tiny_models(dir, options + " sd1")) << options << " sd1";
    return dir + "/tiny-sd1.safetensors";
}

bool all_finite(const vx::Tensor<float>& t) {
    for (float v : t.values()) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return !t.empty();
}

TEST(TinyModels, Sd1CheckpointLoadsAndRuns) {
    if (!std::filesystem::exists(kPython)) {
        GTEST_SKIP() << kPython << " is not installed";
    }
    const std::string dir  = vx_test::temp_dir();
    const std::string path = make_tiny_sd1(dir + "/a");

    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file_and_convert_name(path));
    EXPECT_EQ(loader.get_vx_version(), VERSION_SD1);

    // UNet: detected widths, every tensor loaded, one evaluation.
    vx_test::ResidentRunner<UNetModelRunner> unet;
    vx_test::adopt_unet(unet, loader.tensor_storage_map);
    EXPECT_EQ(unet.runner->unet_config.model_channels, 32);
    EXPECT_EQ(unet.runner->unet_config.context_dim, 768);
    size_t stored_unet = 0;
    for (const auto& [name, t] : loader.tensor_storage_map) {
        stored_unet += name.rfind("model.diffusion_model.", 0) == 0;
    }
    EXPECT_EQ(unet.tensors.size(), stored_unet);
    ASSERT_TRUE(loader.load_tensors(unet.tensors, {"cond_stage_model.", "first_stage_model."}));

    const vx::Tensor<float> x({16, 8, 4, 1}, vx_test::fixture_values("tiny.x", 16 * 8 * 4, -1, 1));
    const vx::Tensor<float> t({1}, {500.0f});
    const vx::Tensor<float> context({768, 77, 1}, vx_test::fixture_values("tiny.context", 768 * 77, -1, 1));
    const vx::Tensor<float> out = unet.runner->compute(1, x, t, context, {}, {}, -1, {}, 0.f, {}, 1.f);
    EXPECT_EQ(out.shape(), x.shape());
    EXPECT_TRUE(all_finite(out));

    // Autoencoder: the decoder's widths come from the file.
    vx_test::ResidentRunner<AutoEncoderKL> vae;
    vae.adopt(std::make_unique<AutoEncoderKL>(vx_test::helper_backend(), loader.tensor_storage_map,
                                              "first_stage_model", true, false, VERSION_SD1, vae.manager),
              vx_test::helper_backend());
    ASSERT_TRUE(loader.load_tensors(vae.tensors, {"cond_stage_model.", "model.diffusion_model.",
                                                  "first_stage_model.encoder.", "first_stage_model.quant_conv."}));
    const vx::Tensor<float> image = vae.runner->_compute(1, x, true);
    EXPECT_EQ(image.shape(), (vx::TensorShape{128, 64, 3, 1}));
    EXPECT_TRUE(all_finite(image));

    // CLIP-L: the names of a one-layer text model, all stored.
    FrozenCLIPEmbedderWithCustomWords clip(vx_test::helper_backend(), loader.tensor_storage_map, {},
                                           ClipTextEncoders::vit_l, nullptr, TokenizerConfig(), 1);
    std::map<std::string, ggml_tensor*> clip_params;
    clip.get_param_tensors(clip_params);
    ASSERT_FALSE(clip_params.empty());
    for (const auto& [name, tensor] : clip_params) {
        EXPECT_NE(loader.tensor_storage_map.find(name), loader.tensor_storage_map.end()) << name;
    }

    // Deterministic: a second run writes the same bytes; another seed does not.
    // (compared as flags: a failure must not print two files of over 100 MB)
    const std::string first = vx_test::read_file(path);
    EXPECT_TRUE(vx_test::read_file(make_tiny_sd1(dir + "/b")) == first) << "the second run wrote other bytes";
    EXPECT_FALSE(vx_test::read_file(make_tiny_sd1(dir + "/c", "--seed 1")) == first) << "another seed wrote the same bytes";
    std::filesystem::remove_all(dir); // three files of over 100 MB
}

} // namespace
