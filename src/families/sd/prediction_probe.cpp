#include "families/sd/prediction_probe.h"

#include <chrono>

#include "core/log.h"
#include "model/diffusion/model.h"

bool probe_sd2_prediction(const ModelDefinition& record, DiffusionModelRunner& runner, int n_threads,
                          prediction_t* prediction) {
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
    } end{&runner, start};

    const bool concat                 = record.traits.is_inpaint;
    const vx::Tensor<float> x         = vx::Tensor<float>::full({8, 8, 4, 1}, 0.5f);
    const vx::Tensor<float> context   = vx::Tensor<float>::full({1024, 2, 1, 1}, 0.5f);
    const vx::Tensor<float> timesteps = vx::Tensor<float>::from_vector({999.0f});
    const vx::Tensor<float> c_concat  = concat ? vx::Tensor<float>({8, 8, 5, 1}) : vx::Tensor<float>();
    DiffusionParams params;
    params.x         = &x;
    params.timesteps = &timesteps;
    params.context   = &context;
    params.c_concat  = concat ? &c_concat : nullptr;
    if (diffusion_extra_index(record.version) == diffusion_extra_index_of<UNetExtra>) {
        params.extra = UNetExtra{};
    }
    const vx::Tensor<float> out = runner.compute(n_threads, params);
    if (out.empty() || out.numel() != x.numel()) {
        return false;
    }
    double sum = 0.0;
    for (int64_t i = 0; i < out.numel(); ++i) {
        sum += (double)out.values()[i] - x.values()[i];
    }
    *prediction = sum / (double)out.numel() < -1.0 ? V_PRED : EPS_PRED;
    return true;
}
