/*
 * Finds the builder entry for a prediction type or a scheduler. Both public lookups hand one
 * shared template a pointer to the list they need, so they follow the same order: the version's
 * own record, then the records of all versions by id. The result points into a record's list and
 * is not owned by the caller.
 */
#include "registry/denoising_hooks.h"

#include "registry/model_registry.h"

namespace {

vx_prediction_t value_of(const PredictionBuilder& entry) { return entry.prediction; }
vx_scheduler_t value_of(const SchedulerBuilder& entry) { return entry.scheduler; }

// The record's entry for `value`; with `own` false, only one open to every version.
template <typename Entry, typename Value>
const Entry* entry_for(const std::vector<Entry>& entries, Value value, bool own) {
    // An entry without a build hook is passed over, so the search can go on to another record.
    for (const Entry& entry : entries) {
        if (entry.build != nullptr && value_of(entry) == value && (own || !entry.own_version_only)) {
            return &entry;
        }
    }
    return nullptr;
}

template <typename Entry, typename Value>
const Entry* find_builder(VXVersion version, Value value, std::vector<Entry> DenoisingHooks::*list) {
    if (const ModelDefinition* record = find_model_definition(version)) {
        if (const Entry* own = entry_for(record->denoising.*list, value, true)) {
            return own;
        }
    }
    // The first match wins, so the order of the version ids decides between records sharing a
    // value.
    for (uint32_t id = 0; id < (uint32_t)VERSION_COUNT; ++id) {
        const ModelDefinition* record = find_model_definition((VXVersion)id);
        if (record == nullptr) {
            continue;
        }
        if (const Entry* shared = entry_for(record->denoising.*list, value, false)) {
            return shared;
        }
    }
    return nullptr;
}

} // namespace

const PredictionBuilder* find_prediction_builder(VXVersion version, vx_prediction_t prediction) {
    return find_builder(version, prediction, &DenoisingHooks::predictions);
}

const SchedulerBuilder* find_scheduler_builder(VXVersion version, vx_scheduler_t scheduler) {
    return find_builder(version, scheduler, &DenoisingHooks::schedulers);
}
