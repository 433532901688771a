// The model manager's model files: installing a new version of the main
// loader (only the parameters whose stored records changed lose their data),
// adding, removing and re-reading its files, model sources kept apart from
// it, and the file revisions behind each component's parameters.

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "model_io/model_manager.h"

namespace {

// Equal in everything that says where and how the data is stored (the name
// aside: a converted name may change without the data changing).
bool same_record(const TensorStorage& a, const TensorStorage& b) {
    // Storage place counts as well as format: the same type and shape at another offset, or under
    // another file revision, is a different record, so set_loader drops the data read from it.
    if (a.type != b.type || a.target_type != b.target_type || a.is_f8_e4m3 != b.is_f8_e4m3 ||
        a.is_f8_e5m2 != b.is_f8_e5m2 || a.is_f64 != b.is_f64 || a.is_i64 != b.is_i64 ||
        a.int8_tensorwise != b.int8_tensorwise || a.w4_convrot_kind != b.w4_convrot_kind ||
        a.convrot != b.convrot || a.convrot_group_size != b.convrot_group_size || a.n_dims != b.n_dims ||
        a.storage_key != b.storage_key || a.file_index != b.file_index || a.file_id != b.file_id ||
        a.file_revision != b.file_revision || a.index_in_zip != b.index_in_zip || a.offset != b.offset) {
        return false;
    }
    // Compares all MAX_DIMS extents, not just the first n_dims, so a difference in an unused
    // trailing one also counts.
    return std::equal(a.ne, a.ne + TensorStorage::MAX_DIMS, b.ne);
}

// Order matters: the same records in another sequence count as changed. The size test must come
// first, since this form of std::equal takes no end for b and would read past a shorter list. Two
// empty lists are equal.
bool same_records(const std::vector<TensorStorage>& a, const std::vector<TensorStorage>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_record);
}

} // namespace

// An id with no entry in model_sources, 0 included, falls back to the main loader, so a lookup
// never fails.
const ModelLoader& ModelManager::source_loader(uint64_t source_id) const {
    auto found = model_sources.find(source_id);
    return found != model_sources.end() ? found->second : loader;
}

ModelLoader& ModelManager::source_loader(uint64_t source_id) {
    auto found = model_sources.find(source_id);
    return found != model_sources.end() ? found->second : loader;
}

// Works out all differences against new_loader while the old state is still in place, then drops
// data, and only then installs. A refusal therefore leaves loader, sources and parameter data as
// they were.
bool ModelManager::set_loader(ModelLoader new_loader) {
    const bool in_use = std::any_of(states.begin(), states.end(),
                                    [](const std::unique_ptr<TensorState>& s) { return s->active_count != 0; });
    // Invalidation frees storage and staging blocks, so it must not run while a runtime owner
    // exists or a parameter is active.
    if (!runtime_owners.empty() || in_use) {
        LOG_ERROR("cannot update model sources during execution");
        return false;
    }

    bool loras_changed = false;
    for (const LoraSpec& spec : loras) {
        loras_changed = loras_changed || new_loader.file_revision(spec.source_id) != spec.source_revision;
    }

    // The catalogue each (source id, version) reads in the new loader, built once per call.
    std::map<std::pair<uint64_t, VXVersion>, TensorStorageMap> catalogs;
    // Returning a reference into catalogs is fine across later calls, because inserting into a
    // std::map does not move its existing elements.
    auto catalog = [&](const TensorState& state) -> const TensorStorageMap& {
        if (state.source_id == 0) {
            return new_loader.tensor_storage_map;
        }
        const auto key = std::make_pair(state.source_id, state.version);
        auto found     = catalogs.find(key);
        if (found == catalogs.end()) {
            auto source             = model_sources.find(state.source_id);
            // A separately registered source keeps reading its own loader, so replacing the main
            // one does not alter its catalogue.
            const ModelLoader& from = source != model_sources.end() ? source->second : new_loader;
            found                   = catalogs.emplace(key, from.file_tensors(state.source_id, state.version)).first;
        }
        return found->second;
    };

    std::set<TensorState*> changed;
    std::map<TensorState*, std::vector<TensorStorage>> found_sources;
    for (const auto& state : states) {
        std::vector<TensorStorage> sources = find_tensor_sources(*state, catalog(*state));
        // A non-LoRA parameter can be marked with identical records: with lora_revision 3 it is
        // marked once any LoRA file changes revision, while one at -1 is marked only if its own
        // records differ.
        const bool marked = !same_records(state->sources, sources) ||
                            (loras_changed && state->component != ModelComponent::Lora && state->lora_revision != -1);
        if (marked) {
            changed.insert(state.get());
            found_sources[state.get()] = std::move(sources);
        }
    }

    // Block neighbours that lose data along with a changed parameter keep their sources, since
    // their records compared equal above.
    invalidate_sources(changed);
    for (auto& [state, sources] : found_sources) {
        state->sources = std::move(sources);
    }
    // Storing the new revisions makes the next call compare against them; otherwise the same
    // change would be detected again every time.
    if (loras_changed) {
        lora_config_revision++;
        for (LoraSpec& spec : loras) {
            spec.source_revision = new_loader.file_revision(spec.source_id);
        }
    }
    // Moved last because the catalogue and the revisions above still read new_loader. The thread
    // count is then applied again, as the replacement brings its own setting.
    loader = std::move(new_loader);
    loader.set_n_threads(n_threads);
    return true;
}

void ModelManager::invalidate_sources(const std::set<TensorState*>& set) {
    if (set.empty()) {
        return;
    }
    // A storage block is freed as a whole: its other parameters lose their data too.
    std::set<TensorState*> widened = set;
    auto holds_any = [&widened](const std::vector<TensorState*>& members) {
        return std::any_of(members.begin(), members.end(),
                           [&widened](TensorState* s) { return widened.count(s) != 0; });
    };
    // With a block of A, B and C and only B in the set, all three end up in widened and are reset
    // below.
    for (const auto& block : params_blocks) {
        if (holds_any(block->states)) {
            widened.insert(block->states.begin(), block->states.end());
        }
    }

    // The index advances only past a kept block: erasing shifts the next one into position i.
    for (size_t i = 0; i < compute_staging_blocks.size();) {
        ComputeStagingBlock& block = *compute_staging_blocks[i];
        const bool holds = std::any_of(block.entries.begin(), block.entries.end(),
                                       [&widened](const auto& e) { return widened.count(e.first) != 0; });
        if (!holds) {
            i++;
            continue;
        }
        // Waits for work still pending on the backend before the memory it may be using is freed.
        if (block.backend != nullptr) {
            ggml_backend_synchronize(block.backend);
        }
        free_compute_staging_block(block);
        compute_staging_blocks.erase(compute_staging_blocks.begin() + (std::ptrdiff_t)i);
    }

    // Collected first so that no block is erased while params_blocks is being iterated.
    std::vector<ParamsStorageBlock*> doomed;
    for (const auto& block : params_blocks) {
        if (holds_any(block->states)) {
            doomed.push_back(block.get());
        }
    }
    for (ParamsStorageBlock* block : doomed) {
        erase_params_storage_block(block);
    }

    // Also reaches parameters that belong to no block. A lora_revision of -1 exempts them from the
    // LoRA test in set_loader.
    for (TensorState* state : widened) {
        if (state != nullptr) {
            state->validated     = false;
            state->lora_revision = -1;
        }
    }
}

// Edits a copy, so a failed add or a refused install leaves the current loader untouched. The id
// is written only on success and may be null.
bool ModelManager::add_file(const std::string& path, const std::string& prefix, uint64_t* id, bool force) {
    ModelLoader changed = loader;
    uint64_t new_id     = 0;
    if (!changed.add_file(path, prefix, &new_id, force, ModelLoader::FileScope::Model)) {
        return false;
    }
    if (!set_loader(std::move(changed))) {
        return false;
    }
    if (id != nullptr) {
        *id = new_id;
    }
    return true;
}

// The short circuit installs the copy only if the removal succeeded.
bool ModelManager::del_file(uint64_t id) {
    ModelLoader changed = loader;
    return changed.del_file(id) && set_loader(std::move(changed));
}

bool ModelManager::refresh_files() {
    ModelLoader changed = loader;
    return changed.refresh_files(true) && set_loader(std::move(changed));
}

// Returns the root file's id as the key, or 0 on failure; parameters refer to the source through
// that key in source_id.
uint64_t ModelManager::register_model_source(ModelLoader source) {
    const std::map<uint64_t, uint64_t> files = source.file_versions();
    if (files.size() != 1) {
        LOG_ERROR("a model source must contain exactly one root model file");
        return 0;
    }
    const uint64_t key = files.begin()->first;
    // The id must be new to both the main loader and the other sources, or lookups by id would be
    // ambiguous.
    if (loader.file_revision(key) != 0 || model_sources.count(key) != 0) {
        LOG_ERROR("model source is already registered");
        return 0;
    }
    source.set_n_threads(n_threads);
    model_sources.emplace(key, std::move(source));
    return key;
}

// Also returns false for an unknown key. Parameters still naming the source would otherwise fall
// back to the main loader in source_loader.
bool ModelManager::unregister_model_source(uint64_t key) {
    const bool in_use = std::any_of(states.begin(), states.end(),
                                    [key](const std::unique_ptr<TensorState>& s) { return s->source_id == key; });
    if (in_use) {
        LOG_ERROR("cannot unregister a model source while its weights are registered");
        return false;
    }
    return model_sources.erase(key) != 0;
}

// Looks records up in the given loader rather than in each state's stored sources, so a loader
// that is not installed can be queried too. Many parameters from one file collapse into one entry.
std::map<uint64_t, uint64_t> ModelManager::source_versions(const std::set<ModelComponent>& components,
                                                           const ModelLoader& from) const {
    std::map<uint64_t, uint64_t> versions;
    for (const auto& state : states) {
        if (components.count(state->component) == 0) {
            continue;
        }
        if (state->source_id != 0) {
            auto source                = model_sources.find(state->source_id);
            const ModelLoader& holder  = source != model_sources.end() ? source->second : from;
            versions[state->source_id] = holder.file_revision(state->source_id);
            continue;
        }
        for (const TensorStorage& record : find_tensor_sources(*state, from.tensor_storage_map)) {
            versions[record.file_id] = record.file_revision;
        }
    }
    return versions;
}
