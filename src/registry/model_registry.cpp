/*
 * Answers lookups by version id from two layers: a per-version array of replacement records,
 * consulted first, and a table filled from the family lists when a lookup first needs it. The
 * helpers for traits, names and UNet kinds go through find_model_definition, so they all see a
 * live replacement. The table holds pointers into the families' own vectors, which must therefore
 * not be resized or destroyed afterwards.
 */
#include "registry/model_registry.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

// The cast lets one comparison reject both ends: -1 becomes 4294967295, which fails just as 61
// does.
bool is_registered_id(VXVersion version) { return (uint32_t)version < (uint32_t)VERSION_COUNT; }

const ModelRegistry& model_definitions() {
    static const ModelRegistry registry(registered_model_families());
    return registry;
}

// Records that replace the table's while a ModelDefinitionOverride lives.
std::atomic<const ModelDefinition*> g_definition_overrides[VERSION_COUNT] = {};

} // namespace

ModelDefinition model_variant(const ModelDefinition& base, VXVersion version, const char* name) {
    ModelDefinition definition = base;
    definition.version         = version;
    definition.name            = name;
    definition.traits.serves_vae_format = VX_VAE_FORMAT_AUTO;
    return definition;
}

namespace {

// True when every field without a default is set.
bool is_complete(const ModelDefinition& d) {
    // The count values, zeros and nulls refused here are the defaults of ModelDefinition, so a
    // field the family never set is caught. Hooks that may stay null, such as configure_vae, are
    // not tested.
    return d.name != nullptr && d.build != nullptr && d.build_autoencoder != nullptr &&
           d.build_audio_autoencoder != nullptr && (uint32_t)d.default_prediction < (uint32_t)VX_PREDICTION_COUNT &&
           (uint32_t)d.default_sample_method < (uint32_t)VX_SAMPLE_METHOD_COUNT &&
           (uint32_t)d.default_scheduler < (uint32_t)VX_SCHEDULER_COUNT && d.diffusion_model_down_factor > 0 &&
           d.latent_channels > 0 && (d.image_channels == 3 || d.image_channels == 4) &&
           d.default_ref_image_preset != nullptr;
}

} // namespace

ModelRegistry::ModelRegistry(std::vector<ModelFamilyFn> families) : families_(std::move(families)) {}

void ModelRegistry::build() const {
    std::lock_guard<std::mutex> lock(build_mutex_);
    // Relaxed order is enough here because the mutex already orders this read after the other
    // thread's build.
    if (built_.load(std::memory_order_relaxed)) {
        return; // another thread finished it while this one waited
    }
    // Filled locally and copied to slots_ only after all checks pass, so a throw leaves the
    // members untouched.
    const ModelDefinition* slots[kSlots] = {};
    for (ModelFamilyFn family : families_) {
        for (const ModelDefinition& definition : family()) {
            // The range test must come first, since the id then indexes slots.
            if (!is_registered_id(definition.version) || slots[definition.version] != nullptr) {
                throw std::logic_error("duplicate or invalid model registration");
            }
            if (!is_complete(definition)) {
                throw std::logic_error(std::string("incomplete model registration: ") +
                                       (definition.name != nullptr ? definition.name : "(unnamed)"));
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
    // Pairs with the acquire load in find(): a thread that reads true also sees the filled slots_
    // without taking the lock.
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
        // A replaced version is answered here without building the table.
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

const ModelTraits& version_traits(VXVersion version) {
    // Static, so the returned reference stays valid after the call.
    static const ModelTraits none{};
    const ModelTraits* traits = find_model_traits(version);
    return traits != nullptr ? *traits : none;
}

bool has_image_unet(VXVersion version) { return version_traits(version).has_image_unet(); }

bool has_sdxl_unet(VXVersion version) { return version_traits(version).has_sdxl_unet(); }

bool has_sdxl_label_embedding(VXVersion version) { return version_traits(version).has_sdxl_label_embedding(); }

const char* vx_version_name(VXVersion version) {
    const ModelDefinition* definition = find_model_definition(version);
    return definition != nullptr ? definition->name : "Unknown";
}

ModelDefinitionOverride::ModelDefinitionOverride(const ModelDefinition& definition) : definition_(definition) {
    if (!is_registered_id(definition_.version)) {
        throw std::logic_error("no model version with id " + std::to_string((int)definition_.version));
    }
    // Publishes the address of this object's own copy, so edits through definition() show in
    // lookups at once. Its version must stay unchanged, because the destructor picks the slot by
    // it.
    previous_ = g_definition_overrides[definition_.version].exchange(&definition_, std::memory_order_acq_rel);
}

ModelDefinitionOverride::~ModelDefinitionOverride() {
    // Restoring null sends lookups back to the table. Pointers obtained from the replacement
    // dangle once this object is gone.
    g_definition_overrides[definition_.version].store(previous_, std::memory_order_release);
}
