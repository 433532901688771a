// Denoiser selection of the generation context: the prediction type from the
// option, the registry record or the record's test run, and its denoiser from
// the family that builds it; the cumulative alpha table of the discrete-time
// denoisers; the flow shift in force.
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "core/log.h"
#include "model/diffusion/model.h"
#include "pipeline/diffusion_engine.h"
#include "registry/denoising_hooks.h"
#include "registry/model_registry.h"

namespace {

// Only positive infinity counts as unset; negative infinity and NaN do not.
bool is_unset(float value) { return std::isinf(value) && value > 0.0f; }

// The record's flow shift: its function over the catalogue, else its default.
float record_flow_shift(const ModelDefinition& record, const TensorStorageMap& tensors) {
    return record.detect_flow_shift != nullptr ? record.detect_flow_shift(tensors) : record.default_flow_shift;
}

} // namespace

// Tries the shift stored by build_denoiser, then the registry record, then the caller's fallback.
// The first finite value wins; the fallback is returned untested, so the result is finite only if
// the fallback is.
float VeltrixGGML::finite_flow_shift(float fallback) const {
    if (std::isfinite(denoising_.default_flow_shift)) {
        return denoising_.default_flow_shift;
    }
    const ModelDefinition* record = runners_.version.record();
    // The model manager is needed as well as the record, because a record may work out its shift
    // from the loaded tensor catalogue.
    if (record != nullptr && runners_.model_manager != nullptr) {
        const float shift = record_flow_shift(*record, runners_.model_manager->loader.tensor_storage_map);
        if (std::isfinite(shift)) {
            return shift;
        }
    }
    return fallback;
}

// Picks a prediction type, then the denoiser for it, and finally fills in the alpha table. Every
// failure returns before the denoiser is replaced, so the CompVisDenoiser made on the first line
// stays in place, without its table refreshed.
bool VeltrixGGML::build_denoiser() {
    denoising_.denoiser           = std::make_shared<CompVisDenoiser>();
    // Both shifts are reset so that finite_flow_shift and set_flow_shift cannot pick up values
    // from a previous build.
    denoising_.default_flow_shift = vx::kFloatNotSet;
    built_flow_shift   = vx::kFloatNotSet;

    vx_prediction_t type = runners_.model_config != nullptr ? runners_.model_config->prediction : VX_PREDICTION_COUNT;
    // VX_PREDICTION_COUNT means that no type was configured. A configured type skips this whole
    // block, so it needs neither a record nor a test run.
    if (type == VX_PREDICTION_COUNT) {
        const ModelDefinition* record = runners_.version.record();
        if (record == nullptr || runners_.model_manager == nullptr) {
            LOG_ERROR("cannot choose a denoiser: no registry record for model version %d", (int)runners_.version);
            return false;
        }
        const TensorStorageMap& tensors = runners_.model_manager->loader.tensor_storage_map;
        // Stored only on this path. With a configured type the value stays unset and
        // finite_flow_shift asks the record itself.
        denoising_.default_flow_shift              = record_flow_shift(*record, tensors);
        // The test run takes precedence over detection from the tensors. It executes the diffusion
        // model, so that must be loaded already.
        if (record->denoising.probe_prediction != nullptr) {
            if (runners_.diffusion_model == nullptr ||
                !record->denoising.probe_prediction(*record, *runners_.diffusion_model, compute_.n_threads, &type)) {
                LOG_ERROR("cannot choose a denoiser: the %s prediction test gave no output", record->name);
                return false;
            }
        } else {
            type = record->detect_prediction != nullptr ? record->detect_prediction(tensors)
                                                        : record->default_prediction;
        }
    }

    switch (type) {
        // Nothing to build: the CompVisDenoiser created at the top is the one for this type.
        case VX_PRED_EPS:
            LOG_INFO("running in eps-prediction mode");
            break;
        case VX_PRED_V:
            LOG_INFO("running in v-prediction mode");
            denoising_.denoiser = std::make_shared<CompVisVDenoiser>();
            break;
        case VX_PRED_EDM_V:
            LOG_INFO("running in v-prediction EDM mode");
            denoising_.denoiser = std::make_shared<EDMVDenoiser>(0.002f, 120.0f);
            break;
        default: {
            // A family's prediction: the family that builds it, whatever the model.
            const PredictionBuilder* builder = find_prediction_builder(runners_.version, type);
            if (builder == nullptr) {
                LOG_ERROR("Unknown predition type %i", (int)type);
                return false;
            }
            DenoiserInputs inputs;
            inputs.version    = runners_.version;
            inputs.record     = runners_.version.record();
            // Handed over as a function so that the builder can ask for a shift only if it needs
            // one, with a fallback of its own choosing.
            inputs.flow_shift = [this](float fallback) { return finite_flow_shift(fallback); };
            std::shared_ptr<Denoiser> built = builder->build(inputs);
            if (built == nullptr) {
                return false;
            }
            denoising_.denoiser = std::move(built);
            break;
        }
    }
    // Remembered now because set_flow_shift later overwrites flow->shift. For other denoisers
    // built_flow_shift stays unset.
    if (auto* flow = dynamic_cast<DiscreteFlowDenoiser*>(denoising_.denoiser.get())) {
        built_flow_shift = flow->shift;
    }
    refresh_compvis_denoiser_sigmas();
    return true;
}

// Chooses the table in order: the one read from the model file, the record's default, then the
// computed schedule. Does nothing for a denoiser that is not a CompVisDenoiser.
void VeltrixGGML::refresh_compvis_denoiser_sigmas() {
    auto* compvis = dynamic_cast<CompVisDenoiser*>(denoising_.denoiser.get());
    if (compvis == nullptr) {
        return;
    }
    std::vector<float> table(TIMESTEPS);
    // load_alphas_cumprod leaves the vector either empty or with exactly TIMESTEPS values, so the
    // size tells whether a table was accepted.
    if (denoising_.alphas_cumprod.size() == (size_t)TIMESTEPS) {
        table = denoising_.alphas_cumprod;
    } else if (const ModelDefinition* record = runners_.version.record();
               record != nullptr && record->denoising.default_alphas_cumprod != nullptr) {
        record->denoising.default_alphas_cumprod(table.data(), TIMESTEPS);
    } else {
        calculate_alphas_cumprod(table.data(), 0.00085f, 0.012f, TIMESTEPS);
    }
    compvis->set_alphas_cumprod(table.data());
}

// Only stores the table; it reaches the denoiser when refresh_compvis_denoiser_sigmas next runs.
// The vector is cleared first, so every early return leaves it empty and the default schedule
// applies.
void VeltrixGGML::load_alphas_cumprod() {
    denoising_.alphas_cumprod.clear();
    if (runners_.model_manager == nullptr) {
        return;
    }
    ModelLoader& loader = runners_.model_manager->loader;
    if (loader.tensor_storage_map.find("alphas_cumprod") == loader.tensor_storage_map.end()) {
        return;
    }
    std::vector<float> values;
    if (!loader.load_float_tensor("alphas_cumprod", values, runners_.model_manager->n_threads, runners_.model_manager->enable_mmap)) {
        return;
    }
    if (values.size() != (size_t)TIMESTEPS) {
        LOG_WARN("ignore alphas_cumprod from model file: expected %d values, got %zu", TIMESTEPS, values.size());
        return;
    }
    for (float value : values) {
        // One bad value rejects the whole table. Values must lie in (0, 1]: 1.0 passes, while 0,
        // negatives, NaN and infinities do not.
        if (!std::isfinite(value) || !(value > 0.0f) || value > 1.0f) {
            LOG_WARN("ignore invalid alphas_cumprod from model file");
            return;
        }
    }
    denoising_.alphas_cumprod = std::move(values);
    LOG_VERBOSE("loaded alphas_cumprod from model file");
}

// Has no effect on a denoiser without a flow shift. If the denoiser was built with 3.0 and then
// set to 5.0, an unset value does not keep 5.0: it takes the record's shift, or 3.0 when there is
// none.
void VeltrixGGML::set_flow_shift(float shift) {
    auto* flow = dynamic_cast<DiscreteFlowDenoiser*>(denoising_.denoiser.get());
    if (flow == nullptr) {
        return;
    }
    if (is_unset(shift)) {
        // Never infinite for a denoiser that cannot take it: the record's
        // shift, else the one the denoiser was built with.
        shift = finite_flow_shift(built_flow_shift);
    }
    flow->shift = shift;
    denoising_.flow_shift  = shift;
}

// A null denoiser also gives false, since dynamic_cast of a null pointer yields null.
bool VeltrixGGML::is_flow_denoiser() const { return dynamic_cast<DiscreteFlowDenoiser*>(denoising_.denoiser.get()) != nullptr; }
