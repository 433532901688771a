// The model manager's registration side (registering and unregistering
// parameters, finding their stored records, checking shapes, mapping graph
// tensors back to parameters) and its side of the residency interface:
// preparing and releasing the parameters of each graph with use counts,
// moving parameters between compute back-ends, the runtime owners and their
// memory, capacity reports against device memory and budgets, the weight
// blocks that may be evicted to make room, and dropping idle copies when a
// session ends.

#include "model_io/model_manager.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <tuple>
#include <unordered_set>

#include "core/execution/execution_engine.h"
#include "core/graph/ggml_extend_backend.h"
#include "core/log.h"
#include "core/util.h"
#include "model_io/model_manager_chunks.h"

namespace {

using model_manager_chunks::add_saturating;
using model_manager_chunks::kLargest;
using model_manager_chunks::mib;

// Keeps one state per registered parameter and finds it again from a graph's tensor pointer,
// following views to their source. Preparing a graph loads its parameters, copies them to the
// compute back-end where needed, raises their use counts and then merges the adapters; releasing
// only lowers the counts and leaves the data for the next graph. Use counts, staging flags and
// pending prefetches decide what may be freed, and memory is freed by whole blocks. Capacity
// reports read the same blocks and change nothing. The limit here bounds the tensor lists whose
// lookup is remembered.
constexpr size_t kResolvedCacheEntries = 4;

bool same_extents(const int64_t* a, const int64_t* b) {
    for (int d = 0; d < 4; d++) {
        if (a[d] != b[d]) {
            return false;
        }
    }
    return true;
}

} // namespace

// The names are indexed by the enum's numeric value, so a new component needs its name at the same
// position. The 16 names cover values 0 to 15, and anything above gives "unknown" instead of
// reading past the array.
const char* model_component_name(ModelComponent component) {
    static const char* const names[] = {"Conditioner model",
                                        "Diffusion model",
                                        "High noise diffusion model",
                                        "CLIP vision",
                                        "IP-Adapter",
                                        "VAE",
                                        "preview VAE",
                                        "audio VAE",
                                        "audio encoder",
                                        "ControlNet",
                                        "photomaker",
                                        "pulid",
                                        "LoRA",
                                        "ESRGAN",
                                        "YOLOv8",
                                        "LTX latent upsampler"};
    const auto index = (uint32_t)component;
    return index < sizeof(names) / sizeof(names[0]) ? names[index] : "unknown";
}

// A tensor listed under two names counts once, and null entries count nothing. These are plain
// tensor bytes, without the padding that a buffer type may add; compute_backend_alloc_size
// includes that.
uint64_t estimate_tensors_size(const std::map<std::string, ggml_tensor*>& tensors) {
    std::unordered_set<const ggml_tensor*> seen;
    uint64_t total = 0;
    for (const auto& item : tensors) {
        if (item.second != nullptr && seen.insert(item.second).second) {
            total += ggml_nbytes(item.second);
        }
    }
    return total;
}

ModelManager::~ModelManager() {
    release_all();
    release_prefetch();
}

TensorStorageMap ModelManager::catalog_for(uint64_t source_id, VXVersion version) const {
    return source_loader(source_id).file_tensors(source_id, version);
}

// ---- registration ----------------------------------------------------------------------

bool ModelManager::register_param_tensors(ModelComponent component, std::map<std::string, ggml_tensor*> tensors,
                                          ResidencyMode mode, ggml_backend_t compute_backend,
                                          ggml_backend_t params_backend, uint64_t* total_bytes,
                                          bool use_split_buffer, bool params_follow_compute,
                                          const std::map<ggml_tensor*, ggml_op>* usage_ops, uint64_t source_id,
                                          VXVersion version) {
    if (component == ModelComponent::Count) {
        LOG_ERROR("model manager tensor component is invalid");
        return false;
    }
    if (total_bytes != nullptr) {
        *total_bytes += estimate_tensors_size(tensors);
    }

    TensorStorageMap source_catalog;
    if (source_id != 0) {
        source_catalog = catalog_for(source_id, version);
    }
    // A source_id of 0 means the loader's main catalogue, used by reference. Any other source gets
    // a catalogue of its own, which source_catalog keeps alive until the function ends.
    const TensorStorageMap& catalog = source_id == 0 ? loader.tensor_storage_map : source_catalog;

    ggml_backend_buffer_type_t split_buft = nullptr;
    if (use_split_buffer) {
        // The split type is copied into each state here, so set_split_buffer_type has to run
        // before registration to have an effect on these parameters.
        auto found = split_buffer_types.find(compute_backend);
        if (found != split_buffer_types.end()) {
            split_buft = found->second;
        }
    }

    std::vector<std::unique_ptr<TensorState>> added;
    std::unordered_set<const ggml_tensor*> seen;
    for (const auto& [name, tensor] : tensors) {
        if (tensor == nullptr) {
            continue;
        }
        // The pointer is the key, so a tensor may have only one state. The second test catches one
        // tensor listed under two names within this call, which states_by_tensor can't show yet.
        if (states_by_tensor.count(tensor) != 0 || !seen.insert(tensor).second) {
            LOG_ERROR("model manager tensor name '%s' is already registered", name.c_str());
            return false;
        }
        ggml_set_name(tensor, name.c_str());
        auto state                   = std::make_unique<TensorState>();
        state->name                  = name;
        state->tensor                = tensor;
        state->component             = component;
        state->source_id             = source_id;
        state->version               = version;
        state->mode                  = mode;
        state->compute_backend       = compute_backend;
        state->params_backend        = params_backend;
        state->split_buffer_type     = split_buft;
        state->params_follow_compute = params_follow_compute;
        if (usage_ops != nullptr) {
            auto op = usage_ops->find(tensor);
            if (op != usage_ops->end()) {
                state->usage_op = op->second;
            }
        }
        state->sources = find_tensor_sources(*state, catalog);
        added.push_back(std::move(state));
    }

    resolved_cache.clear();
    for (auto& state : added) {
        // The map holds raw pointers to states owned by the vector. Moving the unique_ptr leaves
        // the state at its address, so the pointer stays valid, also when the vector grows.
        states_by_tensor[state->tensor] = state.get();
        states.push_back(std::move(state));
    }
    return true;
}

// Returns the record of the same name, followed by numbered parts when that record alone doesn't
// have the tensor's shape. For a tensor "a" of shape [1024, 3072] with a stored "a" of [1024,
// 1024], it goes on to "a.1" and "a.2" and stops at the first missing number. An empty result
// means the name is not in the catalogue; validate_tensor decides whether that matters.
std::vector<TensorStorage> ModelManager::find_tensor_sources(const TensorState& state,
                                                             const TensorStorageMap& catalog) {
    std::vector<TensorStorage> sources;
    auto found = catalog.find(state.name);
    if (found == catalog.end()) {
        return sources;
    }
    sources.push_back(found->second);
    // LoRA tensors take just the one record whatever its shape. For others a matching shape ends
    // the search, so a stored name that happens to end in ".1" is not taken for a part.
    if (state.component == ModelComponent::Lora ||
        (state.tensor != nullptr && same_extents(found->second.ne, state.tensor->ne))) {
        return sources;
    }
    for (int part = 1;; part++) {
        auto next = catalog.find(state.name + "." + std::to_string(part));
        if (next == catalog.end()) {
            break;
        }
        sources.push_back(next->second);
    }
    return sources;
}

// ---- validation ------------------------------------------------------------------------

bool ModelManager::is_optional_missing_tensor(const std::string& name) const {
    return contains(name, "cond_stage_model.transformer.text_model.encoder.layers.23") ||
           contains(name, "alphas_cumprod");
}

// States whose source is listed in model_sources are never ignored: the common prefixes apply to
// the other states only.
bool ModelManager::should_ignore(const TensorState& state) const {
    if (model_sources.count(state.source_id) != 0) {
        return false;
    }
    for (const std::string& prefix : common_ignore_prefixes) {
        if (starts_with(state.name, prefix)) {
            return true;
        }
    }
    return false;
}

void ModelManager::set_common_ignore_tensors(std::set<std::string> prefixes) {
    common_ignore_prefixes = std::move(prefixes);
}

// Compares the stored shape with the tensor's. Several records are taken as pieces along the last
// stored dimension, and their extents must add up to the tensor's. Ignored and optional tensors
// pass before the records are looked at.
bool ModelManager::validate_tensor(const TensorState& state) const {
    const ggml_tensor* tensor = state.tensor;
    if (tensor == nullptr || should_ignore(state) || is_optional_missing_tensor(state.name)) {
        return true;
    }
    const char* component = model_component_name(state.component);
    const char* name      = state.name.c_str();
    if (state.sources.empty()) {
        LOG_ERROR("%s tensor '%s' not in model metadata", component, name);
        return false;
    }

    int64_t expected[4];
    const TensorStorage& first = state.sources[0];
    std::copy(first.ne, first.ne + 4, expected);
    if (state.sources.size() > 1) {
        const int dims = first.n_dims;
        if (dims < 1 || dims > 4) {
            return false;
        }
        // With two stored dimensions the parts join along axis 1: three parts of [1024, 1024]
        // raise sum to 1024, 2048 and 3072, which gives an expected shape of [1024, 3072].
        const int axis = dims - 1;
        int64_t sum    = 0;
        expected[axis] = 0;
        for (const TensorStorage& part : state.sources) {
            const int64_t extent = part.ne[axis];
            // The extent is compared with what is still left of the tensor, before it is added.
            // sum therefore never exceeds the tensor's extent and can't overflow, however large a
            // value the file states.
            if (part.n_dims != dims || extent < 0 || extent > tensor->ne[axis] - sum) {
                LOG_ERROR("invalid tensor part '%s' for '%s'", part.name.c_str(), name);
                return false;
            }
            for (int d = 0; d < 4; d++) {
                if (d != axis && part.ne[d] != first.ne[d]) {
                    LOG_ERROR("incompatible tensor part '%s' for '%s'", part.name.c_str(), name);
                    return false;
                }
            }
            sum += extent;
            expected[axis] = sum;
        }
    }
    if (!same_extents(expected, tensor->ne)) {
        LOG_ERROR("%s tensor '%s' has wrong shape in model metadata: got [%d, %d, %d, %d], expected [%d, %d, %d, %d]",
                  component, name, (int)expected[0], (int)expected[1], (int)expected[2], (int)expected[3],
                  (int)tensor->ne[0], (int)tensor->ne[1], (int)tensor->ne[2], (int)tensor->ne[3]);
        return false;
    }
    return true;
}

// Goes on after a failure, so one call logs the problems of all registered parameters. States that
// pass are marked as validated even when others fail.
bool ModelManager::validate_registered_tensors() {
    bool all = true;
    for (auto& state : states) {
        if (validate_tensor(*state)) {
            state->validated = true;
        } else {
            all = false;
        }
    }
    return all;
}

// Checks only the parameters behind the given tensors, and stops at the first one that fails.
// States that passed before it keep their mark.
bool ModelManager::validate_param_tensors(const std::vector<ggml_tensor*>& tensors) {
    std::vector<TensorState*> resolved;
    if (!resolve_required_tensor_states(tensors, resolved)) {
        return false;
    }
    for (TensorState* state : resolved) {
        if (!validate_tensor(*state)) {
            return false;
        }
        state->validated = true;
    }
    return true;
}

// ---- resolution ------------------------------------------------------------------------

bool ModelManager::resolve_required_tensor_states(const std::vector<ggml_tensor*>& tensors,
                                                  std::vector<TensorState*>& out, ggml_backend_t backend) const {
    out.clear();
    out.reserve(tensors.size());
    auto passes = [backend](const TensorState* state) {
        return backend == nullptr || state->compute_backend == nullptr || state->compute_backend == backend;
    };

    for (size_t i = 0; i < resolved_cache.size(); i++) {
        if (resolved_cache[i].tensors != tensors) {
            continue;
        }
        // The cache holds the unfiltered states, so one entry answers for any backend and the
        // filter runs again on each hit.
        for (TensorState* state : resolved_cache[i].states) {
            if (passes(state)) {
                out.push_back(state);
            }
        }
        // Moves the hit to the front so that the least recently used list is last: entries A, B, C
        // become C, A, B after a hit on C.
        std::rotate(resolved_cache.begin(), resolved_cache.begin() + (std::ptrdiff_t)i,
                    resolved_cache.begin() + (std::ptrdiff_t)i + 1);
        return true;
    }

    std::vector<TensorState*> found;
    std::unordered_set<const TensorState*> seen;
    bool direct = true;
    for (ggml_tensor* tensor : tensors) {
        if (tensor == nullptr) {
            continue;
        }
        TensorState* state = nullptr;
        for (const ggml_tensor* t = tensor; t != nullptr && state == nullptr; t = t->view_src) {
            auto entry = states_by_tensor.find(t);
            if (entry != states_by_tensor.end()) {
                state = entry->second;
            } else {
                direct = false;
            }
        }
        if (state == nullptr) {
            LOG_ERROR("model manager tensor '%s' is not registered", tensor->name);
            return false;
        }
        if (seen.insert(state).second) {
            found.push_back(state);
        }
    }
    for (TensorState* state : found) {
        if (passes(state)) {
            out.push_back(state);
        }
    }
    // Only lists whose tensors are themselves registered are remembered. A view has no entry in
    // states_by_tensor, so nothing would clear the cache when the view is gone and its address is
    // used for another tensor.
    if (direct) {
        resolved_cache.insert(resolved_cache.begin(), ResolvedTensorStates{tensors, found});
        if (resolved_cache.size() > kResolvedCacheEntries) {
            resolved_cache.pop_back();
        }
    }
    return true;
}

// Follows view_src as far as the first registered tensor. Unlike the list lookup it logs nothing,
// and null simply means that the tensor is no parameter.
ggml_tensor* ModelManager::resolve_param_tensor(const ggml_tensor* tensor) const {
    for (const ggml_tensor* t = tensor; t != nullptr; t = t->view_src) {
        auto entry = states_by_tensor.find(t);
        if (entry != states_by_tensor.end()) {
            return entry->second->tensor;
        }
    }
    return nullptr;
}

// ---- unregistration --------------------------------------------------------------------

bool ModelManager::unregister_tensor_states(const std::set<TensorState*>& set, uint64_t* total_bytes) {
    uint64_t freed = 0;
    std::set<TensorState*> registered;
    for (const auto& state : states) {
        // Walks the registered states rather than the set, so a pointer that is no longer
        // registered is never dereferenced.
        if (set.count(state.get()) == 0) {
            continue;
        }
        if (state->active_count > 0) {
            LOG_ERROR("model manager cannot unregister active %s tensor '%s'", model_component_name(state->component),
                      state->name.c_str());
            return false;
        }
        registered.insert(state.get());
        if (state->tensor != nullptr) {
            freed += ggml_nbytes(state->tensor);
        }
    }
    if (registered.empty()) {
        return true;
    }

    // Only the prefetches that copy one of these parameters, or a parameter
    // whose storage goes with theirs, are dropped; those of other owners (an
    // adapter merging its own weights, another runner's next segment) stay.
    std::set<TensorState*> affected = registered;
    for (const auto& block : params_blocks) {
        if (std::any_of(block->states.begin(), block->states.end(),
                        [&](TensorState* s) { return registered.count(s) != 0; })) {
            affected.insert(block->states.begin(), block->states.end());
        }
    }
    for (auto it = prefetch_blocks.begin(); it != prefetch_blocks.end();) {
        const std::vector<TensorState*>& held = it->second->states;
        if (std::any_of(held.begin(), held.end(), [&](TensorState* s) { return affected.count(s) != 0; })) {
            free_prefetch_block(*it->second);
            it = prefetch_blocks.erase(it);
        } else {
            ++it;
        }
    }
    // Has to come before the check of the storage blocks below, which refuses any state that still
    // has a staged copy.
    release_compute_staging_blocks(false, &registered);

    std::vector<ParamsStorageBlock*> blocks;
    for (const auto& block : params_blocks) {
        const bool holds = std::any_of(block->states.begin(), block->states.end(),
                                       [&](TensorState* s) { return registered.count(s) != 0; });
        if (!holds) {
            continue;
        }
        // A storage block goes as a whole, so every parameter in it must be idle, including
        // neighbours that stay registered. All blocks are checked before the first one is erased.
        for (TensorState* s : block->states) {
            if (s != nullptr && (s->active_count > 0 || s->compute_staged)) {
                LOG_ERROR("model manager cannot unregister %s while tensor '%s' is active",
                          model_component_name(s->component), s->name.c_str());
                return false;
            }
        }
        // Collected first and erased in a second loop, because erasing changes params_blocks while
        // this loop is walking it.
        blocks.push_back(block.get());
    }
    for (ParamsStorageBlock* block : blocks) {
        erase_params_storage_block(block);
    }

    // The cached lists hold raw state pointers and would dangle after the states are destroyed
    // below.
    resolved_cache.clear();
    for (TensorState* state : registered) {
        states_by_tensor.erase(state->tensor);
    }
    states.erase(std::remove_if(states.begin(), states.end(),
                                [&](const std::unique_ptr<TensorState>& s) { return registered.count(s.get()) != 0; }),
                 states.end());
    if (total_bytes != nullptr) {
        *total_bytes = *total_bytes > freed ? *total_bytes - freed : 0;
    }
    return true;
}

bool ModelManager::unregister_param_tensors(ModelComponent component, uint64_t* total_bytes) {
    std::set<TensorState*> set;
    for (const auto& state : states) {
        if (state->component == component) {
            set.insert(state.get());
        }
    }
    return unregister_tensor_states(set, total_bytes);
}

// Looks up the exact pointers only: views are not followed and unknown tensors are passed over
// without an error. Callers that need every tensor to be known use resolve_required_tensor_states
// instead.
std::set<ModelManager::TensorState*> ModelManager::registered_states(const std::vector<ggml_tensor*>& tensors) const {
    std::set<TensorState*> found_states;
    for (ggml_tensor* tensor : tensors) {
        auto found = states_by_tensor.find(tensor);
        if (found != states_by_tensor.end()) {
            found_states.insert(found->second);
        }
    }
    return found_states;
}

bool ModelManager::unregister_param_tensors(const std::vector<ggml_tensor*>& tensors) {
    return unregister_tensor_states(registered_states(tensors));
}

// ---- queries ---------------------------------------------------------------------------

std::set<std::string> ModelManager::tensor_names() const {
    std::set<std::string> names;
    for (const auto& state : states) {
        if (state->component != ModelComponent::Lora && model_sources.count(state->source_id) == 0) {
            names.insert(state->name);
        }
    }
    return names;
}

uint64_t ModelManager::registered_params_size(const std::set<ModelComponent>& components) const {
    std::unordered_set<const ggml_tensor*> seen;
    uint64_t total = 0;
    for (const auto& state : states) {
        if (state->tensor != nullptr && components.count(state->component) != 0 && seen.insert(state->tensor).second) {
            total += ggml_nbytes(state->tensor);
        }
    }
    return total;
}

// A null buffer type turns splitting off for the backend. The device list stays behind, and
// buffer_on_device therefore also checks that the type is still in use. Parameters that are
// already registered keep the type they were given.
void ModelManager::set_split_buffer_type(ggml_backend_t backend, ggml_backend_buffer_type_t buft,
                                         const std::vector<std::pair<ggml_backend_t, uint64_t>>& devices) {
    if (backend == nullptr) {
        return;
    }
    if (buft == nullptr) {
        split_buffer_types.erase(backend);
        return;
    }
    split_buffer_types[backend] = buft;
    split_buffer_devices[buft]  = devices;
}

// Only sizeable contiguous matrices are split by rows: [4096, 320] qualifies, while [4096, 77] and
// any view or vector do not.
bool ModelManager::tensor_shape_supports_split_buffer(const ggml_tensor* tensor) {
    return tensor != nullptr && tensor->view_src == nullptr && ggml_is_contiguous(tensor) &&
           ggml_n_dims(tensor) == 2 && tensor->ne[0] >= 256 && tensor->ne[1] >= 256;
}

ggml_backend_buffer_type_t ModelManager::split_buffer_type_for(const TensorState& state) const {
    return tensor_shape_supports_split_buffer(state.tensor) ? state.split_buffer_type : nullptr;
}

// Drops all copies regardless of use. The counts are zeroed first, so nothing counts as active any
// more, and prefetches go before the storage they read from. The parameters stay registered and
// can be prepared again.
void ModelManager::release_all() {
    runtime_residency.clear();
    runtime_owners.clear();
    for (auto& state : states) {
        state->active_count  = 0;
        state->lora_revision = -1;
    }
    clear_all_prefetched_params();
    release_compute_staging_blocks(true);
    release_params_storage_blocks(true);
}

// ---- runtime owners --------------------------------------------------------------------

void ModelManager::register_runtime_owner(uint64_t owner) {
    runtime_owners.insert(owner);
}

// An owner can have one entry per backend, all under its own id. erase returns the next iterator,
// so the loop must not advance again after it.
void ModelManager::remove_runtime_owner(uint64_t owner) {
    runtime_owners.erase(owner);
    for (auto it = runtime_residency.begin(); it != runtime_residency.end();) {
        it = it->first.first == owner ? runtime_residency.erase(it) : std::next(it);
    }
}

// The figure replaces the previous one for this owner and backend; it is not added to it. Zero
// bytes removes the entry. Owner 0 stands for no owner and is ignored.
void ModelManager::update_runtime_residency(uint64_t owner, ggml_backend_t backend, uint64_t bytes) {
    if (owner == 0) {
        return;
    }
    const auto key = std::make_pair(owner, backend);
    if (backend != nullptr && bytes != 0) {
        runtime_residency[key] = RuntimeResidency{backend, bytes};
    } else {
        runtime_residency.erase(key);
    }
}

// Compares devices, not backends, so two backends opened on one device count against each other.
// The asking owner is left out because its own bytes come with its request.
uint64_t ModelManager::other_runtime_resident_bytes(uint64_t owner, ggml_backend_t backend) const {
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    if (device == nullptr) {
        return 0;
    }
    uint64_t total = 0;
    for (const auto& [key, entry] : runtime_residency) {
        if (key.first != owner && entry.backend != nullptr && ggml_backend_get_device(entry.backend) == device) {
            total = add_saturating(total, entry.bytes);
        }
    }
    return total;
}

// ---- preparing graphs' parameters ------------------------------------------------------

bool ModelManager::prepare_params(const std::vector<ggml_tensor*>& tensors) {
    if (tensors.empty()) {
        return true;
    }
    std::vector<TensorState*> list;
    if (!resolve_required_tensor_states(tensors, list) || !load_tensors_to_params_backend(list)) {
        return false;
    }
    if (!stage_tensors_to_compute_backend(list)) {
        // Leave as much device memory as possible for the next attempt.
        release_compute_staging_blocks(false);
        release_params_storage_blocks(false);
        return false;
    }
    // The counts go up before the merge, so the parameters are already protected from eviction
    // while the merger works on them. The epoch tells evictable blocks apart by age.
    usage_epoch++;
    for (TensorState* state : list) {
        state->active_count++;
        state->last_use_epoch = usage_epoch;
    }
    if (!apply_loras_to_params(list)) {
        // Whatever was merged half-way is read again from the model files.
        finish_compute_backend_usage(list);
        invalidate_sources(std::set<TensorState*>(list.begin(), list.end()));
        return false;
    }
    return true;
}

// Ends one use and frees nothing: the copies stay for the next graph until something evicts them.
void ModelManager::release_compute_backend_params(const std::vector<ggml_tensor*>& tensors) {
    if (tensors.empty()) {
        return;
    }
    std::vector<TensorState*> list;
    if (resolve_required_tensor_states(tensors, list)) {
        finish_compute_backend_usage(list);
    }
}

// Lowers each state once even if the list repeats it, as prepare_params raised it once, and never
// goes below zero.
void ModelManager::finish_compute_backend_usage(const std::vector<TensorState*>& list) {
    std::unordered_set<TensorState*> seen;
    for (TensorState* state : list) {
        if (state != nullptr && seen.insert(state).second && state->active_count > 0) {
            state->active_count--;
        }
    }
}

// Changes only where parameters will be placed; no data is copied here. That is why a parameter
// that is in use or has a staged copy is refused.
bool ModelManager::assign_compute_backend(const std::vector<ggml_tensor*>& tensors, ggml_backend_t backend) {
    if (tensors.empty()) {
        return true;
    }
    if (backend == nullptr) {
        LOG_ERROR("model manager cannot assign tensors to a null compute backend");
        return false;
    }
    std::vector<TensorState*> list;
    if (!resolve_required_tensor_states(tensors, list)) {
        return false;
    }
    for (TensorState* state : list) {
        if (state->tensor == nullptr) {
            continue;
        }
        // Disk parameters can be read again to any place, so their storage backend moves along
        // with the compute one, as it does for those that follow compute. Other parameters keep
        // their storage and are copied from there.
        const bool params_move = state->params_follow_compute || state->mode == ResidencyMode::Disk;
        if (state->compute_backend == backend && (!params_move || state->params_backend == backend)) {
            continue;
        }
        if (state->active_count > 0 || state->compute_staged) {
            LOG_ERROR("model manager cannot move active tensor '%s' to another compute backend", state->name.c_str());
            return false;
        }
        // Data already loaded would remain on the old backend while the state names the new one,
        // so the storage has to be released before such a move.
        if (params_move && state->params_backend != backend && state->params_loaded) {
            LOG_ERROR("model manager cannot move loaded tensor '%s' to another params backend", state->name.c_str());
            return false;
        }
        clear_all_prefetched_params(); // its copies were made for the old placement
        state->compute_backend = backend;
        if (params_move) {
            state->params_backend = backend;
        }
    }
    return true;
}

// Frees idle copies of the given tensors: staged copies first, then storage that can be read from
// disk again. Unregistered tensors are skipped, and parameters in Resident mode keep their
// storage.
void ModelManager::evict_compute_backend_params(const std::vector<ggml_tensor*>& tensors) {
    std::set<TensorState*> collected = registered_states(tensors);
    if (collected.empty()) {
        return;
    }
    // Whole blocks go: an idle block with one collected parameter takes the others along.
    for (const auto& block : compute_staging_blocks) {
        bool active = false, any = false;
        for (const auto& entry : block->entries) {
            active = active || entry.first->active_count > 0;
            any    = any || collected.count(entry.first) != 0;
        }
        // If A and B share an idle staging block and only A was given, B joins the set, and its
        // storage becomes a candidate below as well. One active parameter keeps the others from
        // being added.
        if (!active && any) {
            for (const auto& entry : block->entries) {
                collected.insert(entry.first);
            }
        }
    }
    release_compute_staging_blocks(false, &collected);
    for (const auto& block : params_blocks) {
        bool idle = true, any = false;
        for (const TensorState* s : block->states) {
            if (s == nullptr) {
                continue;
            }
            // Relies on the staging release above: a state that still has a staged copy would keep
            // its storage block from counting as idle.
            idle = idle && s->active_count == 0 && !s->compute_staged && s->mode == ResidencyMode::Disk;
            any  = any || collected.count(const_cast<TensorState*>(s)) != 0;
        }
        if (idle && any) {
            collected.insert(block->states.begin(), block->states.end());
        }
    }
    release_params_storage_blocks(false, &collected);
}

// ---- device capacity -------------------------------------------------------------------

namespace {

// 512 MiB that a request must leave free on the device, on top of what it needs itself.
constexpr uint64_t kDeviceMargin = uint64_t(512) << 20;

uint64_t owner_key(const DeviceMemoryRequest& request) {
    return (uint64_t)(uintptr_t)request.owner;
}

// Where compute and storage share a backend, the stored data is used directly and no staged copy
// exists, so params_loaded answers the question. Otherwise only the staged copy counts.
bool is_resident(const ModelManager::TensorState& state) {
    return state.compute_backend == state.params_backend ? state.params_loaded : state.compute_staged;
}

} // namespace

// Adds up what the buffers for these parameters would take, padded as the buffer type requires.
// With only_missing set, those already in place cost nothing. Ignored and optional tensors are
// left out, as is any state without a known buffer type.
uint64_t ModelManager::compute_backend_alloc_size(const std::vector<TensorState*>& list, bool only_missing) const {
    std::unordered_set<const TensorState*> seen;
    uint64_t total = 0;
    for (const TensorState* state : list) {
        if (state == nullptr || state->tensor == nullptr || !seen.insert(state).second) {
            continue;
        }
        if (state->usage_op == GGML_OP_CUSTOM && !vx_backend_is_cpu(state->compute_backend)) {
            continue; // read where it is stored
        }
        if ((only_missing && is_resident(*state)) || should_ignore(*state) ||
            is_optional_missing_tensor(state->name)) {
            continue;
        }
        ggml_backend_buffer_type_t buft = nullptr;
        if (state->compute_backend == state->params_backend) {
            buft = state->params_backend != nullptr ? params_buffer_type_for(*state) : nullptr;
        } else {
            buft = split_buffer_type_for(*state);
            if (buft == nullptr && state->compute_backend != nullptr) {
                buft = ggml_backend_get_default_buffer_type(state->compute_backend);
            }
        }
        if (buft == nullptr) {
            continue;
        }
        const uint64_t alignment = ggml_backend_buft_get_alignment(buft);
        uint64_t size            = ggml_backend_buft_get_alloc_size(buft, state->tensor);
        // Rounds up to the alignment: 1000 bytes at an alignment of 256 leave a remainder of 232,
        // so 24 are added to make 1024.
        if (alignment > 1 && size % alignment != 0) {
            size = add_saturating(size, alignment - size % alignment);
        }
        total = add_saturating(total, size);
    }
    return total;
}

// The device memory that weights hold now: mapped files, stored parameters, staged copies and
// prefetched chunks. Compute buffers of the runtimes are not part of it; they are tracked in
// runtime_residency.
uint64_t ModelManager::compute_backend_resident_bytes(ggml_backend_t backend) const {
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    if (device == nullptr) {
        return 0;
    }
    std::vector<ggml_backend_buffer_t> buffers = loader.get_device_mmap_buffers();
    for (const auto& block : params_blocks) {
        buffers.push_back(block->buffer);
        for (const MmapTensorStore& mapping : block->mappings) {
            buffers.push_back(mapping.buffer.get());
        }
    }
    for (const auto& block : compute_staging_blocks) {
        buffers.push_back(block->buffer);
    }
    for (const auto& [owner, prefetch] : prefetch_blocks) {
        for (const auto& chunk : prefetch->chunks) {
            buffers.push_back(chunk->buffer);
        }
    }

    std::unordered_set<ggml_backend_buffer_t> counted;
    uint64_t total = 0;
    for (ggml_backend_buffer_t buffer : buffers) {
        // The same mapping can be listed both by the loader and by a block, so each buffer is
        // counted once. Host memory doesn't use up the device.
        if (buffer == nullptr || ggml_backend_buffer_is_host(buffer) || !counted.insert(buffer).second) {
            continue;
        }
        if (buffer_on_device(buffer, device)) {
            total = add_saturating(total, ggml_backend_buffer_get_size(buffer));
        }
    }
    return total;
}

bool ModelManager::buffer_on_device(ggml_backend_buffer_t buffer, ggml_backend_dev_t device) const {
    if (buffer == nullptr || device == nullptr) {
        return false;
    }
    ggml_backend_buffer_type_t buft = ggml_backend_buffer_get_type(buffer);
    auto split                      = split_buffer_devices.find(buft);
    const bool is_split             = split != split_buffer_devices.end() &&
                          std::any_of(split_buffer_types.begin(), split_buffer_types.end(),
                                      [buft](const auto& item) { return item.second == buft; });
    if (is_split) {
        // A row-split buffer lives on every device that holds some of its rows.
        return std::any_of(split->second.begin(), split->second.end(), [device](const auto& item) {
            return item.first != nullptr && ggml_backend_get_device(item.first) == device;
        });
    }
    return ggml_backend_buft_get_device(buft) == device;
}

// Returns how much a request may still take on the backend's device: the smaller of what the
// driver reports as free and what remains of the total after the tracked use. With 8192 MB in
// total, 3000 tracked and 6000 reported free, the result is 5192. The driver's figure may include
// other programs, the tracked one may not, so neither is enough alone.
uint64_t ModelManager::available_device_bytes(ggml_backend_t backend, const DeviceMemoryRequest& request,
                                              bool verbose, ComputeBackendCapacity& report) const {
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    if (device == nullptr) {
        return kLargest;
    }
    size_t free = 0, total = 0;
    ggml_backend_dev_memory(device, &free, &total);
    const uint64_t weights = compute_backend_resident_bytes(backend);
    const uint64_t others  = other_runtime_resident_bytes(owner_key(request), backend);
    const uint64_t used    = add_saturating(weights, add_saturating(others, request.resident_bytes));
    if (verbose) {
        LOG_WARN("model manager memory on %s: reported free %.2f MB / total %.2f MB, tracked weights %.2f MB / other "
                 "runtime %.2f MB / current runtime %.2f MB",
                 ggml_backend_name(backend), mib(free), mib(total), mib(weights), mib(others),
                 mib(request.resident_bytes));
    }
    // A device that reports neither figure gives nothing to compare with, so it sets no limit.
    if (free == 0 && total == 0) {
        return kLargest;
    }
    // More free than total memory can't be true. On an integrated GPU the total replaces the free
    // figure, so the tracked use decides, and the report is marked as estimated; on other Vulkan
    // devices the answer is 0.
    if (total != 0 && total < free && vx_backend_is(backend, "Vulkan")) {
        if (ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_IGPU) {
            return 0;
        }
        LOG_VERBOSE("ignoring impossible free memory report on %s (%.2f MB free / %.2f MB total), using tracked "
                    "residency",
                    ggml_backend_name(backend), mib(free), mib(total));
        report.estimated = true;
        free             = total;
    }
    if (total == 0) {
        return free;
    }
    return std::min<uint64_t>(free, total > used ? total - used : 0);
}

// Compares a request plus its missing parameters with the device memory and with the budgets. The
// CPU has no limit here and gets a valid report without figures.
ComputeBackendCapacity ModelManager::check_capacity(const DeviceMemoryRequest& request,
                                                    const std::vector<TensorState*>& list, bool verbose) const {
    ComputeBackendCapacity report;
    report.valid = true;
    if (request.backend == nullptr || vx_backend_is_cpu(request.backend)) {
        return report;
    }
    const uint64_t missing        = compute_backend_alloc_size(list, true);
    report.required_device_bytes  = add_saturating(add_saturating(request.required_bytes, missing), kDeviceMargin);
    // The runtime's resident bytes are on the required side for the budget, but in the used part
    // for the device. Say 2000 MB of weights, 1000 of other runtimes, 500 resident, 1500 required
    // and 800 missing. A 6000 budget then leaves 3000 for a need of 2800, while a device of 8000
    // leaves 4500 for 2812 with the margin.
    report.required_budget_bytes  =
        add_saturating(add_saturating(request.resident_bytes, request.required_bytes), missing);
    report.available_device_bytes = available_device_bytes(request.backend, request, verbose, report);

    const uint64_t owner = owner_key(request);
    // May run for several backends. The tightest one wins: the smallest remainder is kept, and
    // over_budget stays true once any budget is below what is already in use.
    auto apply_budget    = [&](ggml_backend_t backend, uint64_t budget) {
        const uint64_t used =
            add_saturating(compute_backend_resident_bytes(backend), other_runtime_resident_bytes(owner, backend));
        report.over_budget            = report.over_budget || budget < used;
        report.available_budget_bytes = std::min(report.available_budget_bytes, budget > used ? budget - used : 0);
    };
    if (request.budget_bytes != 0) {
        apply_budget(request.backend, request.budget_bytes);
    }

    // Devices that hold rows of split parameters; the smallest non-zero budget of each.
    std::map<ggml_backend_t, uint64_t> split_devices;
    for (const TensorState* state : list) {
        if (state == nullptr || !tensor_shape_supports_split_buffer(state->tensor)) {
            continue;
        }
        auto devices = split_buffer_devices.find(state->split_buffer_type);
        if (state->split_buffer_type == nullptr || devices == split_buffer_devices.end()) {
            continue;
        }
        for (const auto& [backend, budget] : devices->second) {
            auto [entry, added] = split_devices.emplace(backend, budget);
            // A budget of 0 means none was set, so it never replaces a real one: 0, 4000 and 3000
            // for the same backend end up as 3000.
            if (!added && budget != 0 && (entry->second == 0 || budget < entry->second)) {
                entry->second = budget;
            }
        }
    }
    for (const auto& [backend, budget] : split_devices) {
        // A split parameter needs room on every device that holds its rows, so the fullest device
        // limits the whole request.
        report.available_device_bytes =
            std::min(report.available_device_bytes, available_device_bytes(backend, request, verbose, report));
        if (budget != 0) {
            apply_budget(backend, budget);
        }
    }
    return report;
}

// A default report comes back when there is no backend or a tensor is unknown; only check_capacity
// marks a report as valid. Parameters bound to other compute back-ends are not counted.
ComputeBackendCapacity ModelManager::inspect_compute_backend_capacity(const DeviceMemoryRequest& request,
                                                                      const std::vector<ggml_tensor*>& tensors,
                                                                      bool verbose) const {
    std::vector<TensorState*> list;
    if (request.backend == nullptr || !resolve_required_tensor_states(tensors, list, request.backend)) {
        return ComputeBackendCapacity{};
    }
    return check_capacity(request, list, verbose);
}

// An estimated report counts as not fitting, because the driver's free figure behind it was
// unusable.
bool ModelManager::fits_compute_backend_capacity(const DeviceMemoryRequest& request,
                                                 const std::vector<ggml_tensor*>& tensors) const {
    std::vector<TensorState*> list;
    if (!resolve_required_tensor_states(tensors, list, request.backend)) {
        return false;
    }
    const ComputeBackendCapacity report = check_capacity(request, list, false);
    return report.fits() && !report.estimated;
}

// The engine decides what has to go and gets the manager itself to work on; this class supplies
// the reports and evictable blocks.
bool ModelManager::ensure_compute_backend_capacity(const DeviceMemoryRequest& request,
                                                   const std::vector<ggml_tensor*>& tensors,
                                                   const std::vector<std::vector<ggml_tensor*>>& segments,
                                                   const std::vector<ggml_tensor*>& protected_tensors) {
    return execution_engine()->ensure_capacity(*this, request, tensors, segments, protected_tensors);
}

// Returns whether the missing parameters can be copied asynchronously, and their size in bytes.
// The first is true only if something is missing, all of it goes to one device other than the CPU
// and other than its storage backend, none of it is split, and the device supports async work. The
// size is given even when the first is false.
std::pair<bool, uint64_t> ModelManager::inspect_compute_backend_params(const std::vector<ggml_tensor*>& tensors) const {
    std::vector<TensorState*> list;
    if (!resolve_required_tensor_states(tensors, list)) {
        return {false, 0};
    }
    bool counted = false, possible = true;
    ggml_backend_t target = nullptr;
    for (const TensorState* state : list) {
        if (state->tensor == nullptr || should_ignore(*state) || is_optional_missing_tensor(state->name) ||
            is_resident(*state)) {
            continue;
        }
        counted = true;
        if (tensor_shape_supports_split_buffer(state->tensor) && state->split_buffer_type != nullptr) {
            possible = false;
        }
        if (state->compute_backend == nullptr || state->compute_backend == state->params_backend ||
            vx_backend_is_cpu(state->compute_backend)) {
            possible = false;
        } else if (target == nullptr) {
            target = state->compute_backend;
        } else if (target != state->compute_backend) {
            possible = false;
        }
    }
    const uint64_t missing = compute_backend_alloc_size(list, true);
    bool async             = false;
    if (counted && possible && target != nullptr) {
        ggml_backend_dev_t device = ggml_backend_get_device(target);
        if (device != nullptr) {
            ggml_backend_dev_props props;
            ggml_backend_dev_get_props(device, &props);
            async = props.caps.async;
        }
    }
    return {counted && possible && async, missing};
}

// ---- eviction ----------------------------------------------------------------------------

std::vector<WeightResidencyBlock> ModelManager::evictable_compute_backend_blocks(
    ggml_backend_t backend, const std::vector<ggml_tensor*>& protected_tensors) const {
    std::vector<WeightResidencyBlock> blocks;
    std::vector<TensorState*> resolved;
    if (backend == nullptr || !resolve_required_tensor_states(protected_tensors, resolved)) {
        return blocks;
    }
    std::unordered_set<const TensorState*> protected_states(resolved.begin(), resolved.end());
    // A pending prefetch reads its parameters' stored data.
    for (const auto& [owner, prefetch] : prefetch_blocks) {
        protected_states.insert(prefetch->states.begin(), prefetch->states.end());
    }
    const bool on_cpu         = vx_backend_is_cpu(backend);
    ggml_backend_dev_t device = ggml_backend_get_device(backend);

    auto belongs = [&](ggml_backend_buffer_t buffer) {
        if (buffer == nullptr) {
            return false;
        }
        if (on_cpu) {
            return ggml_backend_buffer_is_host(buffer);
        }
        return !ggml_backend_buffer_is_host(buffer) && buffer_on_device(buffer, device);
    };
    // A copy kept for good goes only where it can be read from its files
    // again exactly as it was: nothing merged into it, not split, not a view.
    auto reloadable = [&](const TensorState& state) {
        return !on_cpu && state.params_backend != nullptr && !vx_backend_is_cpu(state.params_backend) &&
               state.params_backend == state.compute_backend && !state.sources.empty() &&
               state.lora_revision == -1 && state.split_buffer_type == nullptr && state.tensor != nullptr &&
               state.tensor->view_src == nullptr;
    };
    // Offers a block only if every member agrees: returning from inside the loop drops the whole
    // block, since one buffer can't be freed in part.
    auto add = [&](ggml_backend_buffer_t buffer, const std::vector<TensorState*>& members, bool storage) {
        if (members.empty() || !belongs(buffer)) {
            return;
        }
        WeightResidencyBlock block;
        block.buffer  = buffer;
        block.backend = backend;
        block.bytes   = ggml_backend_buffer_get_size(buffer);
        for (const TensorState* state : members) {
            if (state == nullptr) {
                continue;
            }
            if (state->active_count > 0 || protected_states.count(state) != 0) {
                return;
            }
            if (storage) {
                // The stored data is the source of the staged copy, so the staged block has to go
                // first.
                if (state->compute_staged) {
                    return;
                }
                if (state->mode == ResidencyMode::Resident) {
                    if (!reloadable(*state)) {
                        return;
                    }
                    // One Resident member is enough to mark the block. Evicting it then changes
                    // how its parameters are kept, not just where they are at the moment.
                    block.deferred = true;
                }
            }
            block.tensors.push_back(state->tensor);
            // A block is as recent as its most recently used parameter: epochs 3, 7 and 5 give 7.
            block.last_use = std::max(block.last_use, state->last_use_epoch);
        }
        blocks.push_back(std::move(block));
    };

    std::vector<TensorState*> members;
    for (const auto& staging : compute_staging_blocks) {
        members.clear();
        for (const auto& entry : staging->entries) {
            members.push_back(entry.first);
        }
        add(staging->buffer, members, false);
    }
    for (const auto& storage : params_blocks) {
        if (storage->mappings.empty()) { // mapped model files stay
            add(storage->buffer, storage->states, true);
        }
    }
    return blocks;
}

// Frees one block from an earlier list, after checking that it would still be listed unchanged.
// The new listing gets no protected tensors, so callers must choose from a list that was made with
// their own. False means that nothing was freed.
bool ModelManager::evict_compute_backend_block(const WeightResidencyBlock& block) {
    const std::vector<WeightResidencyBlock> current = evictable_compute_backend_blocks(block.backend, {});
    const bool listed = std::any_of(current.begin(), current.end(), [&block](const WeightResidencyBlock& b) {
        return b.buffer == block.buffer && b.tensors == block.tensors && b.deferred == block.deferred;
    });
    if (!listed) {
        return false; // stale: used, protected or changed since it was listed
    }
    for (auto it = compute_staging_blocks.begin(); it != compute_staging_blocks.end(); ++it) {
        if ((*it)->buffer == block.buffer) {
            free_compute_staging_block(**it);
            compute_staging_blocks.erase(it);
            return true;
        }
    }
    for (const auto& storage : params_blocks) {
        if (storage->buffer != block.buffer) {
            continue;
        }
        if (block.deferred) {
            // From now on these are read from their files when needed.
            for (TensorState* state : storage->states) {
                if (state != nullptr) {
                    state->mode = ResidencyMode::Disk;
                }
            }
        }
        erase_params_storage_block(storage.get());
        // The erase changes params_blocks, so the loop must not go on to another element.
        return true;
    }
    return false;
}

// ---- LoRA merged into the parameters --------------------------------------------

bool ModelManager::prepare_lora_sources(std::vector<LoraSpec>& specs) {
    ModelLoader copy = loader;
    std::vector<LoraSpec> kept;
    std::set<uint64_t> ids;
    for (const LoraSpec& spec : specs) {
        const std::string prefix = spec.is_high_noise ? "lora.model.high_noise_" : "lora.";
        uint64_t id              = 0;
        if (!copy.add_file(spec.path, prefix, &id, false, ModelLoader::FileScope::Lora)) {
            if (spec.required) {
                return false;
            }
            LOG_WARN("cannot register LoRA source '%s'", spec.path.c_str());
            continue;
        }
        LoraSpec added        = spec;
        added.source_id       = id;
        added.source_revision = copy.file_revision(id);
        kept.push_back(std::move(added));
        ids.insert(id);
    }
    // Removes files that the new configuration no longer uses: with old ids 4 and 5 and new ids 5
    // and 6, only 4 is deleted.
    for (uint64_t id : lora_file_ids) {
        if (ids.count(id) == 0) {
            copy.del_file(id);
        }
    }
    if (!set_loader(std::move(copy))) {
        return false;
    }
    lora_file_ids = std::move(ids);
    specs         = std::move(kept);
    return true;
}

// Sets the adapters to merge into the parameters. Setting the same configuration again is free and
// allowed during execution; a real change needs all parameters idle and no runtime owner
// registered. Merging itself happens later, in prepare_params.
bool ModelManager::set_loras(std::vector<LoraSpec> specs, VXVersion version) {
    const bool unregistered =
        std::any_of(specs.begin(), specs.end(), [](const LoraSpec& spec) { return spec.source_id == 0; });
    if (unregistered && !prepare_lora_sources(specs)) {
        return false;
    }
    // Revisions are read afresh for all specs, so a changed file counts as a new configuration
    // even when path and strength are the same. A revision of 0 means that the source is unknown.
    for (LoraSpec& spec : specs) {
        spec.source_revision = loader.file_revision(spec.source_id);
        if (spec.source_revision == 0) {
            return false;
        }
    }
    auto same = [](const LoraSpec& a, const LoraSpec& b) {
        return a.path == b.path && a.multiplier == b.multiplier && a.is_high_noise == b.is_high_noise &&
               a.tensor_prefix == b.tensor_prefix && a.required == b.required && a.source_id == b.source_id &&
               a.source_revision == b.source_revision;
    };
    // Compared in order, so the same adapters in a different order count as a change.
    if (version == lora_version && specs.size() == loras.size() &&
        std::equal(specs.begin(), specs.end(), loras.begin(), same)) {
        return true;
    }
    const bool in_use = std::any_of(states.begin(), states.end(),
                                    [](const std::unique_ptr<TensorState>& s) { return s->active_count != 0; });
    if (!runtime_owners.empty() || in_use) {
        LOG_ERROR("cannot change LoRA configuration during execution");
        return false;
    }
    loras        = std::move(specs);
    lora_version = version;
    // The new number makes every state's lora_revision differ from the current one, so each
    // parameter gets the new adapters the next time it is prepared.
    lora_config_revision++;
    reset_lora_applied_params();
    return true;
}

// A merge changes the weights themselves and can't be taken back, so parameters with merged
// adapters must be read from their files again. A lora_revision of -1 marks the untouched ones,
// which keep their copies.
void ModelManager::reset_lora_applied_params() {
    std::set<TensorState*> merged;
    for (const auto& state : states) {
        if (state->component != ModelComponent::Lora && state->lora_revision != -1) {
            merged.insert(state.get());
        }
    }
    invalidate_sources(merged);
}

// Merges the configured adapters into those listed parameters that don't have them yet. Expects
// the data to be in place and the use counts raised, as prepare_params does. On failure some
// weights may hold part of the adapters, and the caller has to discard them.
bool ModelManager::apply_loras_to_params(const std::vector<TensorState*>& list) {
    if (loras.empty() || applying_loras) {
        return true;
    }
    // Clears the flag on every way out. The merger works through this manager, so preparing
    // parameters from within a merge comes back here and must return at once instead of starting
    // another merge.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{applying_loras};
    applying_loras = true;

    struct MergeGroup {
        std::map<std::string, ggml_tensor*> targets;
        std::vector<TensorState*> states;
    };
    // Each merger call handles parameters with the same compute backend, storage backend and
    // residency mode, so the list is sorted into groups by these three.
    std::map<std::tuple<ggml_backend_t, ggml_backend_t, ResidencyMode>, MergeGroup> groups;
    const int64_t revision = (int64_t)lora_config_revision;
    for (TensorState* state : list) {
        if (state == nullptr || state->tensor == nullptr || state->component == ModelComponent::Lora ||
            state->component == ModelComponent::LatentUpscaler || model_sources.count(state->source_id) != 0 ||
            should_ignore(*state) || is_optional_missing_tensor(state->name) || state->lora_revision == revision) {
            continue;
        }
        if (state->compute_backend == nullptr) {
            LOG_ERROR("model manager compute backend is null for lora target tensor '%s'", state->name.c_str());
            return false;
        }
        ggml_backend_buffer_type_t split = split_buffer_type_for(*state);
        if (split != nullptr && state->tensor->buffer != nullptr &&
            ggml_backend_buffer_get_type(state->tensor->buffer) == split) {
            if (!row_split_lora_warned) {
                LOG_WARN("model manager skipping direct lora application to row-split tensors (use "
                         "--lora-apply-mode at_runtime with row split)");
                row_split_lora_warned = true;
            }
            // Marked as done although nothing was merged, so the tensor isn't looked at again for
            // this configuration.
            state->lora_revision = revision;
            continue;
        }
        if (state->tensor->data == nullptr) {
            LOG_ERROR("model manager lora target tensor '%s' is not prepared", state->name.c_str());
            return false;
        }
        MergeGroup& group                 = groups[{state->compute_backend, state->params_backend, state->mode}];
        group.targets[state->name]        = state->tensor;
        group.states.push_back(state);
    }
    // Checked before the merger is needed, so a list with nothing left to merge succeeds without
    // one.
    if (groups.empty()) {
        return true;
    }
    if (!lora_merger) {
        LOG_ERROR("model manager has no LoRA merger for %zu adapters", loras.size());
        return false;
    }
    const std::set<std::string> known = tensor_names();
    for (auto& [key, group] : groups) {
        LoraMergeGroup merge_group;
        merge_group.compute_backend = std::get<0>(key);
        merge_group.params_backend  = std::get<1>(key);
        merge_group.mode            = std::get<2>(key);
        merge_group.targets         = &group.targets;
        merge_group.known           = &known;
        for (const LoraSpec& spec : loras) {
            if (!lora_merger(*this, spec, merge_group)) {
                return false;
            }
        }
        // Set only after every adapter has been merged into the group. A failure before this
        // leaves the old revision in place, so the parameters never pass for finished.
        for (TensorState* state : group.states) {
            state->lora_revision = revision;
        }
    }
    return true;
}
