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
        {"beta_schedule", [](const ModelDefinition& d) { return d.traits.beta_schedule != BetaSchedule::ScaledLinear; },
         {VERSION_PIXART}},
        // The video models that take their start image as the first latent frame.
        {"masked_model_input", [](const ModelDefinition& d) { return d.traits.masked_model_input; },
         {VERSION_WAN2_2_TI2V, VERSION_LINGBOT_VIDEO, VERSION_LTXAV}},
        {"masked_cell_timesteps", [](const ModelDefinition& d) { return d.traits.masked_cell_timesteps; },
         {VERSION_LTXAV}},
        {"noise_scaled_by_eta", [](const ModelDefinition& d) { return d.traits.noise_scaled_by_eta; },
         {VERSION_HIDREAM_O1}},
        {"vlm_sees_vae_input", [](const ModelDefinition& d) { return d.traits.vlm_sees_vae_input; },
         {VERSION_QWEN_IMAGE_2_1}},
        {"ref_timestep_zero", [](const ModelDefinition& d) { return d.traits.ref_timestep_zero; }, {VERSION_KREA2}},
        // The video version only: its image versions take the preset's handling.
        {"own_reference_sizing", [](const ModelDefinition& d) { return d.traits.own_reference_sizing; },
         {VERSION_ZODURUV_U3}},
        // Z-Image's control branch and Ideogram 4's unconditional transformer.
        {"control_in_diffusion_model", [](const ModelDefinition& d) { return d.traits.control_in_diffusion_model; },
         {VERSION_Z_IMAGE}},
        {"guidance_reads_uncond_model", [](const ModelDefinition& d) { return d.traits.guidance_reads_uncond_model; },
         {VERSION_IDEOGRAM4}},
        {"uncond_skip_layers", [](const ModelDefinition& d) { return !d.uncond_skip_layers.empty(); },
         {VERSION_MOSS_IMAGE}},
        {"flux_schedule_shift", [](const ModelDefinition& d) { return d.flux_schedule_shift.max_seq_len != 0; },
         {VERSION_QWEN_IMAGE_2_1}},
        // Of the ZoduRuv-U3 group, RoroRuv-A3-Vedid runs the image flow and
        // R-E3-Ravav's audio channels see the shift 1; the others keep 3.
        {"h3_image_flow", [](const ModelDefinition& d) { return d.h3_image_flow; }, {VERSION_RORORUV_A3_VEDID}},
        {"h3_audio_flow_shift", [](const ModelDefinition& d) { return d.h3_audio_flow_shift != 3.0f; },
         {VERSION_R_E3_RAVAV}},
    };
    for (const auto& field : fields) {
        EXPECT_EQ(versions_with_record(field.set), field.expected) << field.field;
    }

    // The values those versions take.
    EXPECT_EQ(find_model_definition(VERSION_MOSS_IMAGE)->uncond_skip_layers, std::vector<int>{22});
    const FluxScheduleShift& qwen = find_model_definition(VERSION_QWEN_IMAGE_2_1)->flux_schedule_shift;
    EXPECT_EQ(qwen.max_seq_len, 8192);
    EXPECT_EQ(qwen.max_shift, 0.9f);
    EXPECT_EQ(qwen.shift_terminal, 0.02f);
    EXPECT_EQ(find_model_definition(VERSION_R_E3_RAVAV)->h3_audio_flow_shift, 1.0f);
    for (VXVersion version : {VERSION_RORORUV_A3_VEDID, VERSION_R_E3_RAVAV}) {
        EXPECT_EQ(find_model_definition(version)->default_prediction, H3_AV_FLOW_PRED) << vx_version_name(version);
    }

    // The unknown version takes the neutral answers.
    const ModelTraits& none = version_traits(VERSION_COUNT);
    EXPECT_EQ(none.timestep_input, TimestepInput::AsIs);
    EXPECT_EQ(none.beta_schedule, BetaSchedule::ScaledLinear);
    EXPECT_FALSE(none.masked_model_input || none.masked_cell_timesteps || none.noise_scaled_by_eta ||
                 none.vlm_sees_vae_input || none.ref_timestep_zero || none.own_reference_sizing ||
                 none.control_in_diffusion_model || none.guidance_reads_uncond_model);
}
