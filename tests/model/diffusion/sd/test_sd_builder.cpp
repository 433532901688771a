// The SD-family builder and the SDXL autoencoder hook: the conditioner and
// the UNet runner made for every version with the configured embeddings, and
// the autoencoder's convolution scale lowered unless a separate autoencoder
// file is in use.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/sd/clip_conditioner.h"
#include "core/execution/backend_manager.h"
#include "core/records/config_records.h"
#include "families/model_families.h"
#include "model/diffusion/sd/unet.h"
#include "model/vae/auto_encoder_kl.h"
#include "pipeline/model_builders.h"
#include "support/builder_context.h"
#include "support/capture.h"
#include "tokenizers/tokenizer_config.h"

namespace {

using Builder = vx_test::BuilderContext;

// Runs the SD builder and the autoencoder hook on a test context and inspects the objects they
// leave behind. The first test fills the context's configuration, calls `build_sd` and casts the
// returned base pointers to the concrete conditioner and UNet runner to read their settings. The
// second constructs an SDXL autoencoder itself, passes it to the `configure_vae` entry of the
// model definition and then walks its blocks. In both, the configuration has to be set before the
// call, since the builder and the hook read it from the context.
TEST(SdBuilder, ConditionerAndUNetForEveryVersion) {
    // Names are lowercased and the first entry wins: "Cat" is stored as "cat" with first.pt, and
    // the later "Cat" with second.pt is dropped. A null path becomes an empty string.
    const vx_embedding_t embeddings[] = {{"Cat", "first.pt"}, {"dog", nullptr}, {"Cat", "second.pt"}};
    // Versions without a text encoder still get a conditioner object, with its encoder set to
    // none.
    const std::pair<VXVersion, ClipTextEncoders> cases[] = {
        {VERSION_SD1, ClipTextEncoders::vit_l},           {VERSION_SD2_TINY_UNET, ClipTextEncoders::vit_h},
        {VERSION_SDXL_VEGA, ClipTextEncoders::vit_l_and_bigg}, {VERSION_SVD, ClipTextEncoders::none},
        {VERSION_ESRGAN, ClipTextEncoders::none},
    };
    for (const auto& [version, encoders] : cases) {
        SCOPED_TRACE(vx_version_name(version));
        Builder b(version);
        b.config.embeddings      = embeddings;
        // The configuration holds a bare pointer, so the count must be kept equal to the array's
        // length.
        b.config.embedding_count = 3;
        vx::model_builders::CoreRunners runners;
        ASSERT_TRUE(build_sd(b.context, TokenizerConfig(), runners));

        auto clip = std::dynamic_pointer_cast<FrozenCLIPEmbedderWithCustomWords>(runners.conditioner);
        // The cast gives null for any other conditioner type, and the lines below dereference the
        // pointer.
        ASSERT_NE(clip, nullptr);
        EXPECT_EQ(clip->encoders, encoders);
        EXPECT_EQ(clip->embedding_map, (std::map<std::string, std::string>{{"cat", "first.pt"}, {"dog", ""}}));

        auto unet = std::dynamic_pointer_cast<UNetModelRunner>(runners.diffusion_model);
        ASSERT_NE(unet, nullptr);
        EXPECT_EQ(unet->get_desc(), "unet");
        EXPECT_EQ(unet->prefix, "model.diffusion_model");
        EXPECT_EQ(unet->unet_config.version, version);
        std::map<std::string, ggml_tensor*> params;
        unet->get_param_tensors(params);
        // Finding the name with its full prefix shows that the runner registers its parameters
        // under the prefix it reports.
        EXPECT_EQ(params.count("model.diffusion_model.input_blocks.0.0.weight"), 1u);
    }
}

// The convolutions of an SDXL autoencoder always run scaled by 1/32, a
// separate file included (the published one overflows F16 without it); the
// warning names the cases where no usable file was given or the scale was forced.
TEST(SdBuilder, SdxlAutoencoderScale) {
    struct Case {
        const char* what;
        const char* vae_path;
        bool force, load_failed, warned;
    };
    // A null path and an empty one count alike as no file. A given path avoids the warning only if
    // loading worked and the scale was not forced.
    const Case cases[] = {
        {"no separate autoencoder", nullptr, false, false, true},
        {"an empty path", "", false, false, true},
        {"a separate autoencoder file", "vae.safetensors", false, false, false},
        {"forced although a file is given", "vae.safetensors", true, false, true},
        {"the separate file failed to load", "vae.safetensors", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Builder b(VERSION_SDXL);
        b.config.vae_path                  = c.vae_path;
        b.config.force_sdxl_vae_conv_scale = c.force;
        vx::model_builders::VAEOptions options;
        options.vae_load_failed = c.load_failed;
        AutoEncoderKL vae(b.backends.runtime_backend(VX_BACKEND_MODULE_VAE), b.tensors, "first_stage_model", true,
                          false, VERSION_SDXL, nullptr);
        // Capture starts after the autoencoder is constructed, so only messages from the hook are
        // counted.
        vx_test::LogCapture log;
        find_model_definition(VERSION_SDXL)->configure_vae(b.context, options, vae);
        std::vector<GGMLBlock*> blocks;
        vae.model.get_all_blocks(blocks);
        size_t convs = 0, lowered = 0;
        for (GGMLBlock* block : blocks) {
            // The description is what makes the static_cast below valid, as the list mixes block
            // types.
            if (block->get_desc() == "Conv2d") {
                ++convs;
                // Adds 0 or 1. The exact comparison is sound because 1/32 is a power of two; the
                // log shows its 0.03125 as 0.031.
                lowered += static_cast<Conv2d*>(block)->scale == 1.0f / 32.0f;
            }
        }
        // With no convolution found, 0 == 0 would pass the next check without testing anything.
        ASSERT_GT(convs, 0u);
        EXPECT_EQ(lowered, convs);
        EXPECT_EQ(log.count("No valid VAE specified with --vae or --force-sdxl-vae-conv-scale flag set, using Conv2D "
                            "scale 0.031"),
                  c.warned ? 1u : 0u);
        // The two messages exclude each other: one of them appears once, the other not at all.
        EXPECT_EQ(log.count("SDXL autoencoder: its activations exceed F16's range, using Conv2D scale 0.031"),
                  c.warned ? 0u : 1u);
    }
}

} // namespace
