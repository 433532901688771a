#include "registry/model_registry.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

// One row of the model version table: every value of a record except its
// builder and hooks.
struct ModelVersionRow {
    int32_t id;
    const char* name;
    ModelTraits traits;
    prediction_t default_prediction;
    float default_flow_shift;
    sample_method_t default_sample_method;
    scheduler_t default_scheduler;
    bool detect_sd2_v_prediction;
    int32_t diffusion_model_down_factor;
    int32_t latent_channels;
    int32_t image_channels;
    const char* default_ref_image_preset;
};

constexpr ModelVersionRow kModelVersionRows[] = {
#define VX_MODEL_VERSION(id, name, is_dit, is_video, is_inpaint, is_unet_edit, is_control, vae_kind, video_tae,     \
                         pixel_space, vae_format_override, prediction, flow_shift, sample_method, scheduler, sd2_v,   \
                         down_factor, latent_channels, image_channels, preset)                                        \
    {id,                                                                                                              \
     name,                                                                                                            \
     {is_dit, is_video, is_inpaint, is_unet_edit, is_control, vae_kind, video_tae, pixel_space, vae_format_override}, \
     prediction,                                                                                                      \
     flow_shift,                                                                                                      \
     sample_method,                                                                                                   \
     scheduler,                                                                                                       \
     sd2_v,                                                                                                           \
     down_factor,                                                                                                     \
     latent_channels,                                                                                                 \
     image_channels,                                                                                                  \
     preset},
#include "registry/model_version_table.inc"
#undef VX_MODEL_VERSION
};

static_assert(std::size(kModelVersionRows) == VERSION_COUNT, "one table row per model version");

constexpr bool rows_in_id_order() {
    for (int32_t i = 0; i < (int32_t)std::size(kModelVersionRows); i++) {
        if (kModelVersionRows[i].id != i) {
            return false;
        }
    }
    return true;
}
static_assert(rows_in_id_order(), "table rows must be in id order");

bool is_registered_id(VXVersion version) { return (uint32_t)version < (uint32_t)VERSION_COUNT; }

const ModelRegistry& model_definitions() {
    static const ModelRegistry registry(registered_model_families());
    return registry;
}

// Records that replace the table's while a ModelDefinitionOverride lives.
std::atomic<const ModelDefinition*> g_definition_overrides[VERSION_COUNT] = {};

} // namespace

ModelDefinition model_version_definition(VXVersion version, BuildCoreRunnersFn build, ModelHooks hooks) {
    if (!is_registered_id(version)) {
        throw std::logic_error("model version table has no row for id " + std::to_string((int)version));
    }
    const ModelVersionRow& row = kModelVersionRows[version];
    ModelDefinition definition;
    definition.version                     = version;
    definition.name                        = row.name;
    definition.traits                      = row.traits;
    definition.default_prediction          = row.default_prediction;
    definition.default_flow_shift          = row.default_flow_shift;
    definition.default_sample_method       = row.default_sample_method;
    definition.default_scheduler           = row.default_scheduler;
    definition.detect_sd2_v_prediction     = row.detect_sd2_v_prediction;
    definition.detect_prediction           = hooks.detect_prediction;
    definition.detect_flow_shift           = hooks.detect_flow_shift;
    definition.diffusion_model_down_factor = row.diffusion_model_down_factor;
    definition.latent_channels             = row.latent_channels;
    definition.image_channels              = row.image_channels;
    definition.default_ref_image_preset    = row.default_ref_image_preset;
    definition.configure_vae               = hooks.configure_vae;
    definition.build                       = build;
    return definition;
}

ModelRegistry::ModelRegistry(std::vector<ModelFamilyFn> families) : families_(std::move(families)) {}

void ModelRegistry::build() const {
    std::lock_guard<std::mutex> lock(build_mutex_);
    if (built_.load(std::memory_order_relaxed)) {
        return; // another thread finished it while this one waited
    }
    const ModelDefinition* slots[kSlots] = {};
    for (ModelFamilyFn family : families_) {
        for (const ModelDefinition& definition : family()) {
            if (!is_registered_id(definition.version) || slots[definition.version] != nullptr) {
                throw std::logic_error("duplicate or invalid model registration");
            }
            slots[definition.version] = &definition;
        }
    }
    for (const ModelDefinition* slot : slots) {
        if (slot == nullptr) {
            throw std::logic_error("missing model registration");
        }
    }
    std::copy(std::begin(slots), std::end(slots), slots_);
    built_.store(true, std::memory_order_release);
}

const ModelDefinition* ModelRegistry::find(VXVersion version) const {
    if (!is_registered_id(version)) {
        return nullptr;
    }
    if (!built_.load(std::memory_order_acquire)) {
        build();
    }
    return slots_[version];
}

const ModelDefinition* find_model_definition(VXVersion version) {
    if (is_registered_id(version)) {
        if (const ModelDefinition* replaced = g_definition_overrides[version].load(std::memory_order_acquire)) {
            return replaced;
        }
    }
    return model_definitions().find(version);
}

const ModelTraits* find_model_traits(VXVersion version) {
    const ModelDefinition* definition = find_model_definition(version);
    return definition != nullptr ? &definition->traits : nullptr;
}

const char* vx_version_name(VXVersion version) {
    const ModelDefinition* definition = find_model_definition(version);
    return definition != nullptr ? definition->name : "Unknown";
}

ModelDefinitionOverride::ModelDefinitionOverride(const ModelDefinition& definition) : definition_(definition) {
    if (!is_registered_id(definition_.version)) {
        throw std::logic_error("model version table has no row for id " + std::to_string((int)definition_.version));
    }
    previous_ = g_definition_overrides[definition_.version].exchange(&definition_, std::memory_order_acq_rel);
}

ModelDefinitionOverride::~ModelDefinitionOverride() {
    g_definition_overrides[definition_.version].store(previous_, std::memory_order_release);
}

bool ref_image_edit_version(VXVersion version) {
    switch (version) {
        case VERSION_FLUX:
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_Z_IMAGE:
        case VERSION_BOOGU_IMAGE:
        case VERSION_LONGCAT_IMAGE:
        case VERSION_MAGE_FLOW:
        case VERSION_CHROMA:
            return true;
        default:
            return false;
    }
}
