/*
 * Answers SD3's flow prediction with a DiscreteFlowDenoiser of shift 3, ignoring the inputs.
 */
#include "families/sd3/denoiser.h"

#include "core/log.h"

std::shared_ptr<Denoiser> build_sd3_flow_denoiser(const DenoiserInputs&) {
    LOG_INFO("running in FLOW mode");
    return std::make_shared<DiscreteFlowDenoiser>(3.0f);
}
