// Denoiser selection: the prediction type from the option, the registry
// record or the record's test run, and its denoiser from the family that
// builds it; the cumulative alpha table of the discrete-time denoisers; the
// flow shift in force.
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "core/log.h"
#include "model/diffusion/model.h"
#include "model_io/model_manager.h"
#include "pipeline/engine_denoiser.h"
#include "registry/denoising_hooks.h"
#include "registry/model_registry.h"

namespace {

// Building a denoiser settles the prediction type, constructs the object for it, then notes its
// flow shift and fills its sigma table. A table read by load_alphas_cumprod takes effect at the
// next refresh_compvis_denoiser_sigmas, which build_denoiser runs last, so the load belongs before
// the build. Later shift changes go to the denoiser in force; an unset one is replaced by
// default_flow_shift, the record's shift or built_flow_shift, in that order. Dynamic casts pick
// the steps that apply, so a call meant for another kind of denoiser does nothing.
bool is_unset(float value) { return std::isinf(value) && value > 0.0f; }

// The record's flow shift: its function over the catalogue, else its default.
float record_flow_shift(const ModelDefinition& record, const TensorStorageMap& tensors) {
    // No finiteness check is made here: finite_flow_shift tests the result before using it, while
    // build_denoiser stores it as it comes.
    return record.detect_flow_shift != nullptr ? record.detect_flow_shift(tensors) : record.default_flow_shift;
}

} // namespace

float EngineDenoiser::finite_flow_shift(float fallback, const Source& source) const {
    if (std::isfinite(default_flow_shift)) {
        return default_flow_shift;
    }
    const ModelDefinition* record = source.version.record();
    // The manager is required even for a record with a plain default, because the lookup passes
    // its tensor catalogue along. The fallback is returned unchecked, so a finite result then
    // depends on the caller.
    if (record != nullptr && source.manager != nullptr) {
        const float shift = record_flow_shift(*record, source.manager->loader.tensor_storage_map);
        if (std::isfinite(shift)) {
            return shift;
        }
    }
    return fallback;
}

// A false return leaves the plain CompVisDenoiser installed without a table refresh, so the result
// has to be checked before sampling.
bool EngineDenoiser::build_denoiser(const Source& source) {
    denoiser           = std::make_shared<CompVisDenoiser>();
    // Both shifts are cleared before any lookup, or finite_flow_shift could give a family's
    // builder the shift of the previous model.
    default_flow_shift = vx::kFloatNotSet;
    built_flow_shift   = vx::kFloatNotSet;

    vx_prediction_t type = source.prediction;
    // An explicit option skips the record here and leaves default_flow_shift unset;
    // finite_flow_shift then asks the record when a shift is needed.
    if (type == VX_PREDICTION_COUNT) {
        const ModelDefinition* record = source.version.record();
        if (record == nullptr || source.manager == nullptr) {
            LOG_ERROR("cannot choose a denoiser: no registry record for model version %d", (int)source.version);
            return false;
        }
        const TensorStorageMap& tensors = source.manager->loader.tensor_storage_map;
        default_flow_shift              = record_flow_shift(*record, tensors);
        // The test outranks detect_prediction and default_prediction. Without a network to run, it
        // fails the build instead of falling back to them.
        if (record->denoising.probe_prediction != nullptr) {
            if (source.diffusion == nullptr ||
                !record->denoising.probe_prediction(*record, *source.diffusion, source.n_threads, &type)) {
                LOG_ERROR("cannot choose a denoiser: the %s prediction test gave no output", record->name);
                return false;
            }
        } else {
            type =
                record->detect_prediction != nullptr ? record->detect_prediction(tensors) : record->default_prediction;
        }
    }

    switch (type) {
    case VX_PRED_EPS:
        LOG_INFO("running in eps-prediction mode");
        break;
    case VX_PRED_V:
        LOG_INFO("running in v-prediction mode");
        denoiser = std::make_shared<CompVisVDenoiser>();
        break;
    case VX_PRED_EDM_V:
        LOG_INFO("running in v-prediction EDM mode");
        denoiser = std::make_shared<EDMVDenoiser>(0.002f, 120.0f);
        break;
    default: {
        // A family's prediction: the family that builds it, whatever the model.
        const PredictionBuilder* builder = find_prediction_builder(source.version, type);
        if (builder == nullptr) {
            LOG_ERROR("Unknown predition type %i", (int)type);
            return false;
        }
        DenoiserInputs inputs;
        inputs.version    = source.version;
        inputs.record     = source.version.record();
        // The lambda refers to this object and to source, so a builder may call it during build
        // but must not keep it afterwards.
        inputs.flow_shift = [this, &source](float fallback) { return finite_flow_shift(fallback, source); };
        std::shared_ptr<Denoiser> built = builder->build(inputs);
        // The result is held in a local until it is known to be non-null, so a failed builder
        // never replaces the installed denoiser.
        if (built == nullptr) {
            return false;
        }
        denoiser = std::move(built);
        break;
    }
    }
    // Saved before set_flow_shift can overwrite it: built with 3.0 and later set to 5.0, the
    // denoiser returns to 3.0 on +infinity when neither default_flow_shift nor the record gives a
    // finite value.
    if (auto* flow = dynamic_cast<DiscreteFlowDenoiser*>(denoiser.get())) {
        built_flow_shift = flow->shift;
    }
    refresh_compvis_denoiser_sigmas(source.version);
    return true;
}

void EngineDenoiser::refresh_compvis_denoiser_sigmas(const VersionRecord& version) {
    auto* compvis = dynamic_cast<CompVisDenoiser*>(denoiser.get());
    if (compvis == nullptr) {
        return;
    }
    std::vector<float> table(TIMESTEPS);
    // The model's own table wins, then the record's, then the computed one. An empty
    // alphas_cumprod fails the size test and so selects a built-in schedule.
    if (alphas_cumprod.size() == (size_t)TIMESTEPS) {
        table = alphas_cumprod;
    } else if (const ModelDefinition* record = version.record();
               record != nullptr && record->denoising.default_alphas_cumprod != nullptr) {
        record->denoising.default_alphas_cumprod(table.data(), TIMESTEPS);
    } else {
        calculate_alphas_cumprod(table.data(), 0.00085f, 0.012f, TIMESTEPS);
    }
    compvis->set_alphas_cumprod(table.data());
}

void EngineDenoiser::load_alphas_cumprod(ModelManager* manager) {
    // Cleared first, so every early return below means the built-in schedule and not the table of
    // an earlier model.
    alphas_cumprod.clear();
    if (manager == nullptr) {
        return;
    }
    ModelLoader& loader = manager->loader;
    if (loader.tensor_storage_map.find("alphas_cumprod") == loader.tensor_storage_map.end()) {
        return;
    }
    std::vector<float> values;
    if (!loader.load_float_tensor("alphas_cumprod", values, manager->n_threads, manager->enable_mmap)) {
        return;
    }
    if (values.size() != (size_t)TIMESTEPS) {
        LOG_WARN("ignore alphas_cumprod from model file: expected %d values, got %zu", TIMESTEPS, values.size());
        return;
    }
    for (float value : values) {
        // One bad value rejects the whole table: 1.0 passes, 0.0 and 1.2 do not.
        if (!std::isfinite(value) || !(value > 0.0f) || value > 1.0f) {
            LOG_WARN("ignore invalid alphas_cumprod from model file");
            return;
        }
    }
    alphas_cumprod = std::move(values);
    LOG_VERBOSE("loaded alphas_cumprod from model file");
}

void EngineDenoiser::set_flow_shift(float shift, const Source& source) {
    auto* flow = dynamic_cast<DiscreteFlowDenoiser*>(denoiser.get());
    if (flow == nullptr) {
        return;
    }
    if (is_unset(shift)) {
        // Never infinite for a denoiser that cannot take it: the record's
        // shift, else the one the denoiser was built with.
        shift = finite_flow_shift(built_flow_shift, source);
    }
    flow->shift = shift;
    // Written together with flow->shift so that both agree; with another kind of denoiser the
    // early return leaves the old flow_shift in place.
    flow_shift  = shift;
}

bool EngineDenoiser::is_flow_denoiser() const { return dynamic_cast<DiscreteFlowDenoiser*>(denoiser.get()) != nullptr; }
