// Names of the public enumerations and their parsers. The names are words of
// the external interface (options, request bodies, generation metadata), so
// they are fixed texts, one static array per enumeration indexed by value.
#include <cstring>
#include <iterator>

#include "veltrix.h"

namespace {

// The position is the enum value, in this table and in those below, so an entry inserted or moved
// without the same change in the enum gives values the wrong names. Here "cuda" at index 1 is the
// name of value 1 and also the text that parses to 1.
const char* const kRngTypeNames[] = {"std_default", "cuda", "cpu"};

const char* const kSampleMethodNames[] = {
    "euler", "euler_a", "heun", "dpm2", "dpm++2s_a", "dpm++2m", "dpm++2mv2", "ipndm", "ipndm_v", "lcm",
    "ddim_trailing", "tcd", "res_multistep", "res_2s", "er_sde", "euler_cfg_pp", "euler_a_cfg_pp", "euler_ge",
    "dpm++2m_sde", "dpm++2m_sde_bt", "lms",
};

// Whole strings are compared, so "flux2" (13) standing ahead of "flux" (14) causes no mix-up.
const char* const kSchedulerNames[] = {
    "discrete", "karras", "exponential", "ays", "gits", "sgm_uniform", "simple", "smoothstep", "kl_optimal",
    "lcm", "bong_tangent", "ltx2", "logit_normal", "flux2", "flux", "beta", "llada_image",
};

const char* const kPredictionNames[] = {
    "eps", "v", "edm_v", "sd3_flow", "flux_flow", "sefi_flow", "minit2i_flow", "sensenova_u1_flow",
    "flux3_flow", "h3_av_flow", "ming_image_flow",
};

const char* const kPreviewNames[] = {"none", "proj", "tae", "vae"};

const char* const kLoraApplyModeNames[] = {"auto", "immediately", "at_runtime"};

// Unlike the other tables, this one has names with capitals and spaces, and they must be passed
// exactly so: "none" or "lanczos" does not parse.
const char* const kHiresUpscalerNames[] = {
    "None",
    "Latent",
    "Latent (nearest)",
    "Latent (nearest-exact)",
    "Latent (antialiased)",
    "Latent (bicubic)",
    "Latent (bicubic antialiased)",
    "Lanczos",
    "Nearest",
    "Model",
};

const char* const kControlTypeNames[] = {
    "none", "openpose", "depth", "scribble", "canny", "normal", "segment", "tile", "repaint",
};

const char* const kCacheModeNames[] = {
    "disabled", "easycache", "ucache", "dbcache", "taylorseer", "cache_dit", "spectrum",
};

// A second spelling that parse_name accepts for a value. name_of does not return it, so "hed"
// parses to the scribble value and is written back as "scribble".
struct NameAlias {
    const char* text;
    int value;
};

// The same word is a name of its own in kControlTypeNames, so aliases must stay separate for each
// enumeration rather than in one shared list.
const NameAlias kSchedulerAliases[] = {{"normal", VX_SCHEDULER_DISCRETE}};

const NameAlias kControlTypeAliases[] = {
    {"hed", VX_CONTROL_SCRIBBLE},  {"softedge", VX_CONTROL_SCRIBBLE},    {"pidi", VX_CONTROL_SCRIBBLE},
    {"ted", VX_CONTROL_SCRIBBLE},  {"lineart", VX_CONTROL_CANNY},        {"anime_lineart", VX_CONTROL_CANNY},
    {"mlsd", VX_CONTROL_CANNY},    {"seg", VX_CONTROL_SEGMENT},          {"inpaint", VX_CONTROL_REPAINT},
    {"outpaint", VX_CONTROL_REPAINT},
};

const NameAlias kCacheModeAliases[] = {{"cache-dit", VX_CACHE_CACHE_DIT}};

// These tie the table sizes to the enum counts, which matters twice: a missing name stops the
// build, and N, the parser's answer for unknown text, equals the COUNT value that callers test
// for. They cannot detect two names in the wrong order.
static_assert(std::size(kRngTypeNames) == VX_RNG_TYPE_COUNT, "vx_rng_type_t names");
static_assert(std::size(kSampleMethodNames) == VX_SAMPLE_METHOD_COUNT, "vx_sample_method_t names");
static_assert(std::size(kSchedulerNames) == VX_SCHEDULER_COUNT, "vx_scheduler_t names");
static_assert(std::size(kPredictionNames) == VX_PREDICTION_COUNT, "vx_prediction_t names");
static_assert(std::size(kPreviewNames) == VX_PREVIEW_COUNT, "vx_preview_t names");
static_assert(std::size(kLoraApplyModeNames) == VX_LORA_APPLY_MODE_COUNT, "vx_lora_apply_mode_t names");
static_assert(std::size(kHiresUpscalerNames) == VX_HIRES_UPSCALER_COUNT, "vx_hires_upscaler_t names");
static_assert(std::size(kControlTypeNames) == VX_CONTROL_TYPE_COUNT, "vx_control_type_t names");
static_assert(std::size(kCacheModeNames) == VX_CACHE_MODE_COUNT, "vx_cache_mode_t names");

template <size_t N>
const char* name_of(const char* const (&names)[N], int value) {
    // The cast folds both range checks into one: -1 becomes a huge unsigned number and fails, as
    // does the COUNT value. "NONE" in capitals is in no table, so parsing it back gives COUNT
    // again.
    return (unsigned)value < N ? names[value] : "NONE";
}

// Value whose name equals text, else the value of an equal alias, else N.
template <size_t N>
int parse_name(const char* const (&names)[N], const char* text, const NameAlias* aliases = nullptr,
               size_t alias_count = 0) {
    // Names are tried first, so an alias equal to a name would not be reached. text must not be
    // null, since strcmp reads it; an empty text matches nothing and returns N.
    for (size_t i = 0; i < N; i++) {
        if (std::strcmp(names[i], text) == 0) {
            return (int)i;
        }
    }
    for (size_t i = 0; i < alias_count; i++) {
        if (std::strcmp(aliases[i].text, text) == 0) {
            return aliases[i].value;
        }
    }
    // For the three rng names this is 3, the value of VX_RNG_TYPE_COUNT.
    return (int)N;
}

} // namespace

extern "C" {

const char* vx_rng_type_name(vx_rng_type_t type) { return name_of(kRngTypeNames, type); }
vx_rng_type_t vx_rng_type_from_name(const char* text) { return (vx_rng_type_t)parse_name(kRngTypeNames, text); }

const char* vx_sample_method_name(vx_sample_method_t method) { return name_of(kSampleMethodNames, method); }
vx_sample_method_t vx_sample_method_from_name(const char* text) {
    return (vx_sample_method_t)parse_name(kSampleMethodNames, text);
}

const char* vx_scheduler_name(vx_scheduler_t scheduler) { return name_of(kSchedulerNames, scheduler); }
vx_scheduler_t vx_scheduler_from_name(const char* text) {
    return (vx_scheduler_t)parse_name(kSchedulerNames, text, kSchedulerAliases, std::size(kSchedulerAliases));
}

const char* vx_prediction_name(vx_prediction_t prediction) { return name_of(kPredictionNames, prediction); }
vx_prediction_t vx_prediction_from_name(const char* text) {
    return (vx_prediction_t)parse_name(kPredictionNames, text);
}

const char* vx_preview_name(vx_preview_t preview) { return name_of(kPreviewNames, preview); }
vx_preview_t vx_preview_from_name(const char* text) { return (vx_preview_t)parse_name(kPreviewNames, text); }

const char* vx_lora_apply_mode_name(vx_lora_apply_mode_t mode) { return name_of(kLoraApplyModeNames, mode); }
vx_lora_apply_mode_t vx_lora_apply_mode_from_name(const char* text) {
    return (vx_lora_apply_mode_t)parse_name(kLoraApplyModeNames, text);
}

const char* vx_hires_upscaler_name(vx_hires_upscaler_t upscaler) { return name_of(kHiresUpscalerNames, upscaler); }
vx_hires_upscaler_t vx_hires_upscaler_from_name(const char* text) {
    return (vx_hires_upscaler_t)parse_name(kHiresUpscalerNames, text);
}

const char* vx_control_type_name(vx_control_type_t type) { return name_of(kControlTypeNames, type); }
vx_control_type_t vx_control_type_from_name(const char* text) {
    // "depth" gives 2 straight from the table, while "outpaint" is not found there, goes on to the
    // aliases and gives VX_CONTROL_REPAINT.
    return (vx_control_type_t)parse_name(kControlTypeNames, text, kControlTypeAliases, std::size(kControlTypeAliases));
}

const char* vx_cache_mode_name(vx_cache_mode_t mode) { return name_of(kCacheModeNames, mode); }
vx_cache_mode_t vx_cache_mode_from_name(const char* text) {
    return (vx_cache_mode_t)parse_name(kCacheModeNames, text, kCacheModeAliases, std::size(kCacheModeAliases));
}

} // extern "C"
