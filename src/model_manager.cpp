// The model manager's registration side: registering and unregistering
// parameters, finding their stored records, checking shapes, mapping graph
// tensors back to parameters, and the bookkeeping of the residency interface.

#include "model_manager.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "core/log.h"
#include "core/util.h"

namespace {

// Upper bound of resolved_cache. The front entry is the one used last, and the back entry is
// dropped when a fifth arrives.
constexpr size_t kResolvedCacheEntries = 4;

// Compares all four extents and not the rank. ggml sets unused extents to 1, so a [8, 4] tensor
// equals a stored [8, 4, 1, 1].
bool same_extents(const int64_t* a, const int64_t* b) {
    for (int d = 0; d < 4; d++) {
        if (a[d] != b[d]) {
            return false;
        }
    }
    return true;
}

} // namespace

const char* model_component_name(ModelComponent component) {
    // The strings are picked by the numeric value of the enumerator, so this list has to stay in
    // the order of ModelComponent. A new component needs its string at the same position.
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
    // The unsigned cast turns a negative value into a very large index, so one comparison covers
    // both ends of the range.
    const auto index = (uint32_t)component;
    return index < sizeof(names) / sizeof(names[0]) ? names[index] : "unknown";
}

uint64_t estimate_tensors_size(const std::map<std::string, ggml_tensor*>& tensors) {
    std::unordered_set<const ggml_tensor*> seen;
    uint64_t total = 0;
    for (const auto& item : tensors) {
        // A tensor listed under two names adds its bytes once; null entries add nothing.
        if (item.second != nullptr && seen.insert(item.second).second) {
            total += ggml_nbytes(item.second);
        }
    }
    return total;
}

// Storage is released while the states are still alive, because release_all walks them to reset
// their counters.
ModelManager::~ModelManager() {
    release_all();
}

// A source with its own entry in model_sources is read through that loader; an id without an entry
// falls back to the shared one. Callers therefore get a usable reference for every id.
const ModelLoader& ModelManager::source_loader(uint64_t source_id) const {
    auto found = model_sources.find(source_id);
    return found != model_sources.end() ? found->second : loader;
}

ModelLoader& ModelManager::source_loader(uint64_t source_id) {
    auto found = model_sources.find(source_id);
    return found != model_sources.end() ? found->second : loader;
}

// The result is a catalogue by value with names converted for `version`, so the caller has to keep
// it alive for as long as it refers to records in it.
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

    // Declared at function level because `catalog` below may refer to it until the last tensor has
    // been looked up.
    TensorStorageMap source_catalog;
    if (source_id != 0) {
        source_catalog = catalog_for(source_id, version);
    }
    // Source id 0 uses the shared loader's catalogue in place, without a copy. Its names are taken
    // as they stand there, so `version` plays no part in this lookup.
    const TensorStorageMap& catalog = source_id == 0 ? loader.tensor_storage_map : source_catalog;

    ggml_backend_buffer_type_t split_buft = nullptr;
    if (use_split_buffer) {
        // A backend without a configured split type leaves split_buft null, and
        // split_buffer_type_for then returns null for these parameters.
        auto found = split_buffer_types.find(compute_backend);
        if (found != split_buffer_types.end()) {
            split_buft = found->second;
        }
    }

    // New states are gathered here and handed over only after the loop. A duplicate found halfway
    // returns early and leaves `states`, states_by_tensor and the cache as they were.
    std::vector<std::unique_ptr<TensorState>> added;
    std::unordered_set<const ggml_tensor*> seen;
    for (const auto& [name, tensor] : tensors) {
        if (tensor == nullptr) {
            continue;
        }
        // Two cases are refused: a tensor registered by an earlier call, and one that appears
        // twice in this map under different names. The manager keeps one state per tensor, since
        // states_by_tensor is keyed by the pointer.
        if (states_by_tensor.count(tensor) != 0 || !seen.insert(tensor).second) {
            LOG_ERROR("model manager tensor name '%s' is already registered", name.c_str());
            return false;
        }
        // ggml stores names in a fixed-size buffer and cuts longer ones, so lookups in the
        // catalogue use state->name, which keeps the full text.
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
        // A tensor that is not in usage_ops keeps the default usage_op of a new TensorState.
        if (usage_ops != nullptr) {
            auto op = usage_ops->find(tensor);
            if (op != usage_ops->end()) {
                state->usage_op = op->second;
            }
        }
        // An empty result does not fail the registration. It shows up later in validate_tensor,
        // which first checks whether the tensor may be missing.
        state->sources = find_tensor_sources(*state, catalog);
        added.push_back(std::move(state));
    }

    // Cleared on each change of the registered set, here and in unregister_tensor_states, so that
    // no cached list is older than the map it was resolved from.
    resolved_cache.clear();
    for (auto& state : added) {
        // The map keeps a raw pointer while `states` owns the object. Moving the unique_ptr, or
        // growing the vector, does not move the TensorState itself, so the pointer holds until the
        // state is unregistered.
        states_by_tensor[state->tensor] = state.get();
        states.push_back(std::move(state));
    }
    return true;
}

// Returns copies of the records that together make up one parameter: none when the name is
// unknown, one when the stored shape fits, otherwise the base record followed by its numbered
// parts. validate_tensor depends on this order, because it takes the first record as the
// reference.
std::vector<TensorStorage> ModelManager::find_tensor_sources(const TensorState& state,
                                                             const TensorStorageMap& catalog) {
    std::vector<TensorStorage> sources;
    auto found = catalog.find(state.name);
    if (found == catalog.end()) {
        return sources;
    }
    sources.push_back(found->second);
    // LoRA parameters take the base record whatever its shape. For the others an exact shape match
    // ends the search, so numbered neighbours of a complete tensor are not mistaken for parts.
    if (state.component == ModelComponent::Lora ||
        (state.tensor != nullptr && same_extents(found->second.ne, state.tensor->ne))) {
        return sources;
    }
    // Parts are named from 1 and the first gap ends the list. For a parameter of [64, 192] stored
    // as "w" with [64, 64], the records "w", "w.1" and "w.2" are collected; a "w.4" without "w.3"
    // is not reached.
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
    // Both names are matched anywhere in the string. validate_tensor returns before it looks at
    // the sources, so a match also skips the shape check when the tensor is stored.
    return contains(name, "cond_stage_model.transformer.text_model.encoder.layers.23") ||
           contains(name, "alphas_cumprod");
}

bool ModelManager::should_ignore(const TensorState& state) const {
    // The ignore prefixes apply to parameters read through the shared loader. A source with its
    // own loader is checked in full, even if its names begin with an ignored prefix.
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

// Replaces the whole set instead of adding to it. States keep no copy, so the new prefixes count
// from the next validation on.
void ModelManager::set_common_ignore_tensors(std::set<std::string> prefixes) {
    common_ignore_prefixes = std::move(prefixes);
}

// Passes when the stored records add up to exactly the shape of the registered tensor. It does not
// set the validated flag; the two callers below do that.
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

    // Holds the shape that the stored records add up to, in spite of its name; the message below
    // prints it as the "got" shape and tensor->ne as the expected one.
    int64_t expected[4];
    const TensorStorage& first = state.sources[0];
    std::copy(first.ne, first.ne + 4, expected);
    if (state.sources.size() > 1) {
        const int dims = first.n_dims;
        // The rank becomes an index into ne just below, so anything outside 1 to 4 has to be
        // refused first.
        if (dims < 1 || dims > 4) {
            return false;
        }
        // Parts are joined along the last stored dimension: records with n_dims 2 are added up on
        // axis 1, and axis 0 has to agree.
        const int axis = dims - 1;
        int64_t sum    = 0;
        expected[axis] = 0;
        for (const TensorStorage& part : state.sources) {
            const int64_t extent = part.ne[axis];
            // Each part is compared with the room that is left, not with a finished sum, so `sum`
            // cannot overflow or pass the tensor's extent. For an extent of 192 and parts of 64
            // the room is 192, 128, 64; a fourth part finds 0 and is refused.
            if (part.n_dims != dims || extent < 0 || extent > tensor->ne[axis] - sum) {
                LOG_ERROR("invalid tensor part '%s' for '%s'", part.name.c_str(), name);
                return false;
            }
            // Every axis but the joined one has to equal that of the first record, including the
            // unused ones above the rank.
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
    // Also catches parts that fall short, which the loop accepts: two parts of 64 give 128, which
    // is not 192.
    if (!same_extents(expected, tensor->ne)) {
        LOG_ERROR("%s tensor '%s' has wrong shape in model metadata: got [%d, %d, %d, %d], expected [%d, %d, %d, %d]",
                  component, name, (int)expected[0], (int)expected[1], (int)expected[2], (int)expected[3],
                  (int)tensor->ne[0], (int)tensor->ne[1], (int)tensor->ne[2], (int)tensor->ne[3]);
        return false;
    }
    return true;
}

bool ModelManager::validate_registered_tensors() {
    // A failure does not end the loop, so one call logs a problem for each faulty tensor that it
    // can name, not just the first.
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

// Stops at the first failure, so states checked before it already carry the validated flag. Views
// are traced to their parameters first, and a parameter used several times is checked once.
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
    // `out` is filled only after every tensor has been resolved, so a false return leaves it
    // empty.
    out.clear();
    out.reserve(tensors.size());
    // A null backend asks for all states, and a state without a compute backend passes for every
    // backend.
    auto passes = [backend](const TensorState* state) {
        return backend == nullptr || state->compute_backend == nullptr || state->compute_backend == backend;
    };

    for (size_t i = 0; i < resolved_cache.size(); i++) {
        // The key is the exact pointer list, so the same tensors in another order, or with an
        // extra null, make a separate entry.
        if (resolved_cache[i].tensors != tensors) {
            continue;
        }
        // Entries hold the states before filtering, so one entry serves calls with different
        // backends and the filter runs again on each hit.
        for (TensorState* state : resolved_cache[i].states) {
            if (passes(state)) {
                out.push_back(state);
            }
        }
        // Moves the hit to the front and shifts the entries before it back by one: with A, B, C
        // and a hit at index 2 the result is C, A, B. It comes after `out` is filled, because
        // index i names another entry afterwards.
        std::rotate(resolved_cache.begin(), resolved_cache.begin() + (std::ptrdiff_t)i,
                    resolved_cache.begin() + (std::ptrdiff_t)i + 1);
        return true;
    }

    std::vector<TensorState*> found;
    std::unordered_set<const TensorState*> seen;
    // Stays true while each non-null tensor is itself registered. As soon as one is reached
    // through view_src the list is not cached, and a later call walks the views again.
    bool direct = true;
    for (ggml_tensor* tensor : tensors) {
        if (tensor == nullptr) {
            continue;
        }
        TensorState* state = nullptr;
        // Follows a view back towards the tensor that owns the data and stops at the first
        // registered one.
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
        // Two views of one parameter give a single state, placed where the first of them appeared.
        if (seen.insert(state).second) {
            found.push_back(state);
        }
    }
    for (TensorState* state : found) {
        if (passes(state)) {
            out.push_back(state);
        }
    }
    if (direct) {
        // `found` is stored, not `out`; a filtered list would hide states from a later call for
        // another backend.
        resolved_cache.insert(resolved_cache.begin(), ResolvedTensorStates{tensors, found});
        if (resolved_cache.size() > kResolvedCacheEntries) {
            resolved_cache.pop_back();
        }
    }
    return true;
}

// The same walk as above for a single tensor, but a tensor without a registered owner gives null
// and logs nothing, so callers can use it as a query.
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
    // The order is: refuse if anything is in use, drop staged copies, check and erase the params
    // blocks, clear the lookups, destroy the states. The lookups and blocks hold raw pointers to
    // states, so the states go last.
    uint64_t freed = 0;
    std::set<TensorState*> registered;
    // Walks the owned states and compares addresses instead of following the pointers in `set`, so
    // an entry that is not registered is passed over without being read.
    for (const auto& state : states) {
        if (set.count(state.get()) == 0) {
            continue;
        }
        // Returns before anything has been released, so one active state keeps the whole set
        // registered.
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
    // Nothing to remove counts as success and leaves total_bytes untouched.
    if (registered.empty()) {
        return true;
    }

    // Has to come before the block check, which refuses blocks with a state that is still staged.
    release_compute_staging_blocks(false, &registered);

    // Blocks are collected first and erased in a second loop, so a refusal at a later block leaves
    // the earlier ones in place.
    std::vector<ParamsStorageBlock*> blocks;
    for (const auto& block : params_blocks) {
        const bool holds = std::any_of(block->states.begin(), block->states.end(),
                                       [&](TensorState* s) { return registered.count(s) != 0; });
        if (!holds) {
            continue;
        }
        // A block is erased as a whole, so every state in it counts, including those that stay
        // registered.
        for (TensorState* s : block->states) {
            if (s != nullptr && (s->active_count > 0 || s->compute_staged)) {
                LOG_ERROR("model manager cannot unregister %s while tensor '%s' is active",
                          model_component_name(s->component), s->name.c_str());
                return false;
            }
        }
        blocks.push_back(block.get());
    }
    for (ParamsStorageBlock* block : blocks) {
        erase_params_storage_block(block);
    }

    // Both lookups hold raw pointers to the states destroyed below, and the key for the map is
    // read from the state, so this must happen while they still exist.
    resolved_cache.clear();
    for (TensorState* state : registered) {
        states_by_tensor.erase(state->tensor);
    }
    // Frees the TensorState objects; from here on the pointers in `registered`, and those in the
    // caller's set, must not be followed.
    states.erase(std::remove_if(states.begin(), states.end(),
                                [&](const std::unique_ptr<TensorState>& s) { return registered.count(s.get()) != 0; }),
                 states.end());
    // The total stops at zero instead of wrapping round: 100 minus 150 freed bytes gives 0.
    if (total_bytes != nullptr) {
        *total_bytes = *total_bytes > freed ? *total_bytes - freed : 0;
    }
    return true;
}

// A component without registered parameters returns true, as the set is then empty.
bool ModelManager::unregister_param_tensors(ModelComponent component, uint64_t* total_bytes) {
    std::set<TensorState*> set;
    for (const auto& state : states) {
        if (state->component == component) {
            set.insert(state.get());
        }
    }
    return unregister_tensor_states(set, total_bytes);
}

bool ModelManager::unregister_param_tensors(const std::vector<ggml_tensor*>& tensors) {
    std::set<TensorState*> set;
    // Only the registered tensors themselves are matched. Views are not followed here, and unknown
    // tensors are passed over.
    for (ggml_tensor* tensor : tensors) {
        auto found = states_by_tensor.find(tensor);
        if (found != states_by_tensor.end()) {
            set.insert(found->second);
        }
    }
    return unregister_tensor_states(set);
}

// ---- queries ---------------------------------------------------------------------------

std::set<std::string> ModelManager::tensor_names() const {
    std::set<std::string> names;
    for (const auto& state : states) {
        // Leaves out LoRA parameters and those whose source has a loader of its own.
        if (state->component != ModelComponent::Lora && model_sources.count(state->source_id) == 0) {
            names.insert(state->name);
        }
    }
    return names;
}

// Counts the sizes of the registered ggml tensors, whether or not their data is loaded at the
// moment.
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

// Each state copies its split type when it is registered, so this must be called before
// register_param_tensors to affect those parameters.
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

// Limits splitting to contiguous two-dimensional tensors that are not views and have at least 256
// on both axes: 256 x 4096 qualifies, 255 x 4096 does not.
bool ModelManager::tensor_shape_supports_split_buffer(const ggml_tensor* tensor) {
    return tensor != nullptr && tensor->view_src == nullptr && ggml_is_contiguous(tensor) &&
           ggml_n_dims(tensor) == 2 && tensor->ne[0] >= 256 && tensor->ne[1] >= 256;
}

ggml_backend_buffer_type_t ModelManager::split_buffer_type_for(const TensorState& state) const {
    return tensor_shape_supports_split_buffer(state.tensor) ? state.split_buffer_type : nullptr;
}

void ModelManager::release_all() {
    runtime_residency.clear();
    runtime_owners.clear();
    for (auto& state : states) {
        // Counters are reset without being checked, unlike in unregistration, so no parameter may
        // still be in use when this runs. The states stay registered.
        state->active_count  = 0;
        state->lora_revision = -1;
    }
    release_compute_staging_blocks(true);
    release_params_storage_blocks(true);
}

// ---- runtime owners --------------------------------------------------------------------

void ModelManager::register_runtime_owner(uint64_t owner) {
    runtime_owners.insert(owner);
}

void ModelManager::remove_runtime_owner(uint64_t owner) {
    runtime_owners.erase(owner);
    for (auto it = runtime_residency.begin(); it != runtime_residency.end();) {
        // Keys are pairs of owner and backend, so one owner can have several entries. Erasing
        // returns the next iterator, which keeps the loop valid.
        it = it->first.first == owner ? runtime_residency.erase(it) : std::next(it);
    }
}

void ModelManager::update_runtime_residency(uint64_t owner, ggml_backend_t backend, uint64_t bytes) {
    if (owner == 0) {
        return;
    }
    const auto key = std::make_pair(owner, backend);
    // The value replaces the earlier one for this owner and backend instead of adding to it: 100
    // followed by 60 leaves 60. A null backend or zero bytes removes the entry.
    if (backend != nullptr && bytes != 0) {
        runtime_residency[key] = RuntimeResidency{backend, bytes};
    } else {
        runtime_residency.erase(key);
    }
}

// ---- operations not available yet ------------------------------------------------------

bool ModelManager::fits_compute_backend_capacity(const DeviceMemoryRequest&, const std::vector<ggml_tensor*>&) const {
    return false;
}

bool ModelManager::assign_compute_backend(const std::vector<ggml_tensor*>&, ggml_backend_t) {
    return false;
}

bool ModelManager::prepare_params(const std::vector<ggml_tensor*>&) {
    return false;
}

void ModelManager::release_compute_backend_params(const std::vector<ggml_tensor*>&) {}

void ModelManager::evict_compute_backend_params(const std::vector<ggml_tensor*>&) {}

std::pair<bool, uint64_t> ModelManager::inspect_compute_backend_params(const std::vector<ggml_tensor*>&) const {
    return {false, 0};
}

bool ModelManager::ensure_compute_backend_capacity(const DeviceMemoryRequest&, const std::vector<ggml_tensor*>&,
                                                   const std::vector<std::vector<ggml_tensor*>>&,
                                                   const std::vector<ggml_tensor*>&) {
    return false;
}

int ModelManager::prefetch_params(uint64_t, const std::vector<ggml_tensor*>&) {
    return kPrefetchNotPossible;
}

bool ModelManager::activate_prefetched_params(uint64_t, const std::vector<ggml_tensor*>&) {
    return false;
}

void ModelManager::clear_prefetched_params(uint64_t) {}
