// Denoiser selection of the generation context: the prediction type from the
// option, the registry record or the SD 2.x test run; the cumulative alpha
// table of the discrete-time denoisers; the flow shift in force.
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "core/log.h"
#include "model/diffusion/model.h"
#include "model/diffusion/model_params_fill.h"
#include "pipeline/diffusion_engine.h"
#include "registry/model_registry.h"

namespace {

bool is_unset(float value) { return std::isinf(value) && value > 0.0f; }

// The record's flow shift: its function over the catalogue, else its default.
float record_flow_shift(const ModelDefinition& record, const TensorStorageMap& tensors) {
    return record.detect_flow_shift != nullptr ? record.detect_flow_shift(tensors) : record.default_flow_shift;
}

} // namespace

float VeltrixGGML::finite_flow_shift(float fallback) const {
    if (std::isfinite(default_flow_shift)) {
        return default_flow_shift;
    }
    const ModelDefinition* record = find_model_definition(version);
    if (record != nullptr && model_manager != nullptr) {
        const float shift = record_flow_shift(*record, model_manager->loader.tensor_storage_map);
        if (std::isfinite(shift)) {
            return shift;
        }
    }
    return fallback;
}

bool VeltrixGGML::build_denoiser() {
    denoiser           = std::make_shared<CompVisDenoiser>();
    default_flow_shift = vx::kFloatNotSet;
    built_flow_shift   = vx::kFloatNotSet;

    prediction_t type = model_config != nullptr ? model_config->prediction : PREDICTION_COUNT;
    if (type == PREDICTION_COUNT) {
        const ModelDefinition* record = find_model_definition(version);
        if (record == nullptr || model_manager == nullptr) {
            LOG_ERROR("cannot choose a denoiser: no registry record for model version %d", (int)version);
            return false;
        }
        const TensorStorageMap& tensors = model_manager->loader.tensor_storage_map;
        default_flow_shift              = record_flow_shift(*record, tensors);
        if (record->detect_sd2_v_prediction) {
            bool decided       = true;
            const bool v_model = is_using_v_parameterization_for_sd2(record->traits.is_inpaint, &decided);
            if (!decided) {
                LOG_ERROR("cannot choose a denoiser: the %s prediction test gave no output", record->name);
                return false;
            }
            type = v_model ? V_PRED : EPS_PRED;
        } else {
            type = record->detect_prediction != nullptr ? record->detect_prediction(tensors)
                                                        : record->default_prediction;
        }
    }

    switch (type) {
        case EPS_PRED:
            LOG_INFO("running in eps-prediction mode");
            break;
        case V_PRED:
            LOG_INFO("running in v-prediction mode");
            denoiser = std::make_shared<CompVisVDenoiser>();
            break;
        case EDM_V_PRED:
            LOG_INFO("running in v-prediction EDM mode");
            denoiser = std::make_shared<EDMVDenoiser>(0.002f, 120.0f);
            break;
        case SD3_FLOW_PRED:
            LOG_INFO("running in FLOW mode");
            denoiser = std::make_shared<DiscreteFlowDenoiser>(3.0f);
            break;
        case FLUX_FLOW_PRED:
            LOG_INFO("running in Flux FLOW mode");
            denoiser = std::make_shared<FluxFlowDenoiser>(3.0f);
            break;
        case SEFI_FLOW_PRED:
            LOG_INFO("running in SeFi-Image dual-time FLOW mode");
            denoiser = std::make_shared<SefiFlowDenoiser>(3.0f, 0.1f, 1.0f);
            break;
        case MINIT2I_FLOW_PRED:
            LOG_INFO("running in MiniT2I FLOW mode");
            denoiser = std::make_shared<MiniT2IFlowDenoiser>();
            break;
        case SENSENOVA_U1_FLOW_PRED:
            LOG_INFO("running in SenseNova U1.5 FLOW mode");
            // A forced prediction has no default shift of its own: the record's applies.
            denoiser = std::make_shared<SenseNovaU1FlowDenoiser>(finite_flow_shift(3.0f));
            break;
        case FLUX3_FLOW_PRED:
            LOG_INFO("running in Flux.3 FLOW mode");
            denoiser = std::make_shared<Flux3FlowDenoiser>(3.0f);
            break;
        case H3_AV_FLOW_PRED: {
            const ModelDefinition* record = find_model_definition(version);
            if (record != nullptr && record->h3_image_flow) {
                LOG_INFO("running in MiniMax H3 Image FLOW mode");
                denoiser = std::make_shared<MiniMaxH3ImageDenoiser>(1.0f);
                break;
            }
            const float shift            = finite_flow_shift(vx::kFloatNotSet);
            const int64_t video_channels = record != nullptr ? record->latent_channels : 0;
            if (!(std::isfinite(shift) && shift > 0.0f) || video_channels <= 0) {
                LOG_ERROR("cannot run %s in MiniMax H3 AV FLOW mode: the model gives no flow shift or video "
                          "channel count",
                          vx_version_name(version));
                return false;
            }
            LOG_INFO("running in MiniMax H3 AV FLOW mode");
            denoiser = std::make_shared<H3AVFlowDenoiser>(shift, video_channels, record->h3_audio_flow_shift);
            break;
        }
        case MING_IMAGE_FLOW_PRED:
            LOG_INFO("running in Ming-Image FLOW mode");
            denoiser = std::make_shared<MingImageFlowDenoiser>(vx::kFloatNotSet, 3.8574257f);
            break;
        default:
            LOG_ERROR("Unknown predition type %i", (int)type);
            return false;
    }
    if (auto* flow = dynamic_cast<DiscreteFlowDenoiser*>(denoiser.get())) {
        built_flow_shift = flow->shift;
    }
    refresh_compvis_denoiser_sigmas();
    return true;
}

bool VeltrixGGML::is_using_v_parameterization_for_sd2(bool concat, bool* decided) {
    if (decided != nullptr) {
        *decided = false;
    }
    if (diffusion_model == nullptr) {
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    // The compute session ends on every exit.
    struct EndSession {
        DiffusionModelRunner* runner;
        std::chrono::steady_clock::time_point start;
        ~EndSession() {
            runner->runner_end();
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            LOG_VERBOSE("check is_using_v_parameterization_for_sd2, taking %.2fs", elapsed.count());
        }
    } end{diffusion_model.get(), start};

    const vx::Tensor<float> x         = vx::Tensor<float>::full({8, 8, 4, 1}, 0.5f);
    const vx::Tensor<float> timesteps = vx::Tensor<float>::from_vector({999.0f});
    VXCondition probe;
    probe.c_context = vx::Tensor<float>::full({1024, 2, 1, 1}, 0.5f);
    if (concat) {
        probe.c_concat = vx::Tensor<float>({8, 8, 5, 1});
    }
    DiffusionParams params;
    params.x         = &x;
    params.timesteps = &timesteps;
    // The version's own record, as a step without residuals, tokens or other pass inputs fills it.
    DiffusionPassInputs pass;
    pass.version = version;
    ConditionEvaluation evaluation;
    evaluation.condition = &probe;
    fill_diffusion_params(&params, pass, DiffusionStepInputs(), evaluation);
    const vx::Tensor<float> out = diffusion_model->compute(n_threads, params);
    if (out.empty() || out.numel() != x.numel()) {
        return false;
    }
    double sum = 0.0;
    for (int64_t i = 0; i < out.numel(); ++i) {
        sum += (double)out.values()[i] - x.values()[i];
    }
    if (decided != nullptr) {
        *decided = true;
    }
    return sum / (double)out.numel() < -1.0;
}

void VeltrixGGML::refresh_compvis_denoiser_sigmas() {
    auto* compvis = dynamic_cast<CompVisDenoiser*>(denoiser.get());
    if (compvis == nullptr) {
        return;
    }
    std::vector<float> table(TIMESTEPS);
    if (alphas_cumprod.size() == (size_t)TIMESTEPS) {
        table = alphas_cumprod;
    } else if (version_traits(version).beta_schedule == BetaSchedule::Linear) {
        calculate_alphas_cumprod_linear_beta(table.data(), 0.0001f, 0.02f, TIMESTEPS);
    } else {
        calculate_alphas_cumprod(table.data(), 0.00085f, 0.012f, TIMESTEPS);
    }
    compvis->set_alphas_cumprod(table.data());
}

void VeltrixGGML::load_alphas_cumprod() {
    alphas_cumprod.clear();
    if (model_manager == nullptr) {
        return;
    }
    ModelLoader& loader = model_manager->loader;
    if (loader.tensor_storage_map.find("alphas_cumprod") == loader.tensor_storage_map.end()) {
        return;
    }
    std::vector<float> values;
    if (!loader.load_float_tensor("alphas_cumprod", values, model_manager->n_threads, model_manager->enable_mmap)) {
        return;
    }
    if (values.size() != (size_t)TIMESTEPS) {
        LOG_WARN("ignore alphas_cumprod from model file: expected %d values, got %zu", TIMESTEPS, values.size());
        return;
    }
    for (float value : values) {
        if (!std::isfinite(value) || !(value > 0.0f) || value > 1.0f) {
            LOG_WARN("ignore invalid alphas_cumprod from model file");
            return;
        }
    }
    alphas_cumprod = std::move(values);
    LOG_VERBOSE("loaded alphas_cumprod from model file");
}

void VeltrixGGML::set_flow_shift(float shift) {
    auto* flow = dynamic_cast<DiscreteFlowDenoiser*>(denoiser.get());
    if (flow == nullptr) {
        return;
    }
    if (is_unset(shift)) {
        // Never infinite for a denoiser that cannot take it: the record's
        // shift, else the one the denoiser was built with.
        shift = finite_flow_shift(built_flow_shift);
    }
    flow->shift = shift;
    flow_shift  = shift;
}

bool VeltrixGGML::is_flow_denoiser() const { return dynamic_cast<DiscreteFlowDenoiser*>(denoiser.get()) != nullptr; }
