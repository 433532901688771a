// Every way the latent preparation fails: no result, one error line with
// its text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ggml-backend.h"
#include "model_io/model_manager.h"
#include "pipeline/image_latents/latent_fakes.h"
#include "support/capture.h"
#include "pipeline/diffusion_engine_internals.h"

using latents_test::Context;
using latents_test::image_config;
using latents_test::OwnedImage;
using latents_test::Prepared;

namespace {

// Table-driven checks that each failure of the latent preparation leaves no latents and logs the
// right message. A case picks a model version, the images to supply and optionally which encode
// call should break; the loop turns it into a config, a fresh fake context and a `Prepared`, whose
// constructor runs the preparation. The second test first proves that the Z-Image control path
// succeeds, then reuses the same context with its next encode set to fail.
TEST(Failures, EachReturnsNothingWithItsError) {
    OwnedImage init("image_latents.init", 64, 64, 3);
    OwnedImage mask("image_latents.mask", 64, 64, 1);
    OwnedImage control("image_latents.control", 64, 64, 3);
    OwnedImage ref("image_latents.ref", 40, 24, 3);
    // Two channels convert to neither three nor four, so this image serves both the init case
    // (target 3) and the Qwen Image 2.1 reference case (target 4).
    OwnedImage two_channels(64, 64, 2, 10);
    // Grey is refused only where three channels are wanted; a four-channel target would accept it
    // by repeating the plane.
    OwnedImage grey_control(64, 64, 1, 10);
    // The pixel pointer is valid and only the width is zero, so the refusal has to come from the
    // extent and not from missing data.
    vx::Image no_extent{0, 64, 3, init.bytes.data()};
    struct Case {
        const char* error;
        VXVersion version;
        const vx::Image* init;
        const vx::Image* mask;
        const vx::Image* control;
        const vx::Image* ref;
        // Counted from 0 over the encodes of one context; -1 matches none, for cases refused
        // without a failing encode.
        int fail_at; // the encode that fails
    };
    const Case cases[] = {
        {"failed to encode init image", VERSION_FLUX, &init.image, nullptr, nullptr, nullptr, 0},
        {"failed to encode control image", VERSION_FLUX, nullptr, nullptr, &control.image, nullptr, 0},
        {"failed to encode reference image 0", VERSION_FLUX, nullptr, nullptr, nullptr, &ref.image, 0},
        // The init latent is encoded first, the masked image second.
        {"failed to encode masked init image", VERSION_SD1_INPAINT, &init.image, &mask.image, nullptr, nullptr, 1},
        {"PiD requires a reference image", VERSION_PID, nullptr, nullptr, nullptr, nullptr, -1},
        {"cannot convert image tensor from 2 to 3 channels", VERSION_FLUX, &two_channels.image, nullptr, nullptr,
         nullptr, -1},
        {"cannot convert image tensor from 1 to 3 channels", VERSION_FLUX, nullptr, nullptr, &grey_control.image,
         nullptr, -1},
        {"cannot convert image tensor from 2 to 4 channels", VERSION_QWEN_IMAGE_2_1, nullptr, nullptr, nullptr,
         &two_channels.image, -1},
        {"init image has no pixels", VERSION_FLUX, &no_extent, nullptr, nullptr, nullptr, -1},
        {"reference image has no pixels", VERSION_FLUX, nullptr, nullptr, nullptr, &no_extent, -1},
    };
    for (const Case& c : cases) {
        vx::ImageConfig config = image_config(64, 64);
        if (c.init != nullptr) config.init_image = *c.init;
        if (c.mask != nullptr) config.mask_image = *c.mask;
        if (c.control != nullptr) config.control_image = *c.control;
        if (c.ref != nullptr) {
            // The config takes a non-const pointer and borrows the image, which outlives the loop.
            config.ref_images      = const_cast<vx::Image*>(c.ref);
            config.ref_image_count = 1;
        }
        Context context(c.version);
        context.vae->fail_at = c.fail_at;
        // Capturing starts after the context is built, so only lines logged by the preparation are
        // counted.
        vx_test::LogCapture log;
        Prepared p(context, config);
        EXPECT_FALSE(p.latents.has_value()) << c.error;
        size_t errors = 0;
        for (const auto& line : log.lines()) {
            // A forced encode failure may also log the autoencoder's own error; skipping it leaves
            // the preparation's message as the one that counts.
            if (line.level == VX_LOG_ERROR && line.text.find("vae encode compute failed") == std::string::npos) {
                ++errors;
                EXPECT_NE(line.text.find(c.error), std::string::npos) << line.text;
            }
        }
        // Without this count a silent failure would pass, since the loop above checks nothing when
        // no error was logged.
        EXPECT_EQ(errors, 1u) << c.error;
    }
}

TEST(Failures, ZImageControlLatentThatCannotBeMade) {
    // With ControlNet weights registered the control image must encode.
    ggml_init_params init_params{ggml_tensor_overhead() * 4, nullptr, true};
    // The context is created with no_alloc, so it holds tensor headers only and the weight has no
    // data.
    ggml_context* params = ggml_init(init_params);
    ggml_tensor* weight  = ggml_new_tensor_1d(params, GGML_TYPE_F32, 4);
    Context context(VERSION_Z_IMAGE);
    EngineInternals::runners(context.engine).model_manager = std::make_shared<ModelManager>();
    // Registering any tensor under the ControlNet component is what makes Z-Image encode the
    // control image; otherwise it is ignored with a warning.
    ASSERT_TRUE(EngineInternals::runners(context.engine)
                    .model_manager->register_param_tensors(ModelComponent::ControlNet, {{"control_net.w", weight}},
                                                           ModelManager::ResidencyMode::Disk, request_test::cpu(),
                                                           request_test::cpu()));
    OwnedImage control("image_latents.control", 64, 64, 3);
    vx::ImageConfig config = image_config(64, 64);
    config.control_image   = control.image;
    {
        Prepared p(context, config);
        ASSERT_TRUE(p.latents.has_value());
        // 64 pixels / 8 gives 8 latent cells per side, with the channels padded to 33.
        EXPECT_EQ(p.latents->control_image.shape(), (vx::TensorShape{8, 8, 33, 1}));
    }
    // The successful run has already filled `encoded`, so its size is the index of the next
    // encode: after one call, index 1 fails.
    context.vae->fail_at = static_cast<int>(context.vae->encoded.size());
    vx_test::LogCapture log;
    Prepared p(context, config);
    EXPECT_FALSE(p.latents.has_value());
    EXPECT_EQ(log.count("failed to encode control image"), 1u);
    // The manager was given a raw pointer to the weight, so it is released before the ggml context
    // that owns the tensor.
    EngineInternals::runners(context.engine).model_manager.reset();
    ggml_free(params);
}

} // namespace
