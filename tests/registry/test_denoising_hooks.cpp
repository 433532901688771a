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
        vx_prediction_t prediction;
        VXVersion owner;
        Versions own_forms; // the versions with a form of their own
    } predictions[] = {
        {VX_PRED_SD3_FLOW, VERSION_SD3, {}},
        {VX_PRED_FLUX_FLOW, VERSION_FLUX, {}},
        {VX_PRED_SEFI_FLOW, VERSION_SEFI_IMAGE, {}},
        {VX_PRED_MINIT2I_FLOW, VERSION_MINIT2I, {}},
        {VX_PRED_SENSENOVA_U1_FLOW, VERSION_SENSENOVA_U1_5, {}},
        {VX_PRED_FLUX3_FLOW, VERSION_FLUX3_IMAGE_KLEIN, {}},
        {VX_PRED_MINIMAX_H3_AV_FLOW, VERSION_ZODURUV_U3, {VERSION_RORORUV_A3_VEDID, VERSION_R_E3_RAVAV}},
        {VX_PRED_MING_IMAGE_FLOW, VERSION_MING_IMAGE, {}},
    };
    for (const auto& p : predictions) {
        SCOPED_TRACE(vx_version_name(p.owner));
        EXPECT_EQ(versions_off_the_owner(find_prediction_builder, p.prediction, p.owner), p.own_forms);
    }
    const struct {
        vx_scheduler_t scheduler;
        VXVersion owner;
        Versions own_forms;
    } schedulers[] = {
        {VX_SCHEDULER_AYS, VERSION_SD1, {}},
        {VX_SCHEDULER_LTX2, VERSION_LTXAV, {}},
        {VX_SCHEDULER_FLUX2, VERSION_FLUX2, {}},
        {VX_SCHEDULER_FLUX, VERSION_FLUX, {VERSION_QWEN_IMAGE_2_1}},
        {VX_SCHEDULER_LLADA_IMAGE, VERSION_LLADA_IMAGE, {}},
    };
    for (const auto& s : schedulers) {
        SCOPED_TRACE(vx_version_name(s.owner));
        EXPECT_EQ(versions_off_the_owner(find_scheduler_builder, s.scheduler, s.owner), s.own_forms);
        EXPECT_NE(find_scheduler_builder(s.owner, s.scheduler)->info, nullptr);
    }

    // The generic values (built by the engine and the runtime) and ids out
    // of range have no family builder.
    for (VXVersion version : every_version()) {
        for (vx_prediction_t prediction :
             {VX_PRED_EPS, VX_PRED_V, VX_PRED_EDM_V, VX_PREDICTION_COUNT, (vx_prediction_t)-1}) {
            EXPECT_EQ(find_prediction_builder(version, prediction), nullptr) << (int)prediction;
        }
        for (vx_scheduler_t scheduler :
             {VX_SCHEDULER_DISCRETE, VX_SCHEDULER_KARRAS, VX_SCHEDULER_EXPONENTIAL, VX_SCHEDULER_GITS,
              VX_SCHEDULER_SGM_UNIFORM, VX_SCHEDULER_SIMPLE, VX_SCHEDULER_SMOOTHSTEP, VX_SCHEDULER_KL_OPTIMAL,
              VX_SCHEDULER_LCM, VX_SCHEDULER_BONG_TANGENT, VX_SCHEDULER_LOGIT_NORMAL, VX_SCHEDULER_BETA,
              VX_SCHEDULER_COUNT}) {
            EXPECT_EQ(find_scheduler_builder(version, scheduler), nullptr) << (int)scheduler;
        }
    }
}

TEST(DenoisingHooks, AVersionsOwnFormStaysWithIt) {
    const BuildDenoiserFn flux = find_prediction_builder(VERSION_FLUX, VX_PRED_FLUX_FLOW)->build;
    // SD 1.x (the lowest id) lists its own Flux flow: only it gets it.
    ModelDefinitionOverride sd1(*find_model_definition(VERSION_SD1));
    sd1.definition().denoising.predictions = {{VX_PRED_FLUX_FLOW, test_denoiser, true}};
    EXPECT_EQ(find_prediction_builder(VERSION_SD1, VX_PRED_FLUX_FLOW)->build, &test_denoiser);
    for (VXVersion version : {VERSION_SD2, VERSION_FLUX, VERSION_COUNT}) {
        EXPECT_EQ(find_prediction_builder(version, VX_PRED_FLUX_FLOW)->build, flux) << vx_version_name(version);
    }
    // A version's own entry wins over the owner's even when it is open to all.
    ModelDefinitionOverride sdxl(*find_model_definition(VERSION_SDXL));
    sdxl.definition().denoising.predictions = {{VX_PRED_FLUX_FLOW, test_denoiser, false}};
    EXPECT_EQ(find_prediction_builder(VERSION_SDXL, VX_PRED_FLUX_FLOW)->build, &test_denoiser);
    EXPECT_EQ(find_prediction_builder(VERSION_FLUX, VX_PRED_FLUX_FLOW)->build, flux);
}
