// The channels inpaint, fill, Flex.2, edit and control models concatenate to
// their input, against numpy references of the same fixture images and
// pooling autoencoder, and the masks: binarised by rounding, then pooled to
// the latent grid, dilated for inpaint models.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/graph/graph_helpers/helper_graph.h"
#include "pipeline/image_latents/latent_fakes.h"
#include "support/capture.h"

using latents_test::image_config;
using latents_test::OwnedImage;
using latents_test::Prepared;
using latents_test::Context;

namespace {

const std::vector<float>& ref(const std::string& name) {
    static const auto arrays = vx_test::read_reference_arrays(VX_TEST_FIXTURES_DIR "/image_latents/refs.bin");
    return vx_test::reference_array(arrays, name);
}

void expect_near(const vx::Tensor<float>& actual, const vx::TensorShape& shape, const std::string& name) {
    ASSERT_EQ(actual.shape(), shape) << name;
    const std::vector<float>& expected = ref(name);
    ASSERT_EQ(actual.values().size(), expected.size()) << name;
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NEAR(actual.values()[i], expected[i], 1e-5f) << name << " at " << i;
    }
}

// The inputs every layout test shares: a 64 x 64 request, its init image,
// mask and control image.
struct Inputs {
    OwnedImage init{"image_latents.init", 64, 64, 3};
    OwnedImage mask{"image_latents.mask", 64, 64, 1};
    OwnedImage control{"image_latents.control", 64, 64, 3};
    OwnedImage ref{"image_latents.ref", 40, 24, 3};
    vx::ImageConfig config = image_config(64, 64);
};

TEST(ConcatLayouts, InpaintModelsPutTheMaskFirstAndDilateTheDenoiseMask) {
    Inputs in;
    in.config.init_image = in.init.image;
    in.config.mask_image = in.mask.image;
    Context setup(VERSION_SD1_INPAINT);
    Prepared p(setup, in.config);
    ASSERT_TRUE(p.latents.has_value());
    expect_near(p.latents->concat_latent, {8, 8, 5, 1}, "inpaint.concat");
    expect_near(p.latents->uncond_concat_latent, {8, 8, 5, 1}, "inpaint.uncond");
    expect_near(p.latents->denoise_mask, {8, 8, 1, 1}, "inpaint.denoise_mask");
    // The init latent and the masked image were encoded.
    EXPECT_EQ(setup.vae->encoded.size(), 2u);
}

TEST(ConcatLayouts, FluxFillPacksThePixelMaskIntoCellPlanes) {
    Inputs in;
    in.config.init_image = in.init.image;
    in.config.mask_image = in.mask.image;
    Context setup(VERSION_FLUX_FILL);
    Prepared p(setup, in.config);
    ASSERT_TRUE(p.latents.has_value());
    expect_near(p.latents->concat_latent, {8, 8, 16 + 64, 1}, "fill.concat");
    expect_near(p.latents->uncond_concat_latent, {8, 8, 16 + 64, 1}, "fill.uncond");
}

TEST(ConcatLayouts, Flex2AppendsTheLatentMaskAndTheControlLatent) {
    Inputs in;
    in.config.init_image    = in.init.image;
    in.config.mask_image    = in.mask.image;
    in.config.control_image = in.control.image;
    Context setup(VERSION_FLEX_2);
    Prepared p(setup, in.config);
    ASSERT_TRUE(p.latents.has_value());
    expect_near(p.latents->concat_latent, {8, 8, 16 + 1 + 16, 1}, "flex2.concat");
    expect_near(p.latents->uncond_concat_latent, {8, 8, 16 + 1 + 16, 1}, "flex2.uncond");
    // The control image itself goes on in pixels.
    EXPECT_EQ(p.latents->control_image.shape(), (vx::TensorShape{64, 64, 3, 1}));
}

TEST(ConcatLayouts, EditModelsTakeTheFirstReferenceLatentOnTheLatentGrid) {
    Inputs in;
    in.config.init_image      = in.init.image;
    vx::Image refs[]          = {in.ref.image};
    in.config.ref_images      = refs;
    in.config.ref_image_count = 1;
    Context setup(VERSION_SD1_PIX2PIX);
    vx_test::LogCapture log;
    Prepared p(setup, in.config);
    ASSERT_TRUE(p.latents.has_value());
    expect_near(p.latents->init_latent, {8, 8, 4, 1}, "edit.init_latent");
    expect_near(p.latents->concat_latent, {8, 8, 4, 1}, "edit.concat");
    EXPECT_EQ(p.latents->uncond_concat_latent.shape(), (vx::TensorShape{8, 8, 4, 1}));
    EXPECT_EQ(vx::ops::clamp(p.latents->uncond_concat_latent, 0.0f, 0.0f).values(),
              p.latents->uncond_concat_latent.values());
    ASSERT_EQ(p.latents->ref_latents.size(), 1u);
    EXPECT_EQ(setup.vae->encoded.back(), (vx::TensorShape{48, 32, 3, 1}));
    EXPECT_EQ(log.count("EDIT mode"), 1u);
}

TEST(ConcatLayouts, FluxControlTakesTheControlLatentOrZeros) {
    Inputs in;
    in.config.control_image = in.control.image;
    Context setup(VERSION_FLUX_CONTROLS);
    Prepared with(setup, in.config);
    ASSERT_TRUE(with.latents.has_value());
    expect_near(with.latents->concat_latent, {8, 8, 16, 1}, "control.concat");
    EXPECT_EQ(with.latents->uncond_concat_latent.values(), std::vector<float>(8 * 8 * 16, 0.0f));

    Context bare(VERSION_FLUX_CONTROLS);
    Prepared without(bare, image_config(64, 64));
    ASSERT_TRUE(without.latents.has_value());
    EXPECT_EQ(without.latents->concat_latent.values(), std::vector<float>(8 * 8 * 16, 0.0f));
    EXPECT_EQ(without.latents->uncond_concat_latent.shape(), (vx::TensorShape{8, 8, 16, 1}));
    EXPECT_TRUE(bare.vae->encoded.empty());
}

TEST(ConcatLayouts, OtherModelsConcatenateNothing) {
    Inputs in;
    in.config.init_image    = in.init.image;
    in.config.mask_image    = in.mask.image;
    in.config.control_image = in.control.image;
    Context setup(VERSION_FLUX);
    Prepared p(setup, in.config);
    ASSERT_TRUE(p.latents.has_value());
    EXPECT_TRUE(p.latents->concat_latent.empty());
    EXPECT_TRUE(p.latents->uncond_concat_latent.empty());
    // Without the inpaint flag the denoise mask is the pooled mask as is.
    expect_near(p.latents->denoise_mask, {8, 8, 1, 1}, "latent_mask");
}

TEST(Masks, AreRoundedBeforeTheyArePooledToTheLatentGrid) {
    // Bytes of 127 round to 0 and one byte of 128 to 1: only its cell is
    // regenerated. A colour mask counts by its first channel.
    OwnedImage mask(64, 64, 3, 127);
    mask.bytes[(5 * 64 + 13) * 3] = 128; // pixel (13, 5): latent cell (1, 0)
    mask.bytes[(40 * 64 + 2) * 3 + 1] = 255; // a second channel is ignored
    vx::ImageConfig config = image_config(64, 64);
    config.mask_image      = mask.image;

    Context plain(VERSION_SD1);
    Prepared p(plain, config);
    ASSERT_TRUE(p.latents.has_value());
    std::vector<float> expected(64, 0.0f);
    expected[1] = 1.0f;
    EXPECT_EQ(p.latents->denoise_mask.shape(), (vx::TensorShape{8, 8, 1, 1}));
    EXPECT_EQ(p.latents->denoise_mask.values(), expected);

    // Inpaint models regenerate the 3 x 3 neighbourhood of masked cells.
    OwnedImage init(64, 64, 3, 90);
    config.init_image = init.image;
    Context inpaint(VERSION_SD1_INPAINT);
    Prepared q(inpaint, config);
    ASSERT_TRUE(q.latents.has_value());
    std::vector<float> dilated(64, 0.0f);
    for (int cell : {0, 1, 2, 8, 9, 10}) {
        dilated[cell] = 1.0f;
    }
    EXPECT_EQ(q.latents->denoise_mask.values(), dilated);
}

TEST(Masks, AMissingMaskRegeneratesEverything) {
    // An inpaint request without mask (and without init image) is warned
    // about and samples as if the whole image were masked: the masked latent
    // is zeros.
    Context setup(VERSION_SD1_INPAINT);
    vx_test::LogCapture log;
    Prepared p(setup, image_config(64, 64));
    ASSERT_TRUE(p.latents.has_value());
    EXPECT_EQ(log.count("inpainting model requires both an init image and a mask image."), 1u);
    EXPECT_EQ(p.latents->denoise_mask.values(), std::vector<float>(64, 1.0f));
    std::vector<float> concat(8 * 8 * 5, 0.0f);
    std::fill(concat.begin(), concat.begin() + 64, 1.0f);
    EXPECT_EQ(p.latents->concat_latent.values(), concat);
    EXPECT_TRUE(setup.vae->encoded.empty());
}

} // namespace
