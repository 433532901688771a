// Reference-image parameters: the version's preset, then the request's
// argument text, with a warning for each entry that cannot be used.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pipeline/diffusion_engine.h"
#include "support/capture.h"
#include "pipeline/diffusion_engine_internals.h"

using vx_test::LogCapture;

namespace {

using Mode  = Rope::RefIndexMode;
using Vlm   = RefImageResizeMode;
using Check = std::function<void(const RefImageParams&)>;

struct ArgCase {
    const char* name;
    VXVersion version;
    // May be null, which the first row uses for a request without arguments.
    const char* args;
    Check check;
    std::vector<std::string> warnings; // every warning line, in order (a part of each)
    // Left null where no info line is checked, so a row may log one without naming it here.
    const char* info = nullptr;        // an info line that must be there
};

// Matched word for word inside the warning, in alphabetical order. A new preset has to be added
// here in its place.
const char* kAllPresets =
    "Valid options: [cosmos_reference, fibo2, flux2, flux_kontext, krea2_edit, krea2_pelmar_edit, llada_image, "
    "longcat, mage_flow, qwen, qwen_layered, z_image_omni]";

// Serves the rows without a preset and also those whose only entry is refused, so it proves that a
// refused entry changes none of these fields.
void expect_defaults(const RefImageParams& p) {
    EXPECT_FALSE(p.pass_to_vlm);
    EXPECT_TRUE(p.pass_to_dit);
    EXPECT_EQ(p.ref_index_mode, Mode::FIXED);
    EXPECT_TRUE(p.resize_before_vae);
    EXPECT_EQ(p.vae_input_max_pixels, -1);
    EXPECT_EQ(p.vlm_resize_mode, Vlm::AREA);
    EXPECT_EQ(p.vlm_min_size, -1);
    EXPECT_EQ(p.vlm_max_size, -1);
    EXPECT_FALSE(p.vlm_use_vae_input);
    EXPECT_EQ(p.ref_image_size, RefImageSizeMode::MATCH);
}

// The "qwen" preset: the vision-language encoder sees the references,
// numbered upwards, resized by area.
void expect_qwen(const RefImageParams& p) {
    // Checks only what both Qwen Image versions in the table share. vlm_use_vae_input is left out
    // because the 2.1 row expects it to be true.
    EXPECT_TRUE(p.pass_to_vlm);
    EXPECT_TRUE(p.pass_to_dit);
    EXPECT_EQ(p.ref_index_mode, Mode::INCREASE);
    EXPECT_EQ(p.vlm_resize_mode, Vlm::AREA);
}

TEST(RefImageParams, ArgumentTable) {
    // In each row, an empty warnings list means that no warning at all may appear, not that
    // warnings go unchecked. The version picks the preset, and the arguments are then applied over
    // it.
    const ArgCase cases[] = {
        {"no arguments, no preset", VERSION_SD1, nullptr, expect_defaults, {}},
        {"empty arguments, version preset", VERSION_QWEN_IMAGE, "", expect_qwen, {}, "Using 'qwen' preset"},
        {"preset=default keeps the version's preset", VERSION_QWEN_IMAGE, "preset=default", expect_qwen, {},
         "Using 'qwen' preset"},
        {"named preset", VERSION_SD1, "preset=flux2",
         [](const RefImageParams& p) {
             // VERSION_SD1 brings no preset of its own, so the INCREASE and NONE checked below
             // come from the named preset; the defaults would be FIXED and AREA.
             EXPECT_FALSE(p.pass_to_vlm);
             EXPECT_EQ(p.ref_index_mode, Mode::INCREASE);
             EXPECT_EQ(p.vlm_resize_mode, Vlm::NONE);
         },
         {},
         "Using 'flux2' preset"},
        {"the first preset entry counts", VERSION_SD1, "preset=qwen_layered, preset=flux2",
         [](const RefImageParams& p) { EXPECT_EQ(p.ref_index_mode, Mode::DECREASE); }, {}},
        {"unknown preset", VERSION_SD1, "preset=bogus", expect_defaults,
         {std::string("ignoring invalid reference image preset 'bogus'. ") + kAllPresets}},
        {"index mode word", VERSION_SD1, "ref_index_mode=decrease",
         [](const RefImageParams& p) { EXPECT_EQ(p.ref_index_mode, Mode::DECREASE); }, {}},
        {"index mode outside the words", VERSION_QWEN_IMAGE, "ref_index_mode=sideways", expect_qwen,
         {"ignoring invalid reference image arg 'ref_index_mode=sideways'"}},
        {"resize mode and size words", VERSION_ZODURUV_U3, "vlm_resize_mode=longest_side, ref_image_size=max",
         [](const RefImageParams& p) {
             // The value is stored even though a warning says it has no effect for this version.
             // Warnings about effect do not discard an entry, while those about invalid values do.
             EXPECT_EQ(p.vlm_resize_mode, Vlm::LONGEST_SIDE);
             EXPECT_EQ(p.ref_image_size, RefImageSizeMode::MAX);
         },
         {"reference image arg 'vlm_resize_mode' has no effect for ZoduRuv-U3"}},
        {"size word outside the ZoduRuv-U3 family", VERSION_SD1, "ref_image_size=max",
         [](const RefImageParams& p) { EXPECT_EQ(p.ref_image_size, RefImageSizeMode::MAX); },
         {"ref_image_size is only supported by ZoduRuv-U3 for now"}},
        {"size word on a family member", VERSION_RORORUV_A3_VEDID, "ref_image_size=max",
         [](const RefImageParams& p) { EXPECT_EQ(p.ref_image_size, RefImageSizeMode::MAX); }, {}},
        {"vlm_size wins over min and max, before", VERSION_SD1, "vlm_size=512, vlm_min_size=100, vlm_max_size=900",
         [](const RefImageParams& p) {
             // The later 100 and 900 do not undo vlm_size: both bounds stay at 512.
             EXPECT_EQ(p.vlm_min_size, 512);
             EXPECT_EQ(p.vlm_max_size, 512);
         },
         {},
         "vlm_size override: setting both min and max size to 512"},
        {"vlm_size wins over min and max, after", VERSION_SD1, "vlm_min_size=100, vlm_max_size=900, vlm_size=512",
         [](const RefImageParams& p) {
             // The same three entries with vlm_size last give the same result. For vlm_size the
             // order does not matter, unlike a repeated key, where the last entry wins.
             EXPECT_EQ(p.vlm_min_size, 512);
             EXPECT_EQ(p.vlm_max_size, 512);
         },
         {}},
        {"invalid vlm_size", VERSION_SD1, "vlm_max_size=900, vlm_size=big",
         [](const RefImageParams& p) {
             // "big" is no integer, so the override never happens: the minimum keeps its default
             // of -1 and the maximum keeps the 900 from its own entry.
             EXPECT_EQ(p.vlm_min_size, -1);
             EXPECT_EQ(p.vlm_max_size, 900);
         },
         {"ignoring invalid reference image arg 'vlm_size=big'"}},
        {"later entries win", VERSION_SD1, "vae_input_max_pixels=100, vae_input_max_pixels=200",
         [](const RefImageParams& p) { EXPECT_EQ(p.vae_input_max_pixels, 200); }, {}},
        {"booleans", VERSION_SD1, "pass_to_vlm=true, pass_to_dit=false, vae_center_crop=1, resize_vae_to_target=true",
         [](const RefImageParams& p) {
             // Both "true" and "1" count as true. pass_to_dit is the one that is switched off,
             // since its default is already true.
             EXPECT_TRUE(p.pass_to_vlm);
             EXPECT_FALSE(p.pass_to_dit);
             EXPECT_TRUE(p.vae_center_crop);
             EXPECT_TRUE(p.resize_vae_to_target);
         },
         {}},
        {"not a strict boolean", VERSION_SD1, "pass_to_vlm=maybe", expect_defaults,
         {"ignoring invalid reference image arg 'pass_to_vlm=maybe'"}},
        {"not a strict integer", VERSION_SD1, "vae_input_max_pixels=12px", expect_defaults,
         {"ignoring invalid reference image arg 'vae_input_max_pixels=12px'"}},
        {"unknown key", VERSION_SD1, "colour=blue", expect_defaults,
         {"ignoring unknown reference image arg 'colour'"}},
        {"timestep zero outside Krea2", VERSION_SD1, "force_ref_timestep_zero=true",
         [](const RefImageParams& p) { EXPECT_TRUE(p.force_ref_timestep_zero); },
         {"force_ref_timestep_zero is only supported by Krea2 architecture for now"}},
        {"timestep zero on Krea2", VERSION_KREA2, "force_ref_timestep_zero=true",
         [](const RefImageParams& p) { EXPECT_TRUE(p.force_ref_timestep_zero); }, {}},
        {"valid entry without effect on ZoduRuv-U3", VERSION_ZODURUV_U3, "pass_to_vlm=true",
         [](const RefImageParams& p) { EXPECT_TRUE(p.pass_to_vlm); },
         {"reference image arg 'pass_to_vlm' has no effect for ZoduRuv-U3"}},
        {"invalid entry on ZoduRuv-U3 only draws the invalid-value warning", VERSION_ZODURUV_U3, "pass_to_vlm=maybe",
         expect_defaults, {"ignoring invalid reference image arg 'pass_to_vlm=maybe'"}},
        {"ZoduRuv-U3 cannot skip resizing", VERSION_ZODURUV_U3, "resize_before_vae=false",
         [](const RefImageParams& p) { EXPECT_FALSE(p.resize_before_vae); },
         {"ZoduRuv-U3 requires 32-pixel-aligned reference images and cannot skip resizing before VAE encoding; "
          "ignoring resize_before_vae=false"}},
        {"Qwen Image 2.1 gives the encoder the autoencoder's input", VERSION_QWEN_IMAGE_2_1, "",
         [](const RefImageParams& p) {
             // The 2.1 version uses the same preset with one setting changed on top. The row after
             // this one turns that setting off again, so the change is made before the arguments
             // are read.
             expect_qwen(p);
             EXPECT_TRUE(p.vlm_use_vae_input);
         },
         {}},
        {"unless the arguments say no", VERSION_QWEN_IMAGE_2_1, "vlm_use_vae_input=false",
         [](const RefImageParams& p) { EXPECT_FALSE(p.vlm_use_vae_input); }, {}},
    };
    for (const ArgCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new context for each row, so neither the version nor any parameter carries over.
        VeltrixGGML context;
        // Must be set before the call below, which looks up the preset by this version.
        EngineInternals::runners(context).version = c.version;
        // Starts just before the call, so the lines counted afterwards come from resolving the
        // parameters.
        LogCapture log;
        const RefImageParams params = context.resolve_ref_image_params(c.args);
        c.check(params);
        std::vector<std::string> warnings;
        for (const auto& line : log.lines()) {
            // Info lines such as the preset message are left out here; otherwise they would upset
            // the exact count of warnings.
            if (line.level == VX_LOG_WARN) {
                warnings.push_back(line.text);
            }
        }
        // Catches a warning too many as well as one missing, and keeps the loop from indexing past
        // c.warnings. The first warning is printed to show what came up.
        ASSERT_EQ(warnings.size(), c.warnings.size()) << (warnings.empty() ? "" : warnings[0]);
        for (size_t i = 0; i < warnings.size(); ++i) {
            // Each expectation need only be part of the line at the same position, so text around
            // it may change but the order of warnings may not.
            EXPECT_NE(warnings[i].find(c.warnings[i]), std::string::npos) << warnings[i];
        }
        if (c.info != nullptr) {
            // Exactly once: a repeated info line fails too.
            EXPECT_EQ(log.count(c.info), 1u);
        }
    }
}

TEST(RefImageParams, DefaultPresetOfAVersion) {
    VeltrixGGML context;
    // "default" is the answer for a version without a preset of its own, which is why the rows for
    // this version above expect the plain defaults.
    EXPECT_EQ(context.get_default_ref_image_preset(VERSION_SD1), "default");
    EXPECT_EQ(context.get_default_ref_image_preset(VERSION_FLUX), "flux_kontext");
    // Two presets begin with krea2, and this one is the version's choice; krea2_edit has to be
    // named in the arguments.
    EXPECT_EQ(context.get_default_ref_image_preset(VERSION_KREA2), "krea2_pelmar_edit");
    // VERSION_COUNT gets the same fallback as a version without a preset.
    EXPECT_EQ(context.get_default_ref_image_preset(VERSION_COUNT), "default");
}

} // namespace
