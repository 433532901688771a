// The Flux-family registration: the eleven version records, the default flow
// shift read from the weights, and the conditioner and runner each builder
// makes from a catalogue of metadata.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/flux/flux_conditioner.h"
#include "conditioning/llm_cond/llm_cond_fixture.h"
#include "conditioning/llm_conditioner.h"
#include "conditioning/t5_conditioner.h"
#include "core/execution/backend_manager.h"
#include "families/model_families.h"
#include "model/diffusion/flux/flux.h"
#include "model/diffusion/flux/flux_fixture.h"
#include "pipeline/model_builders.h"
#include "registry/model_registry.h"
#include "support/builder_context.h"

namespace {

// The flow shift of SeFi-Image. The tests compare it with EXPECT_EQ, which holds because infinity
// equals itself.
constexpr float kInf = INFINITY;

// Two checks in turn: the three definition lists are walked for their versions and order, then
// each row is looked up by version and compared field by field with the record found.
TEST(FluxFamily, RecordsOfTheElevenVersions) {
    struct Row {
        VXVersion version;
        const char* name;
        bool inpaint, control, pixel;
        bool patchified; // the Flux.2-type KL latents
        vx_prediction_t prediction;
        float flow_shift;
        vx_scheduler_t scheduler;
        // True where the record must carry flux_guidance_flow_shift as its detector. False where
        // the detector must be null, so that flow_shift stands whatever the weights hold.
        bool shift_from_weights;
        int32_t latent_channels;
        const char* preset;
        BuildCoreRunnersFn build;
    };
    const Row rows[] = {
        {VERSION_FLUX, "Flux", false, false, false, false, VX_PRED_FLUX_FLOW, 1.0f, VX_SCHEDULER_FLUX, true, 16, "flux_kontext", build_flux},
        {VERSION_FLUX_FILL, "Flux Fill", true, false, false, false, VX_PRED_FLUX_FLOW, 1.0f, VX_SCHEDULER_FLUX, true, 16, "flux_kontext", build_flux},
        {VERSION_FLUX_CONTROLS, "Flux Control", false, true, false, false, VX_PRED_FLUX_FLOW, 1.0f, VX_SCHEDULER_FLUX, true, 16, "flux_kontext", build_flux},
        {VERSION_FLEX_2, "Flex.2", true, true, false, false, VX_PRED_FLUX_FLOW, 1.0f, VX_SCHEDULER_FLUX, true, 16, "flux_kontext", build_flux},
        {VERSION_CHROMA_RADIANCE, "Chroma Radiance", false, false, true, false, VX_PRED_FLUX_FLOW, 1.0f, VX_SCHEDULER_FLUX, true, 3, "flux_kontext", build_flux},
        {VERSION_CHROMA, "Chroma", false, false, false, false, VX_PRED_FLUX_FLOW, 1.0f, VX_SCHEDULER_FLUX, true, 16, "flux_kontext", build_flux},
        {VERSION_OVIS_IMAGE, "Ovis Image", false, false, false, false, VX_PRED_FLUX_FLOW, 1.0f, VX_SCHEDULER_FLUX, true, 16, "flux_kontext", build_flux},
        {VERSION_FLUX2, "Flux.2", false, false, false, true, VX_PRED_FLUX_FLOW, 1.0f, VX_SCHEDULER_FLUX2, true, 128, "flux2", build_flux2},
        {VERSION_FLUX2_KLEIN, "Flux.2 klein", false, false, false, true, VX_PRED_FLUX_FLOW, 1.0f, VX_SCHEDULER_FLUX2, true, 128, "flux2", build_flux2},
        {VERSION_SEFI_IMAGE, "SeFi-Image", false, false, false, true, VX_PRED_SEFI_FLOW, kInf, VX_SCHEDULER_DISCRETE, false, 144, "flux2", build_flux2},
        {VERSION_LONGCAT_IMAGE, "Longcat-Image", false, false, false, false, VX_PRED_FLUX_FLOW, 3.0f, VX_SCHEDULER_DISCRETE, false, 16, "longcat", build_longcat},
    };
    std::vector<int> listed;
    // The lists are joined in this order: Flux, Flux.2, Longcat. The expected numbers below depend
    // on it.
    for (const auto* list : {&flux_definitions(), &flux2_definitions(), &longcat_definitions()}) {
        for (const ModelDefinition& d : *list) {
            listed.push_back(d.version);
        }
    }
    // Raw enum values in listing order. A record added, dropped or moved, or a renumbered version,
    // fails here even if the lookups by version below still succeed.
    EXPECT_EQ(listed, (std::vector<int>{16, 17, 18, 19, 20, 58, 38, 31, 32, 45, 42}));
    for (const Row& r : rows) {
        const ModelDefinition* d = find_model_definition(r.version);
        // A missing record ends the test here, since the lines below read through d.
        ASSERT_NE(d, nullptr);
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(d->name, r.name);
        EXPECT_TRUE(d->traits.is_dit);
        EXPECT_FALSE(d->traits.is_video);
        EXPECT_FALSE(d->traits.is_unet_edit);
        EXPECT_FALSE(d->traits.video_tiny_autoencoder);
        EXPECT_FALSE(d->traits.vae_format_override());
        EXPECT_EQ(d->traits.is_inpaint, r.inpaint);
        EXPECT_EQ(d->traits.is_control, r.control);
        EXPECT_EQ(d->traits.pixel_space(), r.pixel);
        EXPECT_EQ(d->traits.patchified_kl_latents, r.patchified);
        EXPECT_EQ(d->build_autoencoder, &build_kl_autoencoder);
        EXPECT_EQ(d->default_prediction, r.prediction);
        // An exact comparison of floats is enough: 1, 3 and infinity have no rounding, and nothing
        // is computed from them.
        EXPECT_EQ(d->default_flow_shift, r.flow_shift);
        EXPECT_EQ(d->default_sample_method, VX_SAMPLE_METHOD_EULER);
        EXPECT_EQ(d->default_scheduler, r.scheduler);
        EXPECT_EQ(d->denoising.probe_prediction, nullptr);
        EXPECT_EQ(d->detect_prediction, nullptr);
        // Null for SeFi-Image and Longcat-Image. The nine other rows expect the detector, and
        // their flow_shift of 1 is then what the record holds beside it.
        EXPECT_EQ(d->detect_flow_shift, r.shift_from_weights ? flux_guidance_flow_shift : nullptr);
        EXPECT_EQ(d->configure_vae, nullptr);
        EXPECT_EQ(d->diffusion_model_down_factor, 1);
        EXPECT_EQ(d->latent_channels, r.latent_channels);
        EXPECT_EQ(d->image_channels, 3);
        EXPECT_STREQ(d->default_ref_image_preset, r.preset);
        EXPECT_EQ(d->build, r.build);
    }
}

// The two catalogues differ by one entry, the guidance_in weight, so a changed shift can come from
// nothing but its presence.
TEST(FluxFamily, DefaultFlowShiftFromTheWeights) {
    OrderedMap<std::string, TensorStorage> plain, distilled;
    for (auto* map : {&plain, &distilled}) {
        // Just the name is filled in; shape and type keep their defaults, so detection has to work
        // from the tensor names.
        TensorStorage s;
        s.name = "model.diffusion_model.img_in.weight";
        map->insert({s.name, s});
    }
    TensorStorage marker;
    marker.name = "model.diffusion_model.guidance_in.in_layer.weight";
    distilled.insert({marker.name, marker});
    struct Case {
        VXVersion version;
        // The shift expected with the guidance weight stored, then without it. The two are equal
        // for the versions that have no detector.
        float with_guidance, without;
    };
    const Case cases[] = {
        {VERSION_FLUX, 1.15f, 1.0f},          {VERSION_FLUX_FILL, 1.15f, 1.0f}, {VERSION_FLUX_CONTROLS, 1.15f, 1.0f},
        {VERSION_FLEX_2, 1.15f, 1.0f},        {VERSION_CHROMA_RADIANCE, 1.15f, 1.0f},
        {VERSION_CHROMA, 1.15f, 1.0f},        {VERSION_OVIS_IMAGE, 1.15f, 1.0f}, {VERSION_FLUX2, 1.15f, 1.0f},
        {VERSION_FLUX2_KLEIN, 1.15f, 1.0f},   {VERSION_SEFI_IMAGE, kInf, kInf}, {VERSION_LONGCAT_IMAGE, 3.0f, 3.0f},
    };
    for (const Case& c : cases) {
        const ModelDefinition* d = find_model_definition(c.version);
        ASSERT_NE(d, nullptr);
        SCOPED_TRACE(d->name);
        // The detector wins where the record has one, otherwise the default holds. VERSION_FLUX
        // gives 1.15 for distilled and 1.0 for plain; VERSION_LONGCAT_IMAGE has no detector and
        // gives 3.0 for both.
        auto shift = [&](const OrderedMap<std::string, TensorStorage>& tensors) {
            return d->detect_flow_shift != nullptr ? d->detect_flow_shift(tensors) : d->default_flow_shift;
        };
        EXPECT_EQ(shift(distilled), c.with_guidance);
        EXPECT_EQ(shift(plain), c.without);
    }
}

// Picks the class the conditioner is cast to: FluxCLIPEmbedder, T5CLIPEmbedder or LLMEmbedder, in
// this order.
enum class Cond { flux_clip_t5, t5_only, llm };

// Runs the real builder on metadata of a tiny network and tells the classes it made apart by
// dynamic casts, which give null for another type.
TEST(FluxFamily, EachBuilderMakesItsConditionerAndTheFluxRunner) {
    using LLM::LLMArch;
    struct Case {
        VXVersion version;
        Cond cond;
        // Used twice for the LLM rows, to make the encoder's catalogue and to check the
        // architecture found in it. The other rows never read it, and QWEN3 there is a filler.
        LLMArch arch; // of the LLM conditioner
    };
    const Case cases[] = {
        {VERSION_FLUX, Cond::flux_clip_t5, LLMArch::QWEN3},
        {VERSION_FLUX_FILL, Cond::flux_clip_t5, LLMArch::QWEN3},
        {VERSION_FLUX_CONTROLS, Cond::flux_clip_t5, LLMArch::QWEN3},
        {VERSION_FLEX_2, Cond::flux_clip_t5, LLMArch::QWEN3},
        {VERSION_CHROMA_RADIANCE, Cond::t5_only, LLMArch::QWEN3},
        {VERSION_CHROMA, Cond::t5_only, LLMArch::QWEN3},
        {VERSION_OVIS_IMAGE, Cond::llm, LLMArch::QWEN3},
        {VERSION_FLUX2, Cond::llm, LLMArch::MISTRAL_SMALL_3_2},
        {VERSION_FLUX2_KLEIN, Cond::llm, LLMArch::QWEN3},
        {VERSION_SEFI_IMAGE, Cond::llm, LLMArch::QWEN3_VL},
        {VERSION_LONGCAT_IMAGE, Cond::llm, LLMArch::QWEN2_5_VL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.version));
        // A new context for each case, so no tensors or arguments carry over from the version
        // before.
        vx_test::BuilderContext b(c.version);
        b.tensors = flux_test::tiny_catalogue(c.version);
        if (c.cond == Cond::llm) {
            // The language model's tensors join the network's in one catalogue. Assignment by name
            // means that an encoder entry would replace a network entry of the same name.
            for (const auto& [name, s] : vx_test::tiny_llm_catalogue(vx_test::tiny_llm(c.arch), false)) {
                b.tensors[name] = s;
            }
        }
        // A named string and not a temporary, so that the pointer taken from it on the next line
        // stays valid during the build.
        const std::string args = "chroma_use_dit_mask=false";
        b.config.model_args     = args.c_str();
        vx::model_builders::CoreRunners runners;
        // Must hold before the casts below, which read the conditioner and the diffusion model
        // from runners.
        ASSERT_TRUE(vx::model_builders::build_core_runners(b.context, runners));
        switch (c.cond) {
        case Cond::flux_clip_t5:
            EXPECT_NE(std::dynamic_pointer_cast<FluxCLIPEmbedder>(runners.conditioner), nullptr);
            break;
        case Cond::t5_only:
            EXPECT_NE(std::dynamic_pointer_cast<T5CLIPEmbedder>(runners.conditioner), nullptr);
            break;
        case Cond::llm: {
            auto llm = std::dynamic_pointer_cast<LLMEmbedder>(runners.conditioner);
            ASSERT_NE(llm, nullptr);
            // The architecture is compared as well as the class, since five versions share
            // LLMEmbedder and differ in the encoder they load.
            EXPECT_EQ(llm->llm_->config.arch, c.arch);
            break;
        }
        }
        auto runner = std::dynamic_pointer_cast<Flux::FluxRunner>(runners.diffusion_model);
        ASSERT_NE(runner, nullptr);
        EXPECT_EQ(runner->get_desc(), "flux");
        EXPECT_EQ(runner->prefix, flux_test::kPrefix);
        EXPECT_EQ(runner->version, c.version);
        // The width of the tiny catalogue. The released width is 3072, so 128 shows that the
        // configuration was read from the tensors.
        EXPECT_EQ(runner->config.hidden_size, 128);
        // The mask is on by default, so false can come only from the argument string.
        EXPECT_FALSE(runner->use_dit_mask); // the model arguments reach the runner
        // Compared as the same backend object, the one the context gives for the diffusion module.
        EXPECT_EQ(runner->runtime_backend, b.backends.runtime_backend(VX_BACKEND_MODULE_DIFFUSION));
    }
}

} // namespace
