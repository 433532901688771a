// The lookups of the family denoisers and schedulers: any version may ask for
// any prediction or scheduler id, and gets the builder of the family that owns
// it, unless its own record lists its own form; a form kept to one version
// never reaches another.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "registry/denoising_hooks.h"
#include "registry/model_registry.h"
#include "runtime/denoiser.h"

namespace {

using Versions = std::set<VXVersion>;

// Every id the lookups take: the registered versions and the unknown one.
std::vector<VXVersion> every_version() {
    std::vector<VXVersion> versions;
    for (int id = 0; id <= VERSION_COUNT; id++) {
        versions.push_back(static_cast<VXVersion>(id));
    }
    return versions;
}

// The versions whose lookup of the value gives another builder than the owner's.
template <typename Find, typename Value> Versions versions_off_the_owner(Find find, Value value, VXVersion owner) {
    const auto* owned = find(owner, value);
    EXPECT_NE(owned, nullptr);
    Versions others;
    for (VXVersion version : every_version()) {
        const auto* found = find(version, value);
        EXPECT_NE(found, nullptr) << vx_version_name(version);
        if (owned != nullptr && found != nullptr && found->build != owned->build) {
            others.insert(version);
        }
    }
    return others;
}

std::shared_ptr<Denoiser> test_denoiser(const DenoiserInputs&) { return std::make_shared<DiscreteFlowDenoiser>(7.0f); }

} // namespace

TEST(DenoisingHooks, EveryVersionReachesTheOwnerOfEachFamilyValue) {
    const struct {
        prediction_t prediction;
        VXVersion owner;
        Versions own_forms; // the versions with a form of their own
    } predictions[] = {
        {SD3_FLOW_PRED, VERSION_SD3, {}},
        {FLUX_FLOW_PRED, VERSION_FLUX, {}},
        {SEFI_FLOW_PRED, VERSION_SEFI_IMAGE, {}},
        {MINIT2I_FLOW_PRED, VERSION_MINIT2I, {}},
        {SENSENOVA_U1_FLOW_PRED, VERSION_SENSENOVA_U1_5, {}},
        {FLUX3_FLOW_PRED, VERSION_FLUX3_IMAGE_KLEIN, {}},
        {H3_AV_FLOW_PRED, VERSION_ZODURUV_U3, {VERSION_RORORUV_A3_VEDID, VERSION_R_E3_RAVAV}},
        {MING_IMAGE_FLOW_PRED, VERSION_MING_IMAGE, {}},
    };
    for (const auto& p : predictions) {
        SCOPED_TRACE(vx_version_name(p.owner));
        EXPECT_EQ(versions_off_the_owner(find_prediction_builder, p.prediction, p.owner), p.own_forms);
    }
    const struct {
        scheduler_t scheduler;
        VXVersion owner;
        Versions own_forms;
    } schedulers[] = {
        {AYS_SCHEDULER, VERSION_SD1, {}},
        {LTX2_SCHEDULER, VERSION_LTXAV, {}},
        {FLUX2_SCHEDULER, VERSION_FLUX2, {}},
        {FLUX_SCHEDULER, VERSION_FLUX, {VERSION_QWEN_IMAGE_2_1}},
        {LLADA_IMAGE_SCHEDULER, VERSION_LLADA_IMAGE, {}},
    };
    for (const auto& s : schedulers) {
        SCOPED_TRACE(vx_version_name(s.owner));
        EXPECT_EQ(versions_off_the_owner(find_scheduler_builder, s.scheduler, s.owner), s.own_forms);
        EXPECT_NE(find_scheduler_builder(s.owner, s.scheduler)->info, nullptr);
    }

    // The generic values (built by the engine and the runtime) and ids out
    // of range have no family builder.
    for (VXVersion version : every_version()) {
        for (prediction_t prediction : {EPS_PRED, V_PRED, EDM_V_PRED, PREDICTION_COUNT, (prediction_t)-1}) {
            EXPECT_EQ(find_prediction_builder(version, prediction), nullptr) << (int)prediction;
        }
        for (scheduler_t scheduler : {DISCRETE_SCHEDULER, KARRAS_SCHEDULER, EXPONENTIAL_SCHEDULER, GITS_SCHEDULER,
                                      SGM_UNIFORM_SCHEDULER, SIMPLE_SCHEDULER, SMOOTHSTEP_SCHEDULER,
                                      KL_OPTIMAL_SCHEDULER, LCM_SCHEDULER, BONG_TANGENT_SCHEDULER,
                                      LOGIT_NORMAL_SCHEDULER, BETA_SCHEDULER, SCHEDULER_COUNT}) {
            EXPECT_EQ(find_scheduler_builder(version, scheduler), nullptr) << (int)scheduler;
        }
    }
}

TEST(DenoisingHooks, AVersionsOwnFormStaysWithIt) {
    const BuildDenoiserFn flux = find_prediction_builder(VERSION_FLUX, FLUX_FLOW_PRED)->build;
    // SD 1.x (the lowest id) lists its own Flux flow: only it gets it.
    ModelDefinitionOverride sd1(*find_model_definition(VERSION_SD1));
    sd1.definition().denoising.predictions = {{FLUX_FLOW_PRED, test_denoiser, true}};
    EXPECT_EQ(find_prediction_builder(VERSION_SD1, FLUX_FLOW_PRED)->build, &test_denoiser);
    for (VXVersion version : {VERSION_SD2, VERSION_FLUX, VERSION_COUNT}) {
        EXPECT_EQ(find_prediction_builder(version, FLUX_FLOW_PRED)->build, flux) << vx_version_name(version);
    }
    // A version's own entry wins over the owner's even when it is open to all.
    ModelDefinitionOverride sdxl(*find_model_definition(VERSION_SDXL));
    sdxl.definition().denoising.predictions = {{FLUX_FLOW_PRED, test_denoiser, false}};
    EXPECT_EQ(find_prediction_builder(VERSION_SDXL, FLUX_FLOW_PRED)->build, &test_denoiser);
    EXPECT_EQ(find_prediction_builder(VERSION_FLUX, FLUX_FLOW_PRED)->build, flux);
}
