/*
 * Turns a step count into a falling list of noise levels by taking a fixed 11-entry table for the
 * version's UNet and resampling it when the count is not 10. The builder stores the version in the
 * scheduler, and get_sigmas later uses it to choose the table, so the version has to be set before
 * the first call.
 */
#include "families/sd/scheduler.h"

#include <vector>

#include "core/log.h"
#include "registry/model_registry.h"

namespace {

// The noise levels of 10 steps, by UNet.
const std::vector<float> kAysSD15 = {14.614641f, 6.474576f,  3.8636746f,  2.6946151f,  1.8841921f,  1.3943805f,
                                     0.9642584f, 0.6523686f, 0.39774564f, 0.15152326f, 0.029167159f};
const std::vector<float> kAysSDXL = {14.614641f, 6.3184485f, 3.768179f,  2.181148f,   1.3405244f,  0.8620721f,
                                     0.5550693f, 0.3798541f, 0.2332364f, 0.11141882f, 0.029167159f};
const std::vector<float> kAysSVD  = {700.0f, 54.5f,  15.886f, 7.977f, 4.248f, 1.789f,
                                     0.981f, 0.403f, 0.173f,  0.034f, 0.002f};

} // namespace

// Returns n + 1 levels, one more than the steps. The sigma range and the timestep conversion are
// ignored, because the tables fix the range themselves.
std::vector<float> AYSScheduler::get_sigmas(uint32_t n, float, float, t_to_sigma_t) {
    // Dereferenced after the switch, which has no default: a new UNetBase value needs a case that
    // sets it or returns.
    const std::vector<float>* levels = nullptr;
    // The levels were tuned for the UNets: the one a version is built on picks them.
    switch (version_traits(version).unet_base) {
        case UNetBase::SD1:
            LOG_INFO("AYS_SCHEDULER using SD1.5 noise levels");
            levels = &kAysSD15;
            break;
        case UNetBase::SD2:
            // Same noise range as SD 1.x: its levels are the closest fit.
            LOG_WARN("AYS_SCHEDULER not designed for SD2.X models");
            levels = &kAysSD15;
            break;
        case UNetBase::SDXL:
            LOG_INFO("AYS_SCHEDULER using SDXL noise levels");
            levels = &kAysSDXL;
            break;
        case UNetBase::SVD:
            LOG_INFO("AYS_SCHEDULER using SVD noise levels");
            levels = &kAysSVD;
            break;
        case UNetBase::None:
            LOG_ERROR("Version not compatible with AYS_SCHEDULER scheduler");
            // An incompatible version still gets a list of the expected length, with all levels
            // zero.
            return std::vector<float>(n + 1, 0.0f);
    }
    // Ten steps need 11 levels, which is the table as it stands; 20 steps resample it to 21.
    std::vector<float> sigmas = n == 10 ? *levels : log_linear_interpolation(*levels, n + 1);
    // Replaces the table's small last level, such as 0.029167159, so that the schedule ends at
    // exactly zero.
    sigmas[n]                 = 0.0f;
    return sigmas;
}

std::shared_ptr<SigmaScheduler> build_ays_scheduler(int, VXVersion version, const char*) {
    auto ays     = std::make_shared<AYSScheduler>();
    ays->version = version;
    return ays;
}
