/*
 * Tells v prediction from eps by running the loaded network once on constant inputs and comparing
 * the mean of its output with that of its input. The inputs pass through fill_diffusion_params
 * under the record's version, and a local guard object closes the compute session whichever way
 * the function returns.
 */
#include "families/sd/prediction_probe.h"

#include <chrono>

#include "core/log.h"
#include "model/diffusion/model.h"
#include "model/diffusion/model_params_fill.h"

bool probe_sd2_prediction(const ModelDefinition& record, DiffusionModelRunner& runner, int n_threads,
                          vx_prediction_t* prediction) {
    const auto start = std::chrono::steady_clock::now();
    // The compute session ends on every exit.
    struct EndSession {
        DiffusionModelRunner* runner;
        std::chrono::steady_clock::time_point start;
        // The guard is declared before the tensors and so destroyed after them: the session ends
        // once the inputs and the output are gone.
        ~EndSession() {
            runner->runner_end();
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            LOG_VERBOSE("check is_using_v_parameterization_for_sd2, taking %.2fs", elapsed.count());
        }
    } end{&runner, start};

    const bool concat                 = record.traits.is_inpaint;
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
    pass.version = record.version;
    ConditionEvaluation evaluation;
    evaluation.condition = &probe;
    fill_diffusion_params(&params, pass, DiffusionStepInputs(), evaluation);
    const vx::Tensor<float> out = runner.compute(n_threads, params);
    // *prediction stays unwritten on this path, so it holds a result only when the call returns
    // true.
    if (out.empty() || out.numel() != x.numel()) {
        return false;
    }
    // The input is 0.5 throughout: a mean output of -0.7 gives -1.2 and picks v, while -0.3 gives
    // -0.8 and picks eps.
    double sum = 0.0;
    for (int64_t i = 0; i < out.numel(); ++i) {
        sum += (double)out.values()[i] - x.values()[i];
    }
    *prediction = sum / (double)out.numel() < -1.0 ? VX_PRED_V : VX_PRED_EPS;
    return true;
}
