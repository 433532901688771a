// The generation context's denoiser and random generators: the generator of
// the initial noise and the sampler's (possibly the same object), the flow
// shifts, the denoiser in force and the model's own alphas_cumprod. The group
// chooses, builds and owns the denoiser; the context hands it the loaded
// model's record and files.
#pragma once

#include <memory>
#include <vector>

#include "core/records/config_records.h"
#include "core/tensor/rng.h"
#include "registry/version_record.h"
#include "runtime/denoiser.h"
#include "veltrix.h"

class DiffusionModelRunner;
class ModelManager;

struct EngineDenoiser {
    std::shared_ptr<RNG> rng;
    std::shared_ptr<RNG> sampler_rng; // may be the same object as rng
    float default_flow_shift = vx::kFloatNotSet;
    float flow_shift         = vx::kFloatNotSet;
    std::shared_ptr<Denoiser> denoiser;
    std::vector<float> alphas_cumprod;

    // What the denoiser is chosen from: the loaded model's record and files,
    // the prediction option (VX_PREDICTION_COUNT: the record's) and the
    // network a record's prediction test runs.
    struct Source {
        const VersionRecord& version;
        const ModelManager* manager     = nullptr;
        vx_prediction_t prediction      = VX_PREDICTION_COUNT;
        DiffusionModelRunner* diffusion = nullptr;
        int n_threads                   = 1;
    };

    // Chooses and installs the denoiser from the prediction option, or from
    // the version's registry record; false when none can be chosen.
    bool build_denoiser(const Source& source);
    // Fills the sigma tables of a CompVisDenoiser (or derived) from
    // alphas_cumprod, or the version's built-in schedule.
    void refresh_compvis_denoiser_sigmas(const VersionRecord& version);
    // Reads "alphas_cumprod" from the model files into alphas_cumprod
    // (empty when absent or rejected).
    void load_alphas_cumprod(ModelManager* manager);
    // Sets the shift of a flow denoiser; +infinity restores the default.
    void set_flow_shift(float shift, const Source& source);
    bool is_flow_denoiser() const;

private:
    // A finite flow shift for a flow denoiser: default_flow_shift, else the
    // record's, else `fallback`.
    float finite_flow_shift(float fallback, const Source& source) const;
    // The shift the flow denoiser in force was built with (+infinity: none).
    float built_flow_shift = vx::kFloatNotSet;
};
