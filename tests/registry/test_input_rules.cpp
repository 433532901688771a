// The input rules of the registry records, stated from what each model is:
// how its reference images are sized and encoded, what its inpaint and
// control inputs concatenate, how its negative condition is made and how a
// video is conditioned on its start and end images.
#include <gtest/gtest.h>

#include <set>

#include "registry/model_registry.h"
#include "version_sets.h"

using vx_test::versions_with_traits;

namespace {

// The pixel budget and the grid of a version's references under the reference
// settings, for a 640 x 480 request.
std::pair<int64_t, int64_t> reference_grid(const ModelDefinition& d) {
    int64_t budget = 1048576, multiple = 16;
    if (d.ref_images.settings_grid != nullptr) {
        d.ref_images.settings_grid(640, 480, &budget, &multiple);
    }
    return {budget, multiple};
}

} // namespace

TEST(InputRules, StatedSetsOfVersions) {
    // The Qwen Image family sizes its references on a 32-pixel grid; 2.1 within
    // the output's pixel count.
    EXPECT_EQ(vx_test::versions_with_record([](const ModelDefinition& d) { return reference_grid(d).second != 16; }),
              (std::set<VXVersion>{VERSION_QWEN_IMAGE, VERSION_QWEN_IMAGE_LAYERED, VERSION_QWEN_IMAGE_2_1}));
    EXPECT_EQ(reference_grid(*find_model_definition(VERSION_QWEN_IMAGE)).second, 32);
    EXPECT_EQ(vx_test::versions_with_record(
                  [](const ModelDefinition& d) { return reference_grid(d).first == int64_t{640} * 480; }),
              std::set<VXVersion>{VERSION_QWEN_IMAGE_2_1});

    // PiD encodes its references at their own size and needs one; HiDream O1's
    // conditioner alone takes them; the two image versions of the ZoduRuv-U3
    // group size them by rules of their own, the one without sound keeping a
    // trace of noise in their latents and the one with sound packing it into
    // its image latent.
    const auto sized = [](RefImageSizing sizing) {
        return versions_with_traits([sizing](const ModelTraits& t) { return t.ref_image_sizing == sizing; });
    };
    EXPECT_EQ(sized(RefImageSizing::OwnSize), std::set<VXVersion>{VERSION_PID});
    EXPECT_EQ(sized(RefImageSizing::ShortSideRange), std::set<VXVersion>{VERSION_RORORUV_A3_VEDID});
    EXPECT_EQ(sized(RefImageSizing::OutputArea), std::set<VXVersion>{VERSION_R_E3_RAVAV});
    EXPECT_EQ(versions_with_traits([](const ModelTraits& t) { return t.ref_latent_noise_trace; }),
              std::set<VXVersion>{VERSION_RORORUV_A3_VEDID});
    EXPECT_EQ(versions_with_traits([](const ModelTraits& t) { return t.image_latents_pack_audio; }),
              std::set<VXVersion>{VERSION_R_E3_RAVAV});
    const auto encoded = [](RefImageLatents rule) {
        return versions_with_traits([rule](const ModelTraits& t) { return t.ref_image_latents == rule; });
    };
    EXPECT_EQ(encoded(RefImageLatents::Required), std::set<VXVersion>{VERSION_PID});
    EXPECT_EQ(encoded(RefImageLatents::Never), std::set<VXVersion>{VERSION_HIDREAM_O1});

    // The Flux family's fill and control versions concatenate channels of
    // their own; Z-Image's control branch is part of its network.
    const auto inpaint = [](InpaintConcat rule) {
        return versions_with_traits([rule](const ModelTraits& t) { return t.inpaint_concat == rule; });
    };
    EXPECT_EQ(inpaint(InpaintConcat::MaskedImageThenPixelMask), std::set<VXVersion>{VERSION_FLUX_FILL});
    EXPECT_EQ(inpaint(InpaintConcat::MaskedLatentMaskControl), std::set<VXVersion>{VERSION_FLEX_2});
    EXPECT_EQ(versions_with_traits([](const ModelTraits& t) { return t.control_latent_concat(); }),
              std::set<VXVersion>{VERSION_FLUX_CONTROLS});
    EXPECT_EQ(versions_with_traits([](const ModelTraits& t) { return t.control_in_diffusion_model; }),
              std::set<VXVersion>{VERSION_Z_IMAGE});

    const auto negative = [](NegativeCondition rule) {
        return versions_with_traits([rule](const ModelTraits& t) { return t.negative_condition == rule; });
    };
    EXPECT_EQ(negative(NegativeCondition::UnitGlobal), std::set<VXVersion>{VERSION_IDEOGRAM4});
    EXPECT_EQ(negative(NegativeCondition::ZeroGlobal), std::set<VXVersion>{VERSION_MINIT2I});
    EXPECT_EQ(negative(NegativeCondition::ZeroText), std::set<VXVersion>{VERSION_MING_IMAGE});
    EXPECT_EQ(negative(NegativeCondition::OwnConditioner), std::set<VXVersion>{VERSION_SENSENOVA_U1_5});
    EXPECT_EQ(versions_with_traits([](const ModelTraits& t) { return t.negative_without_ref_images; }),
              (std::set<VXVersion>{VERSION_LLADA_IMAGE, VERSION_FIBO2}));
}

TEST(InputRules, BelongToTheKindsOfModelTheyAreWrittenFor) {
    for (int id = 0; id < VERSION_COUNT; id++) {
        const ModelTraits& t = version_traits(static_cast<VXVersion>(id));
        SCOPED_TRACE(vx_version_name(static_cast<VXVersion>(id)));
        if (t.inpaint_concat != InpaintConcat::MaskThenMaskedImage) {
            EXPECT_TRUE(t.is_inpaint);
        }
        if (t.control_latent_concat()) {
            EXPECT_TRUE(t.is_control);
        }
        // The one-frame-video rules are the image versions' of the ZoduRuv-U3 group.
        if (t.image_latents_pack_audio || t.ref_latent_noise_trace ||
            t.ref_image_sizing == RefImageSizing::ShortSideRange || t.ref_image_sizing == RefImageSizing::OutputArea) {
            EXPECT_EQ(t.latent_frame_grouping, LatentFrameGrouping::Chunks17);
            EXPECT_FALSE(t.is_video);
        }
        // Only a transformer reads reference latents without being an edit UNet.
        if (t.ref_image_latents == RefImageLatents::Required) {
            EXPECT_TRUE(t.is_dit);
        }
    }
}
