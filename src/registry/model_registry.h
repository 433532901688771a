// Model version registry: one constant ModelDefinition per VXVersion id 0 to
// 60, contributed by the model families' `_definitions` lists and collected
// once, on first lookup, into a 61-slot table indexed by id. The families sit
// above the registry: they hand it their lists through
// registered_model_families(), which the families layer defines.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/ordered_map.h"
#include "core/records/tensor_storage.h"
#include "registry/model_builder_records.h"
#include "registry/vx_version.h"
#include "veltrix.h"

class VAE;
struct TokenizerConfig;

// The trait block of a model version.
struct ModelTraits {
    bool is_dit       = false; // transformer on token sequences (false for the UNet versions and ESRGAN)
    bool is_video     = false; // generates video; image generation refuses it
    bool is_inpaint   = false; // input: noisy latent, mask and masked-image latent
    bool is_unet_edit = false; // input: noisy latent and a reference image's latent
    bool is_control   = false; // takes a control image through its own input
    // Latent space and autoencoder: 0 SD-type KL, 1 Flux-type KL, 2 Flux.2-type
    // KL, 3 Wan, 4 Hunyuan, 5 LTX, 6 ZoduRuv-U3, 7 Mage.
    int32_t vae_kind            = 0;
    bool video_tiny_autoencoder = false; // a tiny autoencoder for it is the video one
    bool pixel_space            = false; // denoises pixels: the identity autoencoder is built
    bool vae_format_override    = false; // the vae_format option may replace the autoencoder's version
};

// Hooks over the tensor catalogue of the model files (read-only).
using DetectPredictionFn = prediction_t (*)(const OrderedMap<std::string, TensorStorage>& tensors);
using DetectFlowShiftFn  = float (*)(const OrderedMap<std::string, TensorStorage>& tensors);
using ConfigureVaeFn     = void (*)(const vx::model_builders::Context& context,
                                    const vx::model_builders::VAEOptions& options, VAE& vae);
using BuildCoreRunnersFn = bool (*)(const vx::model_builders::Context& context, const TokenizerConfig& tokenizers,
                                    vx::model_builders::CoreRunners& runners);

// default_flow_shift of a version without a flow shift of its own.
constexpr float kNoFlowShift = std::numeric_limits<float>::infinity();

// The registry record of one model version. Records live in their family's
// list for the whole process and are never copied out of it.
struct ModelDefinition {
    VXVersion version;
    const char* name; // display name
    ModelTraits traits;
    prediction_t default_prediction;       // with the automatic prediction option
    float default_flow_shift;              // with the automatic prediction option; kNoFlowShift: none
    sample_method_t default_sample_method; // of a request that leaves it unset
    scheduler_t default_scheduler;         // of a request that leaves it unset
    bool detect_sd2_v_prediction;          // the engine's SD 2.x probe decides eps or v
    DetectPredictionFn detect_prediction;  // null: default_prediction
    DetectFlowShiftFn detect_flow_shift;   // null: default_flow_shift
    int32_t diffusion_model_down_factor;   // on top of the autoencoder's pixels per latent
    int32_t latent_channels;
    int32_t image_channels;                // 3 RGB or 4 RGBA
    const char* default_ref_image_preset;  // key of REF_IMAGE_PRESETS, or "default"
    ConfigureVaeFn configure_vae;          // adjusts a KL autoencoder built for it; may be null
    BuildCoreRunnersFn build;              // never null
};

// A model family's list of records, built on the function's first call.
using ModelFamilyFn = const std::vector<ModelDefinition>& (*)();

// The optional hooks of a record.
struct ModelHooks {
    DetectPredictionFn detect_prediction = nullptr;
    DetectFlowShiftFn detect_flow_shift  = nullptr;
    ConfigureVaeFn configure_vae         = nullptr;
};

// The record of `version` with the values of the model version table
// (model_version_table.inc), the family's builder and its hooks. Throws
// std::logic_error for an id outside 0 to 60.
ModelDefinition model_version_definition(VXVersion version, BuildCoreRunnersFn build, ModelHooks hooks = {});

// A 61-slot table over a list of family functions, built on the first lookup
// of an id from 0 to 60. A failed construction leaves it unbuilt, and the next
// such lookup tries again.
class ModelRegistry {
public:
    explicit ModelRegistry(std::vector<ModelFamilyFn> families);

    // Null for an id above 60 read as unsigned (without building the table).
    // Throws std::logic_error "duplicate or invalid model registration" or
    // "missing model registration" when the family lists are inconsistent.
    const ModelDefinition* find(VXVersion version) const;

private:
    static constexpr size_t kSlots = VERSION_COUNT;

    void build() const;

    std::vector<ModelFamilyFn> families_;
    mutable std::mutex build_mutex_;
    mutable std::atomic<bool> built_{false};
    mutable const ModelDefinition* slots_[kSlots] = {};
};

// The family functions of every model family, in registration order (the
// order only decides which of two records claiming one id is reported).
// Declared here for the registry's table; defined by the families layer
// (families/model_families.cpp), which includes this header.
const std::vector<ModelFamilyFn>& registered_model_families();

// Lookups in the registry of all model families. Null (or "Unknown") for an
// id above 60 read as unsigned, 61 and negative ids included.
const ModelDefinition* find_model_definition(VXVersion version);
const ModelTraits* find_model_traits(VXVersion version);
const char* vx_version_name(VXVersion version);
// Versions that take three-conditioning guidance once a reference image is
// given; their image-guidance pass runs without the reference latents.
bool ref_image_edit_version(VXVersion version);

// Replaces the record of one version in every lookup above while it lives
// (for tests that need a model version with a builder or hooks of their own).
// The record is copied; at most one replacement per version at a time.
class ModelDefinitionOverride {
public:
    explicit ModelDefinitionOverride(const ModelDefinition& definition);
    ~ModelDefinitionOverride();
    ModelDefinitionOverride(const ModelDefinitionOverride&)            = delete;
    ModelDefinitionOverride& operator=(const ModelDefinitionOverride&) = delete;

    ModelDefinition& definition() { return definition_; }

private:
    ModelDefinition definition_;
    const ModelDefinition* previous_ = nullptr;
};
