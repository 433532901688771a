// The first-stage traits of the registry records, stated from what each model
// is: how its video frames become latent frames, how its latents reach pixels
// and back, and which autoencoder the vae_format option names.
#include <gtest/gtest.h>

#include <set>

#include "registry/model_registry.h"
#include "version_sets.h"

namespace {

using vx_test::versions_with_traits;

std::set<VXVersion> grouped(LatentFrameGrouping grouping) {
    return versions_with_traits([grouping](const ModelTraits& t) { return t.latent_frame_grouping == grouping; });
}

} // namespace

TEST(FirstStageTraits, StatedSetsOfVersions) {
    // The causal video autoencoders: Wan's (every Wan 2.x version and LingBot
    // on it) and Hunyuan's compress time 4 times, LTX's 8 times; the ZoduRuv-U3
    // group's (its image versions too) works in chunks of 17 frames.
    EXPECT_EQ(grouped(LatentFrameGrouping::FirstThenGroupsOf4),
              (std::set<VXVersion>{VERSION_WAN2, VERSION_WAN2_2_I2V, VERSION_WAN2_2_TI2V, VERSION_WAN2_2_S2V,
                                   VERSION_LINGBOT_VIDEO, VERSION_HUNYUAN_VIDEO}));
    EXPECT_EQ(grouped(LatentFrameGrouping::FirstThenGroupsOf8), std::set<VXVersion>{VERSION_LTXAV});
    EXPECT_EQ(grouped(LatentFrameGrouping::Chunks17),
              (std::set<VXVersion>{VERSION_ZODURUV_U3, VERSION_R_E3_RAVAV, VERSION_RORORUV_A3_VEDID}));
    EXPECT_EQ(grouped(LatentFrameGrouping::Chunks17), vx_test::versions_with_record([](const ModelDefinition& d) {
                  return d.tensor_names.lora_up_halves_swapped != nullptr;
              }));

    // Denoised pixels that need no decoder; PiD keeps an encoder for its references.
    EXPECT_EQ(versions_with_traits([](const ModelTraits& t) { return t.decodes_without_autoencoder; }),
              (std::set<VXVersion>{VERSION_MINIT2I, VERSION_PID, VERSION_IRIS_3B}));
    // The SDXS distillations ship with the tiny autoencoder as their own.
    EXPECT_EQ(versions_with_traits([](const ModelTraits& t) { return t.always_tiny_autoencoder; }),
              (std::set<VXVersion>{VERSION_SDXS_512_DS, VERSION_SDXS_09}));
    // The SD 1.x instruct-edit UNet reads its input image's latent unscaled.
    EXPECT_EQ(versions_with_traits([](const ModelTraits& t) { return t.raw_encoder_latents; }),
              std::set<VXVersion>{VERSION_SD1_PIX2PIX});
    // The image versions of the ZoduRuv-U3 video network; R-E3-Ravav also
    // carries its audio part beside the image latent.
    EXPECT_EQ(versions_with_traits([](const ModelTraits& t) { return t.image_latents_have_frame_axis(); }),
              (std::set<VXVersion>{VERSION_R_E3_RAVAV, VERSION_RORORUV_A3_VEDID}));
    EXPECT_EQ(versions_with_traits([](const ModelTraits& t) { return t.image_latents_pack_audio; }),
              std::set<VXVersion>{VERSION_R_E3_RAVAV});
    EXPECT_EQ(versions_with_traits([](const ModelTraits& t) { return t.control_in_diffusion_model; }),
              std::set<VXVersion>{VERSION_Z_IMAGE});
}

TEST(FirstStageTraits, EveryVaeFormatNamesOneAutoencoder) {
    const struct {
        vx_vae_format_t format;
        VXVersion version;
    } formats[] = {
        {VX_VAE_FORMAT_FLUX, VERSION_FLUX},
        {VX_VAE_FORMAT_SD3, VERSION_SD3},
        {VX_VAE_FORMAT_FLUX2, VERSION_FLUX2},
        {VX_VAE_FORMAT_WAN, VERSION_WAN2},
    };
    std::set<VXVersion> serving;
    for (const auto& f : formats) {
        SCOPED_TRACE(f.format);
        EXPECT_EQ(versions_with_traits([&f](const ModelTraits& t) { return t.serves_vae_format == f.format; }),
                  std::set<VXVersion>{f.version});
        EXPECT_FALSE(version_traits(f.version).pixel_space());
        serving.insert(f.version);
    }
    // No other record answers a format value, AUTO being "none".
    EXPECT_EQ(versions_with_traits([](const ModelTraits& t) { return t.serves_vae_format != VX_VAE_FORMAT_AUTO; }),
              serving);
}
