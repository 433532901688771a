// The record fields the engine's sampling, control and reference-image code
// reads: which versions set each one, stated from what the versions are.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "registry/model_registry.h"

namespace {

std::set<VXVersion> versions_where(const std::function<bool(const ModelDefinition&)>& predicate) {
    std::set<VXVersion> versions;
    for (int id = 0; id < VERSION_COUNT; id++) {
        const ModelDefinition* definition = find_model_definition((VXVersion)id);
        if (definition != nullptr && predicate(*definition)) {
            versions.insert((VXVersion)id);
        }
    }
    return versions;
}

} // namespace

TEST(EngineTraits, VersionsTakingEachSetting) {
    using Versions = std::set<VXVersion>;
    const auto timestep = [](TimestepInput input) {
        return versions_where([input](const ModelDefinition& d) { return d.traits.timestep_input == input; });
    };
    // The flow transformers trained on 1000 - t, on 1 - t / 1000 and on t / 1000.
    EXPECT_EQ(timestep(TimestepInput::Reversed),
              (Versions{VERSION_Z_IMAGE, VERSION_IDEOGRAM4, VERSION_MING_IMAGE, VERSION_Z_IMAGE_L2P}));
    EXPECT_EQ(timestep(TimestepInput::UnitReversed), Versions{VERSION_HIDREAM_O1});
    EXPECT_EQ(timestep(TimestepInput::Unit), (Versions{VERSION_ANIMA, VERSION_BOOGU_IMAGE}));

    // PixArt's discrete schedule has linear betas.
    EXPECT_EQ(versions_where([](const ModelDefinition& d) { return d.traits.beta_schedule == BetaSchedule::Linear; }),
              Versions{VERSION_PIXART});

    // The video models that take their start image as the first latent frame.
    EXPECT_EQ(versions_where([](const ModelDefinition& d) { return d.traits.masked_model_input; }),
              (Versions{VERSION_WAN2_2_TI2V, VERSION_LINGBOT_VIDEO, VERSION_LTXAV}));
    EXPECT_EQ(versions_where([](const ModelDefinition& d) { return d.traits.masked_cell_timesteps; }),
              Versions{VERSION_LTXAV});
    EXPECT_EQ(versions_where([](const ModelDefinition& d) { return d.traits.noise_scaled_by_eta; }),
              Versions{VERSION_HIDREAM_O1});

    // Reference images.
    EXPECT_EQ(versions_where([](const ModelDefinition& d) { return d.traits.vlm_sees_vae_input; }),
              Versions{VERSION_QWEN_IMAGE_2_1});
    EXPECT_EQ(versions_where([](const ModelDefinition& d) { return d.traits.ref_timestep_zero; }),
              Versions{VERSION_KREA2});
    // The video version only: its image versions take the preset's handling.
    EXPECT_EQ(versions_where([](const ModelDefinition& d) { return d.traits.own_reference_sizing; }),
              Versions{VERSION_ZODURUV_U3});

    // Z-Image's control branch and Ideogram 4's unconditional transformer.
    EXPECT_EQ(versions_where([](const ModelDefinition& d) { return d.traits.control_in_diffusion_model; }),
              Versions{VERSION_Z_IMAGE});
    EXPECT_EQ(versions_where([](const ModelDefinition& d) { return d.traits.guidance_reads_uncond_model; }),
              Versions{VERSION_IDEOGRAM4});

    // MOSS-Image leaves block 22 out of its negative pass.
    EXPECT_EQ(versions_where([](const ModelDefinition& d) { return !d.uncond_skip_layers.empty(); }),
              Versions{VERSION_MOSS_IMAGE});
    EXPECT_EQ(find_model_definition(VERSION_MOSS_IMAGE)->uncond_skip_layers, std::vector<int>{22});

    // Qwen Image 2.1 shifts the Flux schedule for sequences of up to 8192 tokens.
    EXPECT_EQ(versions_where([](const ModelDefinition& d) { return d.flux_schedule_shift.max_seq_len != 0; }),
              Versions{VERSION_QWEN_IMAGE_2_1});
    const FluxScheduleShift& qwen = find_model_definition(VERSION_QWEN_IMAGE_2_1)->flux_schedule_shift;
    EXPECT_EQ(qwen.max_seq_len, 8192);
    EXPECT_EQ(qwen.max_shift, 0.9f);
    EXPECT_EQ(qwen.shift_terminal, 0.02f);

    // Of the ZoduRuv-U3 group, RoroRuv-A3-Vedid runs the image flow and
    // R-E3-Ravav's audio channels see the shift 1; the others keep 3.
    EXPECT_EQ(versions_where([](const ModelDefinition& d) { return d.h3_image_flow; }),
              Versions{VERSION_RORORUV_A3_VEDID});
    EXPECT_EQ(versions_where([](const ModelDefinition& d) { return d.h3_audio_flow_shift != 3.0f; }),
              Versions{VERSION_R_E3_RAVAV});
    EXPECT_EQ(find_model_definition(VERSION_R_E3_RAVAV)->h3_audio_flow_shift, 1.0f);
    for (VXVersion version : versions_where([](const ModelDefinition& d) {
             return d.h3_image_flow || d.h3_audio_flow_shift != 3.0f;
         })) {
        EXPECT_TRUE(in_zoduruv_u3_group(version)) << vx_version_name(version);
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
