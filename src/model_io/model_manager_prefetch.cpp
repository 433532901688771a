// Prefetch of the next segment's weights: while a segment computes, a second
// back-end instance on the same device copies the next segment's parameters
// into fresh compute buffers; an event marks the end of the copies, and when
// the next segment starts the copies are switched in exactly as a synchronous
// staging would have placed them. Driven by the segment weight pipeline.

#include "core/log.h"
#include "model_io/model_manager.h"
#include "model_io/model_manager_chunks.h"

using namespace model_manager_chunks;

namespace {

// No compute copy is needed now: the parameter is skipped, read where it is
// stored, or already staged.
bool needs_no_copy(const ModelManager& m, const ModelManager::TensorState& state) {
    // A parameter that is merely in use (active_count above 0) but has no compute copy still
    // counts as needing one, so activate_prefetched_params does not report it as ready.
    return m.should_ignore(state) || m.is_optional_missing_tensor(state.name) ||
           state.usage_op == kParamUsageCustomOp || state.compute_backend == state.params_backend ||
           state.compute_staged;
}

// Tested before any weights are loaded or buffers allocated. The CPU is turned down by device
// type, before its capabilities are read, and a null back-end gives false.
bool device_runs_async(ggml_backend_t backend) {
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    if (device == nullptr || ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU) {
        return false;
    }
    ggml_backend_dev_props props;
    ggml_backend_dev_get_props(device, &props);
    return props.caps.async;
}

} // namespace

// Only kPrefetchPrepared means that a block was stored under the owner, so the other results are
// passed on with nothing queued.
int ModelManager::prefetch_params(uint64_t owner, const std::vector<ggml_tensor*>& tensors) {
    const int status = prepare_prefetch_params(owner, tensors);
    if (status == kPrefetchPrepared) {
        submit_prefetched_params(owner);
    }
    return status;
}

// Loads the parameters into their store and allocates the compute buffers, but queues no copy:
// submit_prefetched_params does that, or activate_prefetched_params if nobody did so earlier.
int ModelManager::prepare_prefetch_params(uint64_t owner, const std::vector<ggml_tensor*>& tensors) {
    if (tensors.empty()) {
        return kPrefetchNothing;
    }
    std::vector<TensorState*> list;
    if (!resolve_required_tensor_states(tensors, list)) {
        return kPrefetchFailed;
    }
    bool synchronous = false;
    std::vector<TensorState*> candidates;
    ggml_backend_t backend = nullptr;
    for (TensorState* state : list) {
        if (should_ignore(*state) || is_optional_missing_tensor(state->name)) {
            continue;
        }
        if (state->usage_op == kParamUsageCustomOp || state->compute_backend == state->params_backend) {
            // A parameter read where it is stored needs no copy, but its data must still be
            // loaded. If such a parameter is unloaded and there are no candidates, the result is
            // kPrefetchNotPossible rather than kPrefetchNothing, so the pending load is not hidden
            // from the caller.
            synchronous = synchronous || !state->params_loaded;
            continue;
        }
        if (state->compute_staged || state->active_count > 0) {
            continue;
        }
        // populate_prefetch_block allocates everything from the back-end's default buffer type, so
        // a parameter that wants a split buffer rules out the whole prefetch.
        if (split_buffer_type_for(*state) != nullptr) {
            return kPrefetchNotPossible;
        }
        // A block has one back-end, one prefetch instance and one event, so parameters for two
        // compute back-ends cannot share it.
        if (backend != nullptr && state->compute_backend != backend) {
            return kPrefetchFailed;
        }
        backend = state->compute_backend;
        candidates.push_back(state);
    }
    const int status = synchronous ? kPrefetchNotPossible : kPrefetchNothing;
    if (candidates.empty()) {
        return status;
    }
    if (!device_runs_async(backend)) {
        return kPrefetchNotPossible;
    }
    // An older block of this owner is dropped only here. The returns above leave it in place.
    clear_prefetched_params(owner);
    // This load runs in the calling thread. The asynchronous copies read from the parameter store,
    // so the data has to be there before they are queued.
    if (!load_tensors_to_params_backend(candidates)) {
        return kPrefetchFailed;
    }
    auto block     = std::make_unique<PrefetchBlock>();
    block->states  = std::move(candidates);
    block->backend = backend;
    // On failure the chunks finished so far are still in the block and are freed with it; the
    // chunk that failed has already freed its own context.
    if (!populate_prefetch_block(*block)) {
        free_prefetch_block(*block);
        return kPrefetchFailed;
    }
    prefetch_blocks[owner] = std::move(block);
    return kPrefetchPrepared;
}

// Keeps one extra instance per compute back-end until release_prefetch. A failed creation is
// stored as null too, so it is neither retried nor logged again on the next call.
ggml_backend_t ModelManager::prefetch_backend_for(ggml_backend_t backend) {
    auto found = prefetch_backends.find(backend);
    if (found != prefetch_backends.end()) {
        return found->second;
    }
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    if (device == nullptr || ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU) {
        return nullptr;
    }
    ggml_backend_t made = ggml_backend_dev_init(device, nullptr);
    if (made == nullptr) {
        LOG_WARN("model manager failed to create a prefetch backend for %s", ggml_backend_name(backend));
    }
    prefetch_backends[backend] = made;
    return made;
}

bool ModelManager::populate_prefetch_block(PrefetchBlock& block) {
    if (block.states.empty() || block.backend == nullptr) {
        return false;
    }
    block.prefetch_backend = prefetch_backend_for(block.backend);
    if (block.prefetch_backend == nullptr) {
        return false;
    }
    // Checks every source before the first allocation. The parameter must be placed in a buffer,
    // and must not be staged or in use, since activation will replace its address.
    for (TensorState* state : block.states) {
        ggml_tensor* t = state->tensor;
        if (t == nullptr || t->buffer == nullptr || t->data == nullptr || state->params_backend == nullptr ||
            state->compute_staged || state->active_count > 0) {
            return false;
        }
    }
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(block.backend);
    if (buft == nullptr) {
        return false;
    }
    // Each chunk becomes a ComputeStagingBlock, the type synchronous staging also makes, so
    // activation can hand it over as it is and the ordinary release code can free it.
    for (const auto& [chunk, total] : pack_chunks(block.states, buft)) {
        if (chunk.empty()) {
            continue;
        }
        auto staging     = std::make_unique<ComputeStagingBlock>();
        staging->backend = block.backend;
        staging->ctx     = new_metadata_context(chunk.size(), &staging->ctx_memory);
        if (staging->ctx == nullptr) {
            free_metadata_context(nullptr, staging->ctx_memory);
            return false;
        }
        for (TensorState* state : chunk) {
            ggml_tensor* shadow = ggml_dup_tensor(staging->ctx, state->tensor);
            ggml_set_name(shadow, state->tensor->name);
            // A host parameter is sent as one run of bytes from its data pointer, while the
            // duplicate has a plain contiguous layout. A permuted or padded source would land in
            // the wrong places, so it fails here.
            if (in_host_memory(state->tensor) &&
                (!ggml_is_contiguous(state->tensor) || ggml_nbytes(state->tensor) != ggml_nbytes(shadow))) {
                free_metadata_context(staging->ctx, staging->ctx_memory);
                return false;
            }
            staging->entries.emplace_back(state, shadow);
        }
        staging->buffer = ggml_backend_alloc_ctx_tensors_from_buft(staging->ctx, buft);
        if (staging->buffer == nullptr) {
            free_metadata_context(staging->ctx, staging->ctx_memory);
            return false;
        }
        ggml_backend_buffer_set_usage(staging->buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        block.chunks.push_back(std::move(staging));
    }
    return true;
}

void ModelManager::submit_prefetched_params(uint64_t owner) {
    auto found = prefetch_blocks.find(owner);
    if (found == prefetch_blocks.end() || found->second->submitted) {
        return;
    }
    PrefetchBlock& block = *found->second;
    // Set before the copies are queued, so that a block without an event is still waited for when
    // it is activated or freed.
    block.submitted      = true;
    uint64_t bytes       = 0;
    for (const auto& chunk : block.chunks) {
        for (auto& [state, shadow] : chunk->entries) {
            if (in_host_memory(state->tensor)) {
                // The call may return before the bytes are read, so the stored parameter must stay
                // in place and unchanged until synchronize_prefetch_block has waited.
                ggml_backend_tensor_set_async(block.prefetch_backend, shadow, state->tensor->data, 0,
                                              ggml_nbytes(state->tensor));
            } else {
                ggml_backend_tensor_copy_async(state->params_backend, block.prefetch_backend, state->tensor, shadow);
            }
        }
        bytes = add_saturating(bytes, ggml_backend_buffer_get_size(chunk->buffer));
    }
    // Devices without event support give null here; the wait then covers all work queued on the
    // prefetch instance.
    block.event = ggml_backend_event_new(ggml_backend_get_device(block.prefetch_backend));
    if (block.event != nullptr) {
        ggml_backend_event_record(block.event, block.prefetch_backend);
    }
    LOG_DEBUG("model manager queued segment prefetch (%6.2f MB, %zu tensors) to %s", mib(bytes),
              block.states.size(), ggml_backend_name(block.backend));
}

// Clearing the event and the instance pointer makes a second call do nothing. The instance itself
// stays in prefetch_backends for later blocks.
void ModelManager::synchronize_prefetch_block(PrefetchBlock& block) {
    if (block.event != nullptr) {
        ggml_backend_event_synchronize(block.event);
        ggml_backend_event_free(block.event);
        block.event = nullptr;
    } else if (block.submitted && block.prefetch_backend != nullptr) {
        ggml_backend_synchronize(block.prefetch_backend);
    }
    block.prefetch_backend = nullptr;
}

// Returns true when the parameters can be used for computing. On false no address has been
// switched, and they are still where they were before the call.
bool ModelManager::activate_prefetched_params(uint64_t owner, const std::vector<ggml_tensor*>& tensors) {
    std::vector<TensorState*> list;
    if (!resolve_required_tensor_states(tensors, list)) {
        return false;
    }
    if (std::all_of(list.begin(), list.end(), [&](TensorState* s) { return needs_no_copy(*this, *s); })) {
        clear_prefetched_params(owner);
        return true;
    }
    auto found = prefetch_blocks.find(owner);
    if (found == prefetch_blocks.end()) {
        return false;
    }
    // Queues the copies if the block was only prepared; otherwise this returns at once.
    submit_prefetched_params(owner);
    std::unique_ptr<PrefetchBlock> block = std::move(found->second);
    prefetch_blocks.erase(found);
    synchronize_prefetch_block(*block);

    // The whole block is checked before the first swap, so it is switched completely or not at
    // all. A parameter may have been staged or taken into use since the block was prepared.
    for (const auto& chunk : block->chunks) {
        for (const auto& [state, shadow] : chunk->entries) {
            if (state == nullptr || state->tensor == nullptr || shadow == nullptr || state->compute_staged ||
                state->active_count > 0) {
                free_prefetch_block(*block);
                return false;
            }
        }
    }
    usage_epoch++;
    for (auto& chunk : block->chunks) {
        for (auto& [state, shadow] : chunk->entries) {
            // Swapping leaves the stored placement in the shadow, from where
            // free_compute_staging_block puts it back.
            std::swap(state->tensor->buffer, shadow->buffer);
            std::swap(state->tensor->data, shadow->data);
            std::swap(state->tensor->extra, shadow->extra);
            state->compute_staged = true;
            state->last_use_epoch = usage_epoch;
        }
        compute_staging_blocks.push_back(std::move(chunk));
    }
    // The entries are null after the move and must not be visited again.
    block->chunks.clear();
    return true;
}

void ModelManager::free_prefetch_block(PrefetchBlock& block) {
    // The copies may still be writing into these buffers, so the wait has to come before they are
    // freed.
    synchronize_prefetch_block(block);
    for (auto& chunk : block.chunks) {
        // The parameters were never switched: only the buffer and context go.
        chunk->entries.clear();
        if (chunk->buffer != nullptr) {
            ggml_backend_buffer_free(chunk->buffer);
        }
        free_metadata_context(chunk->ctx, chunk->ctx_memory);
    }
    block.chunks.clear();
}

void ModelManager::clear_prefetched_params(uint64_t owner) {
    auto found = prefetch_blocks.find(owner);
    if (found == prefetch_blocks.end()) {
        return;
    }
    std::unique_ptr<PrefetchBlock> block = std::move(found->second);
    prefetch_blocks.erase(found);
    free_prefetch_block(*block);
}

void ModelManager::clear_all_prefetched_params() {
    for (auto& [owner, block] : prefetch_blocks) {
        free_prefetch_block(*block);
    }
    prefetch_blocks.clear();
}

void ModelManager::release_prefetch() {
    // Blocks go first, because waiting for their copies still needs the prefetch instances freed
    // below.
    clear_all_prefetched_params();
    for (auto& [backend, copy] : prefetch_backends) {
        if (copy != nullptr) {
            ggml_backend_free(copy);
        }
    }
    prefetch_backends.clear();
}
