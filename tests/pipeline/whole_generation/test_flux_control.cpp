// Flux Control text-to-image with a control image on the tiny Flux Control
// transformer with the version's defaults (flow prediction, the
// resolution-shifted schedule, Euler): the control image encoded into a
// latent (a sample drawn with the seeded generator) and concatenated to the
// latent in both guidance passes, distilled and classifier-free guidance, the
// decode through the latent scale and shift, against the torch generation of
// tests/fixtures/whole_generation/flux_control.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/diffusion_engine.h"
#include "support/network_override.h"
#include "support/tiny_flux.h"
#include "support/whole_generation.h"

namespace {

vx_test::GenerationSet& kFluxControlSet = vx_test::add_generation_set(
    "whole-flux-control", "--vae-channels 128 --flux-double-blocks 2 --flux-single-blocks 2 flux flux-control");

TEST(WholeGenerationFluxControl, DecodedPixelsFollowTheTorchGeneration) {
    const std::string& dir = kFluxControlSet.files();
    if (dir.empty()) {
        GTEST_SKIP() << "the tiny Flux Control set could not be written (/usr/bin/python3, numpy)";
    }
    vx_test::ScopedNetworkOverride widths{"flux", vx_test::tiny_flux_override(dir)};
    const vx_test::ModelFiles files{"", dir + "/tiny-flux-control.safetensors", dir + "/tiny-t5.safetensors",
                                    dir + "/tiny-flux-vae.safetensors"};
    VeltrixGGML engine;
    ASSERT_TRUE(vx_test::init_engine(engine, vx_test::tiny_context(files)));
    ASSERT_EQ(engine.version, VERSION_FLUX_CONTROLS);
    // Vertical stripes 8 pixels wide, black first.
    std::vector<uint8_t> control(64 * 64 * 3);
    for (size_t i = 0; i < control.size(); i++) {
        control[i] = (i / 3) % 64 / 8 % 2 == 0 ? 0 : 255;
    }
    vx::ImageConfig config = vx_test::tiny_request<vx::ImageConfig>("a lighthouse at dusk", 37, 2.0f);
    config.sample.guidance.distilled_guidance = 3.5f;
    config.control_image                      = vx::Image{64, 64, 3, control.data()};
    vx_test::expect_generation_matches(engine, config, "flux_control");
}

} // namespace
