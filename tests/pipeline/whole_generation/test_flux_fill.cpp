// Flux Fill inpainting on the tiny Flux Fill transformer with the version's
// defaults (flow prediction, the resolution-shifted schedule cut by the
// strength, Euler): the init image and the masked image encoded (samples of
// the seeded generator), the masked latent and the 8 x 8-packed mask joined to
// the latent in the positive pass and zeros with the mask in the negative one,
// the denoised latent kept to the init latent outside the dilated mask after
// every step, the decode through the latent scale and shift, against the torch
// generation of tests/fixtures/whole_generation/flux_fill.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/diffusion_engine.h"
#include "support/network_override.h"
#include "support/tiny_flux.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kFluxFillSet = vx_test::add_generation_set(
    "whole-flux-fill", "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 flux flux-fill");

TEST(WholeGenerationFluxFill, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kFluxFillSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Flux Fill set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ScopedNetworkOverride widths{"flux", vx_test::tiny_flux_override(dir)};
    const vx_test::ModelFiles files{"", dir + "/tiny-flux-fill.safetensors", dir + "/tiny-t5.safetensors",
                                    dir + "/tiny-flux-vae.safetensors"};
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_FLUX_FILL);
    std::vector<uint8_t> image(64 * 64 * 3), mask(64 * 64);
    for (int y = 0; y < 64; y++) {
        for (int x = 0; x < 64; x++) {
            for (int c = 0; c < 3; c++) {
                image[(y * 64 + x) * 3 + c] = static_cast<uint8_t>((3 * x + 2 * y + 85 * c) % 256);
            }
            mask[y * 64 + x] = x >= 20 && x < 44 && y >= 12 && y < 40 ? 255 : 0;
        }
    }
    vx::ImageConfig config = vx_test::tiny_request<vx::ImageConfig>("a lighthouse at dusk", 29, 2.0f);
    config.sample.steps                       = 4;
    config.strength                           = 0.75f;
    config.sample.guidance.distilled_guidance = 3.5f;
    config.init_image                         = vx::Image{64, 64, 3, image.data()};
    config.mask_image                         = vx::Image{64, 64, 1, mask.data()};
    vx_test::expect_generation_matches(engine, config, "flux_fill");
}

} // namespace
