// The record fields the engine's sampling, control and reference-image code
// reads: which versions set each one, stated from what the versions are.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "registry/model_registry.h"
#include "version_sets.h"

namespace {

using vx_test::versions_with_record;

using Versions = std::set<VXVersion>;

// The record lists a builder kept to its own version.
template <typename Entry> bool builds_own(const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
        if (entry.own_version_only) {
            return true;
        }
    }
    return false;
}

// Its reference settings adjustment turns on the vision part's view of the
// autoencoder's input (from a preset that leaves it off).
bool vlm_sees_vae_input(const ModelDefinition& d) {
    if (d.ref_images.adjust_params == nullptr) {
        return false;
    }
    RefImageParams params;
    d.ref_images.adjust_params(&params);
    return params.vlm_use_vae_input;
}

} // namespace

TEST(EngineTraits, VersionsTakingEachSetting) {
    const auto timestep = [](TimestepInput input) {
        return versions_with_record([input](const ModelDefinition& d) { return d.traits.timestep_input == input; });
    };
    // The flow transformers trained on 1000 - t, on 1 - t / 1000 and on t / 1000.
    EXPECT_EQ(timestep(TimestepInput::Reversed),
              (Versions{VERSION_Z_IMAGE, VERSION_IDEOGRAM4, VERSION_MING_IMAGE, VERSION_Z_IMAGE_L2P}));
    EXPECT_EQ(timestep(TimestepInput::UnitReversed), Versions{VERSION_HIDREAM_O1});
    EXPECT_EQ(timestep(TimestepInput::Unit), (Versions{VERSION_ANIMA, VERSION_BOOGU_IMAGE}));

    // The versions that differ from the neutral value of each field.
    const struct {
        const char* field;
        bool (*set)(const ModelDefinition&);
        Versions expected;
    } fields[] = {
        // PixArt's discrete schedule has linear betas.
        {"default_alphas_cumprod", [](const ModelDefinition& d) { return d.denoising.default_alphas_cumprod != nullptr; },
         {VERSION_PIXART}},
        // The video models that take their start image as the first latent frame.
        {"masked_model_input", [](const ModelDefinition& d) { return d.traits.masked_model_input; },
         {VERSION_WAN2_2_TI2V, VERSION_LINGBOT_VIDEO, VERSION_LTXAV}},
        {"cell_timesteps", [](const ModelDefinition& d) { return d.step_fill.cell_timesteps != nullptr; },
         {VERSION_LTXAV}},
        {"start_noise_scale", [](const ModelDefinition& d) { return d.denoising.start_noise_scale != nullptr; },
         {VERSION_HIDREAM_O1}},
        {"vlm_use_vae_input", [](const ModelDefinition& d) { return vlm_sees_vae_input(d); },
         {VERSION_QWEN_IMAGE_2_1}},
        {"force_ref_timestep_zero", [](const ModelDefinition& d) { return reads_ref_image_arg(&d, "force_ref_timestep_zero"); },
         {VERSION_KREA2}},
        // The video version only: its image versions take the preset's handling.
        {"own_reference_sizing", [](const ModelDefinition& d) { return d.traits.own_reference_sizing; },
         {VERSION_ZODURUV_U3}},
        // Z-Image's control branch and Ideogram 4's unconditional transformer.
        {"control_in_diffusion_model", [](const ModelDefinition& d) { return d.traits.control_in_diffusion_model; },
         {VERSION_Z_IMAGE}},
        {"guidance_reads_uncond_model", [](const ModelDefinition& d) { return d.traits.guidance_reads_uncond_model(); },
         {VERSION_IDEOGRAM4}},
        {"uncond_skip_layers", [](const ModelDefinition& d) { return !d.uncond_skip_layers.empty(); },
         {VERSION_MOSS_IMAGE}},
        // Qwen Image 2.1 runs the Flux scheduler with a shift of its own.
        {"own Flux scheduler", [](const ModelDefinition& d) { return builds_own(d.denoising.schedulers); },
         {VERSION_QWEN_IMAGE_2_1}},
        // Of the ZoduRuv-U3 group, RoroRuv-A3-Vedid runs the image flow and
        // R-E3-Ravav's audio channels see the shift 1; the others keep 3.
        {"own H3 flow", [](const ModelDefinition& d) { return builds_own(d.denoising.predictions); },
         {VERSION_RORORUV_A3_VEDID, VERSION_R_E3_RAVAV}},
    };
    for (const auto& field : fields) {
        EXPECT_EQ(versions_with_record(field.set), field.expected) << field.field;
    }

    // The values those versions take.
    EXPECT_EQ(find_model_definition(VERSION_MOSS_IMAGE)->uncond_skip_layers, std::vector<int>{22});
    // What their own builders build: the Qwen Image and MiniMax H3 family tests.
    EXPECT_EQ(find_model_definition(VERSION_QWEN_IMAGE_2_1)->denoising.schedulers.at(0).scheduler, VX_SCHEDULER_FLUX);
    for (VXVersion version : {VERSION_RORORUV_A3_VEDID, VERSION_R_E3_RAVAV}) {
        EXPECT_EQ(find_model_definition(version)->denoising.predictions.at(0).prediction, VX_PRED_MINIMAX_H3_AV_FLOW)
            << vx_version_name(version);
        EXPECT_EQ(find_model_definition(version)->default_prediction, VX_PRED_MINIMAX_H3_AV_FLOW)
            << vx_version_name(version);
    }

    // The unknown version takes the neutral answers.
    const ModelTraits& none = version_traits(VERSION_COUNT);
    EXPECT_EQ(none.timestep_input, TimestepInput::AsIs);
    EXPECT_FALSE(none.masked_model_input || none.own_reference_sizing ||
                 none.control_in_diffusion_model || none.guidance_reads_uncond_model());
}
