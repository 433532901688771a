// Previews of latents: the linear projection per latent family (bias bytes
// of a zero latent, channel order, 2x2 patches, alpha, frames of a video),
// the cut to the registry's channel count, the warnings for latents without
// a table, and the decode modes with the tiny and the full autoencoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/media/image_conversion.h"
#include "ggml.h"
#include "model/vae/tae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/diffusion_engine_previews.h"
#include "pipeline/engine_first_stage/fake_autoencoders.h"
#include "registry/model_registry.h"
#include "support/capture.h"
#include "support/seeded_runner.h"
#include "pipeline/diffusion_engine_internals.h"

using engine_test::ToyVAE;
using vx_test::LogCapture;

namespace {

// One image the callback received, copied out of its handle.
struct Shown {
    // The callback's dimensions arrive as channels, width, height, and the aggregate initialiser
    // in Viewer relies on these fields being declared in that same order.
    int64_t channels = 0, width = 0, height = 0;
    std::vector<uint8_t> bytes;

    // Bytes are interleaved by pixel and stored row by row: in a 64 wide RGB image, pixel (10, 20)
    // starts at byte (20 * 64 + 10) * 3 = 3870. Nothing checks the range, so callers assert the
    // image size first.
    const uint8_t* pixel(int64_t x, int64_t y) const { return bytes.data() + (y * width + x) * channels; }
};

// Records every callback: its step, noisy flag, user data and images.
struct Viewer {
    // The count runs over all callbacks, while the other fields hold only what the latest one
    // passed. A test that expects no callback checks this count for 0.
    int calls = 0;
    int step  = 0;
    bool noisy = false;
    void* data = nullptr;
    std::vector<Shown> images;

    // The returned function captures this viewer by address, so the viewer must stay in place and
    // alive for as long as the function may be called.
    std::function<void(int, int, const vx_tensor_t* const*, bool, void*)> callback() {
        return [this](int s, int count, const vx_tensor_t* const* handles, bool n, void* d) {
            calls++;
            step  = s;
            noisy = n;
            data  = d;
            // Dropping the earlier images makes images.size() the image count of the latest call,
            // not a running total.
            images.clear();
            for (int i = 0; i < count; ++i) {
                Shown shown{vx_tensor_dim(handles[i], 0), vx_tensor_dim(handles[i], 1), vx_tensor_dim(handles[i], 2)};
                const auto* bytes = static_cast<const uint8_t*>(vx_tensor_data(handles[i]));
                // The bytes are copied during the callback, so the tests can read them after it
                // returns without relying on the handles.
                shown.bytes.assign(bytes, bytes + vx_tensor_byte_size(handles[i]));
                images.push_back(std::move(shown));
            }
        };
    }
};

// trunc(clamp(v · 0.5 + 0.5, 0, 1) · 255).
uint8_t to_byte(float v) {
    // Truncation, not rounding, decides the expected bytes: v = 0 gives 127.5 and so 127, and v =
    // -0.017478 gives 125.27 and so 125. Both ends are handled before the cast, which keeps
    // out-of-range floats away from uint8_t.
    const float u = v * 0.5f + 0.5f;
    return u <= 0.0f ? 0 : u >= 1.0f ? 255 : static_cast<uint8_t>(u * 255.0f);
}

std::vector<uint8_t> rgb(float r, float g, float b) { return {to_byte(r), to_byte(g), to_byte(b)}; }

// The length follows the image's own channel count, so comparing an RGBA pixel with a three-byte
// expectation fails on size as well as on content.
std::vector<uint8_t> at(const Shown& image, int64_t x, int64_t y) {
    return std::vector<uint8_t>(image.pixel(x, y), image.pixel(x, y) + image.channels);
}

// An engine context with only a version and a thread count set, and no model file loaded. That is
// enough for the projection modes; tests of the decode modes put their autoencoders into the
// runners themselves.
struct PreviewsContext : VeltrixGGML {
    explicit PreviewsContext(VXVersion v) {
        EngineInternals::runners(*this).version   = v;
        EngineInternals::compute(*this).n_threads = 1;
    }
    Viewer viewer;
    // The viewer's address is also passed as the user data, which lets a test check that the
    // pointer comes back unchanged. The version is read from the runners, so the one given to the
    // constructor picks the table.
    void preview(const vx::Tensor<float>& latent, vx_preview_t mode, int32_t step = 3, bool noisy = true) {
        preview_image(step, latent, EngineInternals::runners(*this).version, mode, viewer.callback(), &viewer, noisy);
    }
};

// The index follows the shape order with x first: {x, y, channel, batch} for images and {x, y,
// frame, channel, batch} for videos.
void set(vx::Tensor<float>& t, std::vector<int64_t> index, float value) { t.values()[t.offset_of(index)] = value; }

// Each family's preview of a latent holding one channel: the bias alone
// where the latent is zero, the bias plus v times the channel's row where it
// is v (rows and biases as the preview rules list them: every row of the two
// four-row tables, the first row of the others), the table chosen from the
// registry's channel count of each version, and the alpha of Qwen Image 2.1.
TEST(ProjectionTables, EachFamilysPreviewAddsTheChannelsRowToTheBias) {
    using Rgb = std::array<float, 3>;
    // The table name only labels failures. The patch is the number of pixels per latent cell along
    // each side, so a patch of 2 doubles both width and height.
    struct Case {
        const char*            table;
        std::vector<VXVersion> versions;
        int64_t                channels, patch;
        Rgb                    bias;
        std::vector<Rgb>       rows; // of channels 0, 1, ...
    };
    const Case cases[] = {
        {"sd", {VERSION_SD1, VERSION_SD2, VERSION_SDXS_09}, 4, 1, {-0.017478f, -0.055834f, -0.105825f},
         {{0.337366f, 0.216344f, 0.257386f},
          {0.165636f, 0.386828f, 0.046994f},
          {-0.267803f, 0.237036f, 0.223517f},
          {-0.178022f, -0.200862f, -0.678514f}}},
        {"sdxl", {VERSION_SDXL, VERSION_SDXL_SSD1B}, 4, 1, {0.144381f, -0.033313f, 0.007061f},
         {{0.258303f, 0.27764f, 0.329699f},
          {-0.299701f, 0.105446f, 0.014194f},
          {0.050522f, 0.186163f, -0.143257f},
          {-0.211938f, -0.149892f, -0.080036f}}},
        {"sd3", {VERSION_SD3}, 16, 1, {0.0f, 0.0f, 0.0f}, {{-0.0645f, 0.0177f, 0.1052f}}},
        {"flux", {VERSION_FLUX, VERSION_CHROMA}, 16, 1, {0.0246f, -0.006937f, -0.008089f},
         {{-0.041168f, 0.019917f, 0.097253f}}},
        {"wan_21", {VERSION_WAN2}, 16, 1, {-0.27027f, -0.234976f, -0.456853f}, {{0.015123f, -0.148418f, 0.479828f}}},
        {"minimax", {VERSION_ZODURUV_U3, VERSION_R_E3_RAVAV, VERSION_RORORUV_A3_VEDID}, 24, 1,
         {0.07777f, -0.01581f, -0.065614f}, {{0.198199f, 0.11585f, 0.079298f}}},
        {"wan_22", {VERSION_WAN2_2_TI2V}, 48, 1, {0.01316f, -0.096492f, -0.071323f},
         {{0.017126f, -0.02723f, -0.019257f}}},
        {"qwen21", {VERSION_QWEN_IMAGE_2_1}, 64, 1, {-0.043293f, -0.02696f, -0.119867f},
         {{0.008605f, 0.012195f, -0.003213f}}},
        {"flux2", {VERSION_FLUX2, VERSION_FLUX2_KLEIN}, 128, 2, {-0.028738f, -0.098463f, -0.107619f},
         {{0.000736f, -0.008385f, -0.01971f}}},
        {"ltxav", {VERSION_LTXAV}, 128, 1, {0.043849f, 0.020109f, 0.015029f}, {{-0.02938f, -0.036252f, -0.029139f}}},
    };
    for (const Case& c : cases) {
        for (VXVersion version : c.versions) {
            for (size_t k = 0; k < c.rows.size(); ++k) {
                SCOPED_TRACE(std::string(c.table) + " " + vx_version_name(version) + " channel " + std::to_string(k));
                const Rgb& row = c.rows[k];
                // Scaling by the largest coefficient makes the strongest colour move by 0.8, about
                // 102 byte levels, however small the row is. For the first sd row v is 0.8 /
                // 0.337366 = 2.37. With the biases listed here no colour reaches the clamp. A row
                // of three zeros would divide by zero.
                const float v  = 0.8f / std::max({std::fabs(row[0]), std::fabs(row[1]), std::fabs(row[2])});
                // Channel k at cell (1, 0); with 2x2 patches channel k is sub-position k of the cell.
                PreviewsContext context(version);
                // Two cells in one row: cell 0 stays zero and shows the bare bias, while cell 1
                // carries the value, so one image gives both expectations.
                vx::Tensor<float> latent({2, 1, c.channels, 1});
                set(latent, {1, 0, static_cast<int64_t>(k), 0}, v);
                context.preview(latent, VX_PREVIEW_PROJ);
                // Fatal assertions, because the lines after them index into the image list and
                // into the pixel bytes.
                ASSERT_EQ(context.viewer.images.size(), 1u);
                const Shown& image = context.viewer.images[0];
                ASSERT_EQ(image.width, 2 * c.patch);
                ASSERT_EQ(image.height, c.patch);
                const bool alpha = version == VERSION_QWEN_IMAGE_2_1;
                ASSERT_EQ(image.channels, alpha ? 4 : 3);
                std::vector<uint8_t> bias = rgb(c.bias[0], c.bias[1], c.bias[2]);
                std::vector<uint8_t> lit =
                    rgb(c.bias[0] + v * row[0], c.bias[1] + v * row[1], c.bias[2] + v * row[2]);
                // Alpha skips the v * 0.5 + 0.5 step that the colours go through: 0.87126815 * 255
                // = 222.17 gives 222, where to_byte would give 238.
                if (alpha) { // trunc(clamp(0.87126815 + v * alpha row, 0, 1) * 255)
                    const auto alpha_byte = [](float u) {
                        return u <= 0.0f ? 0 : u >= 1.0f ? 255 : static_cast<uint8_t>(u * 255.0f);
                    };
                    bias.push_back(alpha_byte(0.87126815f));
                    // Here v is 0.8 / 0.012195 = 65.6, so the alpha term is about -2.73 and the
                    // lit alpha clamps to 0. An alpha change inside the range is checked in
                    // QwenImage21GivesRgba.
                    lit.push_back(alpha_byte(0.87126815f + v * -0.041624f));
                }
                EXPECT_EQ(at(image, 0, 0), bias);
                // With a patch of 1 this is 0 and the lit pixel is (1, 0). With a patch of 2,
                // channel 0 lights the top left pixel of cell 1, which is (2, 0).
                const int64_t sub = static_cast<int64_t>(k) % (c.patch * c.patch);
                EXPECT_EQ(at(image, c.patch + sub % c.patch, sub / c.patch), lit);
            }
        }
    }
}

TEST(ProjectionPreview, SdLatent) {
    PreviewsContext context(VERSION_SD1);
    vx::Tensor<float> latent({64, 64, 4, 1});
    set(latent, {10, 20, 1, 0}, 1.0f); // channel 1 alone: its row plus the bias
    context.preview(latent, VX_PREVIEW_PROJ, 5, false);
    ASSERT_EQ(context.viewer.calls, 1);
    EXPECT_EQ(context.viewer.step, 5);
    EXPECT_FALSE(context.viewer.noisy);
    EXPECT_EQ(context.viewer.data, &context.viewer);
    ASSERT_EQ(context.viewer.images.size(), 1u);
    const Shown& image = context.viewer.images[0];
    EXPECT_EQ(image.width, 64);
    EXPECT_EQ(image.height, 64);
    EXPECT_EQ(image.channels, 3);
    // From the sd bias: 125.27, 120.38 and 114.007, each truncated. The blue value sits just above
    // a whole number, so a small change of the bias or of the formula shows up here first.
    EXPECT_EQ(at(image, 0, 0), (std::vector<uint8_t>{125, 120, 114})); // the bias alone
    EXPECT_EQ(at(image, 63, 63), (std::vector<uint8_t>{125, 120, 114}));
    EXPECT_EQ(at(image, 10, 20), rgb(0.165636f - 0.017478f, 0.386828f - 0.055834f, 0.046994f - 0.105825f));

    // SDXL versions have their own table.
    PreviewsContext xl(VERSION_SDXL_VEGA);
    xl.preview(vx::Tensor<float>({4, 4, 4, 1}), VX_PREVIEW_PROJ);
    ASSERT_EQ(xl.viewer.images.size(), 1u);
    EXPECT_EQ(at(xl.viewer.images[0], 2, 2), rgb(0.144381f, -0.033313f, 0.007061f));

    // Extra concatenated channels (an inpainting latent) are cut to the model's four.
    PreviewsContext inpaint(VERSION_SD1_INPAINT);
    // Only channels 4 to 8 hold anything, and they hold 100 at cell (1, 1). The bare bias at that
    // pixel therefore shows that none of them took part in the projection.
    vx::Tensor<float> wide = vx::Tensor<float>::full({4, 4, 9, 1}, 0.0f);
    for (int64_t c = 4; c < 9; ++c) {
        set(wide, {1, 1, c, 0}, 100.0f);
    }
    inpaint.preview(wide, VX_PREVIEW_PROJ);
    ASSERT_EQ(inpaint.viewer.images.size(), 1u);
    EXPECT_EQ(at(inpaint.viewer.images[0], 1, 1), (std::vector<uint8_t>{125, 120, 114}));
}

// The 128 channels of a Flux.2 latent are 2x2 patches of 32: the pixel at
// sub-position s of a cell reads channels s, s + 4, s + 8, ...
TEST(ProjectionPreview, Flux2Patches) {
    const std::vector<uint8_t> bias = rgb(-0.028738f, -0.098463f, -0.107619f);
    for (int64_t s = 0; s < 4; ++s) {
        SCOPED_TRACE(s);
        // Group 0 is channels 0 to 3 and group 7 is channels 28 to 31. Testing both shows that the
        // step from one colour channel to the next is 4, and not only that the first four channels
        // are placed correctly.
        for (int64_t group : {0, 7}) {
            PreviewsContext context(VERSION_FLUX2_KLEIN);
            vx::Tensor<float> latent({32, 32, 128, 1});
            set(latent, {3, 5, s + 4 * group, 0}, 50.0f);
            context.preview(latent, VX_PREVIEW_PROJ);
            ASSERT_EQ(context.viewer.images.size(), 1u);
            const Shown& image = context.viewer.images[0];
            ASSERT_EQ(image.width, 64);
            ASSERT_EQ(image.height, 64);
            // Cell (3, 5) covers pixels x 6 to 7 and y 10 to 11. Sub-positions run along x first,
            // so s = 1 is (7, 10), s = 2 is (6, 11) and s = 3 is (7, 11).
            const int64_t px = 2 * 3 + s % 2, py = 2 * 5 + s / 2;
            // The window is the cell's own 2x2 block plus one neighbouring cell on each side, x 4
            // to 9 and y 8 to 13, so a value that lands in a wrong nearby pixel is caught.
            for (int64_t y = 8; y < 14; ++y) {
                for (int64_t x = 4; x < 10; ++x) {
                    if (x == px && y == py) {
                        // Only a difference is asked for, because this test lists the colour row
                        // of group 0 alone. The exact colour is compared for that group below.
                        EXPECT_NE(at(image, x, y), bias);
                    } else {
                        EXPECT_EQ(at(image, x, y), bias) << x << "," << y;
                    }
                }
            }
            if (group == 0) {
                // The value of 50 makes the small coefficients visible: blue becomes -0.107619 -
                // 0.9855 = -1.093 and clamps to 0, while the bias alone gives 113.
                EXPECT_EQ(at(image, px, py), rgb(-0.028738f + 50.0f * 0.000736f, -0.098463f + 50.0f * -0.008385f,
                                                 -0.107619f + 50.0f * -0.01971f));
            }
        }
    }
}

TEST(ProjectionPreview, QwenImage21GivesRgba) {
    PreviewsContext context(VERSION_QWEN_IMAGE_2_1);
    vx::Tensor<float> latent({4, 4, 64, 1});
    set(latent, {2, 1, 0, 0}, 1.0f);
    context.preview(latent, VX_PREVIEW_PROJ);
    ASSERT_EQ(context.viewer.images.size(), 1u);
    const Shown& image = context.viewer.images[0];
    ASSERT_EQ(image.channels, 4);
    // Alpha: trunc(clamp(0.87126815 + a, 0, 1) · 255).
    EXPECT_EQ(at(image, 0, 0), (std::vector<uint8_t>{to_byte(-0.043293f), to_byte(-0.02696f), to_byte(-0.119867f),
                                                     222}));
    // 0.87126815 - 0.041624 = 0.829644, times 255 is 211.56, so the byte is 211 against 222 for
    // the empty cells.
    EXPECT_EQ(at(image, 2, 1)[3], static_cast<uint8_t>((0.87126815f - 0.041624f) * 255.0f));
    EXPECT_EQ(at(image, 2, 1)[0], to_byte(-0.043293f + 0.008605f));
}

TEST(ProjectionPreview, VideoLatentGivesOneImagePerFrame) {
    PreviewsContext context(VERSION_WAN2);
    // Five dimensions in the order width, height, frames, channels, batch. The frame axis comes
    // before the channels, so mixing up the two would put the value in another image or another
    // colour row.
    vx::Tensor<float> latent({6, 4, 21, 16, 1});
    set(latent, {1, 2, 5, 0, 0}, 1.0f); // frame 5, channel 0
    context.preview(latent, VX_PREVIEW_PROJ);
    ASSERT_EQ(context.viewer.images.size(), 21u);
    const std::vector<uint8_t> bias = rgb(-0.27027f, -0.234976f, -0.456853f);
    // Each frame is checked at the lit position, so a value that leaks into a neighbouring frame
    // fails, and the trace names the frame.
    for (size_t t = 0; t < 21; ++t) {
        const Shown& image = context.viewer.images[t];
        ASSERT_EQ(image.width, 6);
        ASSERT_EQ(image.height, 4);
        EXPECT_EQ(at(image, 1, 2), t == 5 ? rgb(-0.27027f + 0.015123f, -0.234976f - 0.148418f,
                                                -0.456853f + 0.479828f)
                                          : bias)
            << t;
        EXPECT_EQ(at(image, 0, 0), bias);
    }
}

TEST(ProjectionPreview, LatentsWithoutATable) {
    struct Case {
        VXVersion version;
        vx::TensorShape shape;
        const char* warning;
    };
    // The first two expect the channel count in the text. Channel counts 4 and 128 do have tables
    // for other versions, and for the last two the expected message carries no count.
    const Case cases[] = {
        {VERSION_HUNYUAN_VIDEO, {4, 4, 2, 32, 1}, "No latent to RGB projection known for this model (dim = 32)"},
        {VERSION_SEFI_IMAGE, {4, 4, 150, 1}, "No latent to RGB projection known for this model (dim = 150)"},
        {VERSION_PIXART, {4, 4, 4, 1}, "No latent to RGB projection known for this model"},
        {VERSION_MAGE_FLOW, {4, 4, 128, 1}, "No latent to RGB projection known for this model"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vx_version_name(c.version));
        PreviewsContext context(c.version);
        LogCapture log;
        context.preview(vx::Tensor<float>(c.shape), VX_PREVIEW_PROJ);
        EXPECT_EQ(context.viewer.calls, 0);
        // Exactly one line, so a second message from the same preview call would fail the test as
        // well.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, VX_LOG_WARN);
        EXPECT_NE(log.lines()[0].text.find(c.warning), std::string::npos) << log.lines()[0].text;
        // The short message is a prefix of the long one, so the search above would accept either.
        // Comparing the presence of "(dim" tells the two apart.
        EXPECT_EQ(log.lines()[0].text.find("(dim") != std::string::npos,
                  std::string(c.warning).find("(dim") != std::string::npos);
    }
}

TEST(PreviewModes, NoneAndUnknown) {
    PreviewsContext context(VERSION_SD1);
    const vx::Tensor<float> latent({4, 4, 4, 1});
    LogCapture log;
    context.preview(latent, VX_PREVIEW_NONE);
    EXPECT_TRUE(log.lines().empty());
    // The value 7 is cast into the enum to reach the branch for unknown modes. It must log its
    // number once and, like the mode for no preview, never reach the callback.
    context.preview(latent, static_cast<vx_preview_t>(7));
    EXPECT_EQ(log.count("Unsupported preview mode: 7"), 1u);
    EXPECT_EQ(context.viewer.calls, 0);
}

// Both decode modes use the tiny autoencoder when there is one, else the
// full one; the decode is quiet and takes the generation's settings.
TEST(PreviewModes, DecodeWithTheTinyOrTheFullAutoencoder) {
    // All four combinations run: the mode value does not choose the autoencoder, only the presence
    // of a tiny one does.
    for (vx_preview_t mode : {VX_PREVIEW_TAE, VX_PREVIEW_VAE}) {
        for (bool with_tiny : {false, true}) {
            SCOPED_TRACE(std::to_string(mode) + (with_tiny ? " tiny" : " full"));
            PreviewsContext context(VERSION_SD1);
            auto full                 = std::make_shared<ToyVAE>(VERSION_SD1, "full");
            auto tiny                 = std::make_shared<ToyVAE>(VERSION_SD1, "tiny");
            // The full autoencoder is installed in every round, so with a tiny one present the
            // test shows that the tiny one is preferred, not merely that it is the only one
            // available.
            EngineInternals::runners(context).first_stage_model = full;
            if (with_tiny) {
                EngineInternals::runners(context).preview_vae = tiny;
            }
            // Settings are placed on the engine's switches, not passed to the preview, and must
            // turn up in the recorded decode. 0.25 is exact in binary, which makes the plain
            // equality further down reliable.
            EngineInternals::switches(context).vae_tiling.target_overlap = 0.25f;
            EngineInternals::switches(context).circular_x                = true;
            // 10.5 leaves the diffusion space as 0.5, the network's range as 0.75.
            context.preview(vx::Tensor<float>::full({2, 3, 4, 1}, 10.5f), mode, 9, true);
            const ToyVAE& used   = with_tiny ? *tiny : *full;
            const ToyVAE& unused = with_tiny ? *full : *tiny;
            // Both objects exist in every round, so the one not chosen can be checked for having
            // recorded no decode.
            EXPECT_TRUE(unused.decodes.empty());
            ASSERT_EQ(used.decodes.size(), 1u);
            EXPECT_TRUE(used.decodes[0].silent);
            EXPECT_TRUE(used.decodes[0].circular_x);
            EXPECT_FALSE(used.decodes[0].video);
            EXPECT_EQ(used.decodes[0].tiling.target_overlap, 0.25f);
            ASSERT_EQ(context.viewer.images.size(), 1u);
            const Shown& image = context.viewer.images[0];
            // Each latent cell becomes 8 pixels per side: 2 * 8 = 16 wide and 3 * 8 = 24 high.
            // Pixel (15, 23) below is thus the last one of the image.
            EXPECT_EQ(image.width, 16);
            EXPECT_EQ(image.height, 24);
            EXPECT_EQ(image.channels, 4);
            EXPECT_EQ(at(image, 15, 23), (std::vector<uint8_t>(4, 191))); // 0.75 · 255 + 0.5
            EXPECT_TRUE(context.viewer.noisy);
            EXPECT_EQ(context.viewer.step, 9);
        }
    }
}

TEST(PreviewModes, DecodedVideoAndFailures) {
    PreviewsContext context(VERSION_WAN2);
    auto vae                  = std::make_shared<ToyVAE>(VERSION_WAN2);
    EngineInternals::runners(context).first_stage_model = vae;
    context.preview(vx::Tensor<float>::full({2, 2, 5, 16, 1}, 10.0f), VX_PREVIEW_VAE);
    ASSERT_EQ(vae->decodes.size(), 1u);
    EXPECT_TRUE(vae->decodes[0].video);
    // Five latent frames give five images here, as this fake's decode leaves the frame count
    // unchanged.
    EXPECT_EQ(context.viewer.images.size(), 5u);

    // A failed decode, and no autoencoder at all: an error line, no callback.
    vae->cell_budget = 0;
    PreviewsContext none(VERSION_SD1);
    LogCapture log;
    // Steps 11 and 12 differ because both contexts write into one log, and the step number is what
    // ties an error line to its case.
    context.preview(vx::Tensor<float>::full({2, 2, 5, 16, 1}, 10.0f), VX_PREVIEW_VAE, 11);
    none.preview(vx::Tensor<float>({2, 2, 4, 1}), VX_PREVIEW_TAE, 12);
    // The count stays at 1 from the successful decode at the top of the test, so the failed one
    // added no callback.
    EXPECT_EQ(context.viewer.calls, 1);
    EXPECT_EQ(none.viewer.calls, 0);
    EXPECT_EQ(log.count("preview decode failed at step 11"), 1u);
    EXPECT_EQ(log.count("preview decode failed at step 12"), 1u);
}

// A real tiny autoencoder with seeded weights behind the decode mode: the
// preview shows its decode of the latent.
TEST(PreviewModes, TinyAutoencoderRunner) {
    vx_test::SeededRunner<TinyImageAutoEncoder> tae(engine_test::cpu(), "tae", 11, [](auto manager) {
        return std::make_unique<TinyImageAutoEncoder>(engine_test::cpu(), TensorStorageMap{}, "decoder.layers", true,
                                                      VERSION_SD1, manager);
    });
    // The seeded weights decode to small values around 0; an output bias of
    // 0.5 brings them into the visible range.
    std::map<std::string, ggml_tensor*> tensors;
    tae.runner->get_param_tensors(tensors);
    // The lookup uses at(), so a renamed or renumbered output layer throws here instead of leaving
    // the bias untouched.
    ggml_tensor* out_bias = tensors.at("tae.decoder.layers.18.bias");
    const std::vector<float> half(ggml_nelements(out_bias), 0.5f);
    // This overwrites the seeded bias through the backend and must happen before the preview. The
    // direct decode below uses the same runner and so sees the same bias.
    ggml_backend_tensor_set(out_bias, half.data(), 0, ggml_nbytes(out_bias));
    PreviewsContext context(VERSION_SD1);
    // The deleter does nothing because tae keeps ownership. The context is declared after tae and
    // is destroyed before it, so the pointer held by the context does not outlive the runner.
    EngineInternals::runners(context).preview_vae = std::shared_ptr<VAE>(tae.runner.get(), [](VAE*) {});
    vx::Tensor<float> latent({6, 5, 4, 1});
    for (size_t i = 0; i < latent.values().size(); ++i) {
        // Values cycle through 13 steps from -2 to 2. The cast to int comes before the
        // subtraction, since i % 13 is unsigned and taking 6 from a smaller remainder would wrap
        // around.
        latent.values()[i] = float(int(i % 13) - 6) / 3.0f;
    }
    context.preview(latent, VX_PREVIEW_TAE);
    ASSERT_EQ(context.viewer.images.size(), 1u);
    const Shown& image = context.viewer.images[0];
    ASSERT_EQ(image.width, 48);
    ASSERT_EQ(image.height, 40);
    ASSERT_EQ(image.channels, 3);

    // The expected picture comes from the same runner, latent and frame conversion, so the byte
    // comparison covers how the preview wires them together, not the quality of the network's
    // output.
    const vx::Tensor<float> decoded = tae.runner->decode(1, latent, vx::TilingConfig{}, false, false, false, true);
    ASSERT_EQ(decoded.shape(), (vx::TensorShape{48, 40, 3, 1}));
    std::vector<uint8_t> expected(image.bytes.size());
    preprocessing_tensor_frame_to_vx_image(decoded, 0, expected.data());
    EXPECT_EQ(image.bytes, expected);
    // Not a flat picture: the network ran.
    EXPECT_NE(std::count(expected.begin(), expected.end(), expected[0]), (long)expected.size());
}

// The projection itself on small tables, over host tensors and tensor-library tensors alike.
TEST(PreviewLatentVideo, Rule) {
    // One row of three colour weights per latent channel. Channel 0 feeds red only, and channel 1
    // feeds green fully and blue by half.
    const float rows[2][3] = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.5f}};
    const float bias[3]    = {0.0f, 0.0f, -1.0f};
    const float alpha[2]   = {0.5f, 0.0f};
    // [W=2, H=1, C=2]: pixel 0 has channels (1, -1), pixel 1 (0, 0.5).
    vx::Tensor<float> latent({2, 1, 2, 1});
    // Width varies fastest, so the first two numbers are channel 0 of both pixels and the last two
    // are channel 1.
    latent.values() = {1.0f, 0.0f, -1.0f, 0.5f};
    std::vector<uint8_t> out(2 * 4);
    preview_latent_video(out.data(), latent, rows, bias, 1, alpha, 0.25f);
    // Pixel 0: red 1 gives 255, green -1 gives 0, blue -0.5 - 1 clamps to 0, alpha 0.25 + 0.5 =
    // 0.75 gives 191. Pixel 1: red 0 gives 127, green 0.5 gives 191, blue 0.25 - 1 = -0.75 gives
    // 31, alpha 0.25 gives 63.
    EXPECT_EQ(out, (std::vector<uint8_t>{255, 0, 0, 191, 127, 191, 31, 63}));

    // Identity: channels 0 to 2 are the colours; missing channels count as 0.
    std::vector<uint8_t> identity(2 * 3);
    // Null rows select the identity and a null alpha gives three bytes per pixel. Pixel 0 is (1,
    // -1, 0) and becomes 255, 0, 127; pixel 1 is (0, 0.5, 0) and becomes 127, 191, 127.
    preview_latent_video(identity.data(), latent, nullptr, nullptr, 1, nullptr, 0.0f);
    EXPECT_EQ(identity, (std::vector<uint8_t>{255, 0, 127, 127, 191, 127}));

    // Patches of 2 over fewer than 4 channels: only the bias.
    std::vector<uint8_t> patched(4 * 2 * 3);
    // Each cell becomes 2x2 pixels, so the buffer is 4 by 2 pixels of 3 bytes. Two channels do not
    // fill one group of four, which leaves (0, 0, -1), or 127, 127, 0, everywhere.
    preview_latent_video(patched.data(), latent, rows, bias, 2, nullptr, 0.0f);
    for (size_t i = 0; i < patched.size(); i += 3) {
        EXPECT_EQ(std::vector<uint8_t>(patched.begin() + i, patched.begin() + i + 3),
                  (std::vector<uint8_t>{127, 127, 0}));
    }
}

TEST(PreviewLatentVideo, TensorLibraryFormMatchesHostForm) {
    const LatentProjection* table = find_latent_projection(16, VERSION_WAN2);
    ASSERT_NE(table, nullptr);
    vx::Tensor<float> video({5, 3, 4, 16, 1});
    for (size_t i = 0; i < video.values().size(); ++i) {
        // Stepping by 7 modulo 23 spreads values from -2.2 to 2.2, so neighbouring elements differ
        // and a wrong stride changes the picture.
        video.values()[i] = float(int(i * 7 % 23) - 11) / 5.0f;
    }
    const size_t bytes = 5 * 3 * 4 * 3;
    std::vector<uint8_t> host(bytes), graph(bytes);
    preview_latent_video(host.data(), video, table->rgb, table->bias, 1, nullptr, 0.0f);

    // Room for two tensor headers, the one below and the later view, plus the float data and some
    // slack. The view shares the data and needs none of its own. Allocation stays enabled, which
    // is what makes t->data writable.
    ggml_init_params params{ggml_tensor_overhead() * 2 + video.values().size() * sizeof(float) + 256, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* t    = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 5, 3, 4, 16);
    // A plain copy is enough because both layouts are contiguous with the first dimension varying
    // fastest. The host's batch dimension of 1 is dropped without moving any element.
    std::memcpy(t->data, video.values().data(), ggml_nbytes(t));
    preview_latent_video(graph.data(), t, table->rgb, table->bias, 1, nullptr, 0.0f);
    EXPECT_EQ(graph, host);

    // Three dimensions: one frame; a permuted view is read through its strides.
    ggml_tensor* image = ggml_view_3d(ctx, t, 5, 3, 16, t->nb[1], t->nb[3], 0); // frame 0
    std::vector<uint8_t> frame(5 * 3 * 3);
    preview_latent_video(frame.data(), image, table->rgb, table->bias, 1, nullptr, 0.0f);
    // Frames lie one after another in the output, so frame 0 is the first 5 * 3 * 3 = 45 bytes of
    // the host result.
    EXPECT_EQ(frame, std::vector<uint8_t>(host.begin(), host.begin() + frame.size()));
    ggml_free(ctx);
}

} // namespace
