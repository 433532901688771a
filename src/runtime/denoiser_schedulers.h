// Sigma schedulers: each builds the descending sigma list of n steps from the
// denoiser's sigma range and its timestep-to-sigma conversion. One object is
// created per Denoiser::get_sigmas call, configured and used once. The generic
// ones are here; a family's own (its scheduler ids) live in its folder
// (src/families/<family>/) and are reached through its record
// (registry/denoising_hooks.h).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>


using t_to_sigma_t = std::function<float(float)>;

class SigmaScheduler {
public:
    virtual ~SigmaScheduler() = default;
    virtual std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) = 0;
};

class DiscreteScheduler : public SigmaScheduler {
public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

class KarrasScheduler : public SigmaScheduler {
public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

// Evenly spaced in log sigma; a sigma_min of 0 or below is taken as 1e-6.
class ExponentialScheduler : public SigmaScheduler {
public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

// Absolute noise levels from gits_sigma_tables; refuses (error, empty list)
// fewer than 2 steps and models whose sigmas lie within [0, 1].
class GITSScheduler : public SigmaScheduler {
public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

class SGMUniformScheduler : public SigmaScheduler {
public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

class SimpleScheduler : public SigmaScheduler {
public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

// A timestep that rounds onto the sigma of the step before is left out, so
// the list never repeats a sigma (it may then hold fewer than n + 1 values).
class SmoothStepScheduler : public SigmaScheduler {
public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

class KLOptimalScheduler : public SigmaScheduler {
public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

class LCMScheduler : public SigmaScheduler {
public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

class BongTangentScheduler : public SigmaScheduler {
public:
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

class LogitNormalScheduler : public SigmaScheduler {
public:
    float mu              = 0.0f;
    float std             = 1.75f;
    float logsnr_min      = -15.0f;
    float logsnr_max      = 18.0f;
    bool resolution_aware = true;
    float sigma_upper     = 0.0f;
    float sigma_lower     = 0.0f;

    // Reads the extra text (null: nothing), then applies the resolution rule
    // for image_seq_len and derives the two bounds.
    void configure(const char* extra, int image_seq_len);
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

// Timesteps at the quantiles of a Beta(alpha, beta) distribution; repeated
// timesteps are left out.
class BetaScheduler : public SigmaScheduler {
public:
    double alpha = 0.6;
    double beta  = 0.6;

    void parse_args(const char* extra);
    std::vector<float> get_sigmas(uint32_t n, float sigma_min, float sigma_max, t_to_sigma_t t_to_sigma) override;
};

// A descending list of k values resampled to m points, linearly in the
// logarithm over evenly spaced positions; still descending.
std::vector<float> log_linear_interpolation(const std::vector<float>& sigmas, uint32_t m);

// One key a scheduler reads from the extra text, with where its value goes.
struct SchedulerArg {
    const char* key;
    float* as_float   = nullptr;
    double* as_double = nullptr;
    bool* as_bool     = nullptr;
    bool positive     = false; // numbers must be > 0
};

// Applies the items of `extra` (null: none) whose key is listed; a value that
// does not parse (numbers must also be finite) is warned about and skipped,
// unknown keys are ignored. `name` gives the label "<name> scheduler arg".
void read_scheduler_args(const char* extra, const char* name, std::initializer_list<SchedulerArg> args);

// e / (e + (1/x - 1)): the exponentially shifted flow time.
float exp_shift_time(float e, float x);
