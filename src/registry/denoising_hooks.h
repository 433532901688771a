// The denoisers and sigma schedulers a model family builds, and how a version
// decides its prediction by a test run of its network. A family lists on its
// records the prediction types and scheduler ids (the public values of
// veltrix.h) it builds, each with its builder hook; any version may be asked
// for any of them, and the lookups below find the record that builds a value.
// The family sets them on its records (src/families/<family>.cpp).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "registry/vx_version.h"
#include "veltrix.h"

class Denoiser;
class DiffusionModelRunner;
class SigmaScheduler;
struct ModelDefinition;

// What a denoiser builder knows of the model it builds for.
struct DenoiserInputs {
    VXVersion version              = VERSION_COUNT;
    const ModelDefinition* record  = nullptr; // the model's record; null for an unknown version
    // The model's flow shift when it has a finite one, else the argument; to be
    // called while the builder runs, not kept in what it builds.
    std::function<float(float fallback)> flow_shift;
};

// The denoiser of one prediction type ("running in ... mode" logged); null
// when the model cannot run it (the reason logged).
using BuildDenoiserFn = std::shared_ptr<Denoiser> (*)(const DenoiserInputs& inputs);
// A scheduler made and configured for one get_sigmas call; `extra` (may be
// null) is the request's key=value text.
using BuildSchedulerFn = std::shared_ptr<SigmaScheduler> (*)(int image_seq_len, VXVersion version,
                                                             const char* extra);
// Decides the prediction by one evaluation of the version's diffusion network
// (loaded before the denoiser is built); false when it gave no output.
using ProbePredictionFn = bool (*)(const ModelDefinition& record, DiffusionModelRunner& runner, int n_threads,
                                   vx_prediction_t* prediction);

// Fills the cumulative alpha table (`count` values) of its discrete-time
// denoiser when its files carry none.
using FillAlphasCumprodFn = void (*)(float* alphas_cumprod, int count);
// The factor a sampling pass's starting noise is scaled by, of the pass's eta.
using StartNoiseScaleFn = float (*)(float eta);

struct PredictionBuilder {
    vx_prediction_t prediction = VX_PREDICTION_COUNT;
    BuildDenoiserFn build   = nullptr;
    // Built this way for the listing record's version only: its own form of a
    // prediction another record builds for every version.
    bool own_version_only = false;
};

struct SchedulerBuilder {
    vx_scheduler_t scheduler  = VX_SCHEDULER_COUNT;
    const char* info       = nullptr; // the info line of a get_sigmas with it
    BuildSchedulerFn build = nullptr;
    bool own_version_only  = false; // as PredictionBuilder's
};

struct DenoisingHooks {
    std::vector<PredictionBuilder> predictions;
    std::vector<SchedulerBuilder> schedulers;
    // Null: the record's detect_prediction or default_prediction decides.
    ProbePredictionFn probe_prediction = nullptr;
    // Null: the betas' square roots ramp evenly from 0.00085 to 0.012.
    FillAlphasCumprodFn default_alphas_cumprod = nullptr;
    // Null: sampling starts from the noise as drawn.
    StartNoiseScaleFn start_noise_scale = nullptr;
};

// The builder of a value for a model of `version`: the entry of the version's
// own record, else the first entry not kept to its own version among the
// records in id order; null when no record builds it.
const PredictionBuilder* find_prediction_builder(VXVersion version, vx_prediction_t prediction);
const SchedulerBuilder* find_scheduler_builder(VXVersion version, vx_scheduler_t scheduler);
