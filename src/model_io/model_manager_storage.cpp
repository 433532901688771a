// The model manager's parameter store: where each parameter's data lives
// (memory-mapped model file or a buffer of the type its back-ends call for),
// how buffers are packed and filled from the loader, and the compute copies of
// parameters computed on another back-end than the one that stores them.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <tuple>

#include "core/graph/ggml_extend_backend.h"
#include "core/host_memory.h"
#include "core/log.h"
#include "ggml-alloc.h"
#include "model_io/model_manager.h"
#include "model_io/model_manager_chunks.h"

namespace {

using namespace model_manager_chunks;

// Owns a metadata context for the length of a call.
struct ScopedMetadataContext {
    ggml_context* ctx = nullptr;
    void* memory      = nullptr;
    // If the context cannot be made, ctx stays null; the users test it before they create tensors
    // in it.
    explicit ScopedMetadataContext(size_t n_tensors) { ctx = new_metadata_context(n_tensors, &memory); }
    ~ScopedMetadataContext() { free_metadata_context(ctx, memory); }
    // A copy would free the same context twice.
    ScopedMetadataContext(const ScopedMetadataContext&)            = delete;
    ScopedMetadataContext& operator=(const ScopedMetadataContext&) = delete;
};

// A tensor of the parameter's type with the part's extents over `data`.
ggml_tensor* part_view(ggml_context* ctx, const ggml_tensor* param, const TensorStorage& part, void* data) {
    // The type is the parameter's, not the part's, so sizes are counted in the bytes the
    // destination needs. The dimension count is held between 1 and GGML_MAX_DIMS: a part with
    // n_dims 0 becomes a one-dimensional view of ne[0] elements.
    ggml_tensor* view = ggml_new_tensor(ctx, param->type, std::max(1, std::min(part.n_dims, GGML_MAX_DIMS)), part.ne);
    ggml_set_name(view, part.name.c_str());
    view->data = data;
    return view;
}

// Copies the data of one tensor into another of the same type and shape;
// tensors without a buffer are host memory.
void copy_tensor_data(ggml_tensor* src, ggml_tensor* dst) {
    // Two buffers are copied through the back-end, two plain host tensors with memcpy, and a mixed
    // pair with a set or get on the side that has a buffer. The size is taken from the source, so
    // both tensors must have equal byte sizes.
    if (src->buffer != nullptr && dst->buffer != nullptr) {
        ggml_backend_tensor_copy(src, dst);
    } else if (src->buffer == nullptr && dst->buffer == nullptr) {
        std::memcpy(dst->data, src->data, ggml_nbytes(src));
    } else if (src->buffer == nullptr) {
        ggml_backend_tensor_set(dst, src->data, 0, ggml_nbytes(src));
    } else {
        ggml_backend_tensor_get(src, dst->data, 0, ggml_nbytes(src));
    }
}

// Whether the tensor points into one of the loader's file mappings: its data
// is the stored data already, and a read-only mapping must never be written.
bool points_into_mapping(const ModelLoader& loader, const ggml_tensor* tensor) {
    if (tensor->buffer == nullptr) {
        return false;
    }
    // The match is by buffer identity, over the host buffer and the device buffers of each mapped
    // file, and it holds for read-only and writable mappings alike.
    for (const std::vector<ModelFileData>* files : {&loader.file_data, &loader.writable_file_data}) {
        for (const ModelFileData& file : *files) {
            if (file.host_buffer.get() == tensor->buffer) {
                return true;
            }
            for (const auto& item : file.device_buffers) {
                if (item.second.get() == tensor->buffer) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Forgets the placement without freeing anything; the buffer belongs to the block that made it.
// With data null again, a later load sees the tensor as unplaced.
void clear_placement(ggml_tensor* tensor) {
    tensor->buffer = nullptr;
    tensor->data   = nullptr;
    tensor->extra  = nullptr;
}

// Bytes, tensors and blocks of buffers, summed for one log line.
struct BufferTotals {
    uint64_t bytes = 0;
    size_t tensors = 0;
    size_t blocks  = 0;

    void add(ggml_backend_buffer_t buffer, size_t n_tensors) {
        bytes += ggml_backend_buffer_get_size(buffer);
        tensors += n_tensors;
        blocks++;
    }
};

} // namespace

// ---- loading into the parameter store --------------------------------------------------

bool ModelManager::load_all_params_eagerly() {
    // Ignored and optional missing parameters are passed along too, since
    // load_tensors_to_params_backend skips them itself.
    std::vector<TensorState*> all;
    all.reserve(states.size());
    for (const auto& state : states) {
        all.push_back(state.get());
    }
    return load_tensors_to_params_backend(all);
}

// Works in four steps: validate, map what can be mapped, allocate buffers for the rest, then read
// the data. Parameters already loaded are left alone, so calling it again costs little. On failure
// only the blocks made by this call are undone.
bool ModelManager::load_tensors_to_params_backend(const std::vector<TensorState*>& selected) {
    std::vector<TensorState*> load_list;
    for (TensorState* state : selected) {
        if (state == nullptr || should_ignore(*state) || is_optional_missing_tensor(state->name)) {
            continue;
        }
        // The flag is set on success only, so a parameter that passed is not checked again and one
        // that failed is checked on the next call.
        if (!state->validated) {
            if (!validate_tensor(*state)) {
                return false;
            }
            state->validated = true;
        }
        if (!state->params_loaded) {
            load_list.push_back(state);
        }
    }
    if (load_list.empty()) {
        return true;
    }

    std::vector<ParamsStorageBlock*> new_blocks;
    // Mapping is an optional gain: whatever it does not place still has null data and is picked up
    // by the loop below.
    mmap_params(load_list, new_blocks);
    std::vector<TensorState*> alloc_list;
    for (TensorState* state : load_list) {
        // A view has no memory of its own, it uses that of its view_src, and a tensor with data is
        // already placed. Neither may get a second placement.
        if (state->tensor != nullptr && state->tensor->data == nullptr && state->tensor->view_src == nullptr) {
            alloc_list.push_back(state);
        }
    }
    // load_tensors gets the whole load list, not just the allocated part, because mapped and
    // already placed parameters also need their data checked in and params_loaded set.
    if (!alloc_params_buffers(alloc_list, new_blocks) || !load_tensors(load_list)) {
        // Erasing a block also clears the tensors' addresses and params_loaded flags, so a later
        // attempt starts from unplaced tensors.
        for (ParamsStorageBlock* block : new_blocks) {
            erase_params_storage_block(block);
        }
        return false;
    }

    std::map<ggml_backend_buffer_type_t, BufferTotals> totals;
    for (const ParamsStorageBlock* block : new_blocks) {
        // Mapped blocks own no buffer and are left out of the totals.
        if (block->buffer == nullptr) {
            continue;
        }
        totals[ggml_backend_buffer_get_type(block->buffer)].add(block->buffer, block->states.size());
    }
    for (const auto& [buft, t] : totals) {
        LOG_VERBOSE("model manager prepared params backend buffers (%6.2f MB, %zu tensors, %zu blocks, %s) on %s",
                    mib(t.bytes), t.tensors, t.blocks, memory_kind(ggml_backend_buft_is_host(buft)),
                    ggml_backend_buft_name(buft));
    }
    return true;
}

bool ModelManager::can_mmap_storage(const TensorState& state) const {
    // mmap_params looks tensors up by the parameter's own name in the main loader. That rules out
    // parameters joined from several parts and those with a non-zero source id, which are read
    // through source_loader.
    if (state.sources.size() > 1 || state.source_id != 0 || !enable_mmap || state.mode != ResidencyMode::Resident ||
        state.compute_backend == nullptr || state.params_backend == nullptr) {
        return false;
    }
    // With the CPU on either side, the mapped host memory can be used as it is. Otherwise the
    // compute device must be able to wrap a host pointer in a buffer of its own.
    if (vx_backend_is_cpu(state.compute_backend) || vx_backend_is_cpu(state.params_backend)) {
        return true;
    }
    ggml_backend_dev_t device = ggml_backend_get_device(state.compute_backend);
    if (device == nullptr) {
        return false;
    }
    ggml_backend_dev_props props;
    ggml_backend_dev_get_props(device, &props);
    return props.caps.buffer_from_host_ptr;
}

// Leaves every parameter it could not map with null data and still returns true, so the caller
// decides by the data pointer and not by the result.
bool ModelManager::mmap_params(const std::vector<TensorState*>& candidates,
                               std::vector<ParamsStorageBlock*>& new_blocks) {
    struct Group {
        std::map<std::string, ggml_tensor*> tensors;
        std::map<std::string, TensorState*> states;
    };
    std::map<ggml_backend_dev_t, Group> groups; // the host group (no device) first
    for (TensorState* state : candidates) {
        if (state == nullptr || !can_mmap_storage(*state) || state->tensor == nullptr ||
            state->tensor->data != nullptr || state->tensor->view_src != nullptr) {
            continue;
        }
        const bool host = vx_backend_is_cpu(state->compute_backend) || vx_backend_is_cpu(state->params_backend);
        Group& group    = groups[host ? nullptr : ggml_backend_get_device(state->compute_backend)];
        // With two parameters of one name, emplace keeps the first. The second stays unplaced,
        // gets a buffer later, and is filled in load_batch.
        group.tensors.emplace(state->name, state->tensor);
        group.states.emplace(state->name, state);
    }

    for (auto& [device, group] : groups) {
        // Writable mappings are requested for the host group alone. When they are wanted, device
        // groups are skipped and their parameters go into allocated buffers.
        if (device != nullptr && mmap_writable) {
            continue;
        }
        std::vector<MmapTensorStore> mappings =
            loader.mmap_tensors(group.tensors, {}, device == nullptr && mmap_writable, device);
        if (mappings.empty()) {
            continue;
        }
        auto block      = std::make_unique<ParamsStorageBlock>();
        // The block keeps the mappings alive for as long as its tensors point into them.
        block->mappings = std::move(mappings);
        for (const auto& [name, state] : group.states) {
            // The loader may place just some of the tensors; a data pointer shows which ones
            // belong to this block.
            if (state->tensor->data != nullptr) {
                block->states.push_back(state);
            }
        }
        // With no tensor placed, the block is dropped here and its mappings go with it.
        if (block->states.empty()) {
            continue;
        }
        new_blocks.push_back(block.get());
        params_blocks.push_back(std::move(block));
    }
    return true;
}

// Picks a preferred type first and then tests it against the operation that reads the parameter. A
// null result is an error that makes alloc_params_buffers fail.
ggml_backend_buffer_type_t ModelManager::params_buffer_type_for(const TensorState& state) const {
    if (state.params_backend == nullptr) {
        LOG_ERROR("model manager params backend is null for tensor '%s'", state.name.c_str());
        return nullptr;
    }
    ggml_backend_buffer_type_t buft = nullptr;
    // A parameter that will be copied to another back-end is stored in the host buffer type of the
    // compute device, which is meant for transfers to it. One computed where it is stored may get
    // a split buffer. If neither exists, the params back-end's default is used.
    if (state.compute_backend != nullptr && state.compute_backend != state.params_backend) {
        ggml_backend_dev_t device = ggml_backend_get_device(state.compute_backend);
        buft                      = device != nullptr ? ggml_backend_dev_host_buffer_type(device) : nullptr;
    } else if (state.compute_backend != nullptr) {
        buft = split_buffer_type_for(state);
    }
    if (buft == nullptr) {
        buft = ggml_backend_get_default_buffer_type(state.params_backend);
    }
    // Without an operation or a compute device there is nothing to test, so the preferred type
    // stands.
    if (state.usage_op == GGML_OP_NONE || state.compute_backend == nullptr) {
        return buft;
    }
    ggml_backend_dev_t compute_device = ggml_backend_get_device(state.compute_backend);
    if (device_supports_param_op(compute_device, state.tensor, state.usage_op, buft)) {
        return buft;
    }
    // Second choice: plain CPU memory. For instance, if the device cannot run GGML_OP_GET_ROWS on
    // this parameter from the preferred type, the same probe is repeated with the CPU type before
    // giving up.
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (cpu != nullptr) {
        ggml_backend_buffer_type_t cpu_buft = ggml_backend_dev_buffer_type(cpu);
        if (device_supports_param_op(compute_device, state.tensor, state.usage_op, cpu_buft)) {
            return cpu_buft;
        }
    }
    LOG_ERROR("model manager has no compatible buffer for tensor '%s' used by %s", state.name.c_str(),
              ggml_op_name(state.usage_op));
    return nullptr;
}

bool ModelManager::alloc_params_buffers(const std::vector<TensorState*>& alloc_list,
                                        std::vector<ParamsStorageBlock*>& new_blocks) {
    using GroupKey = std::tuple<ggml_backend_buffer_type_t, ResidencyMode, uint64_t>;
    // A block is released as a whole, so parameters with different residency modes or sources are
    // kept apart. One Resident parameter among Disk ones would otherwise hold all of their memory.
    std::map<GroupKey, std::vector<TensorState*>> groups;
    for (TensorState* state : alloc_list) {
        if (state->tensor == nullptr) {
            continue;
        }
        ggml_backend_buffer_type_t buft = params_buffer_type_for(*state);
        if (buft == nullptr) {
            return false;
        }
        groups[GroupKey{buft, state->mode, state->source_id}].push_back(state);
    }

    for (const auto& [key, members] : groups) {
        ggml_backend_buffer_type_t buft = std::get<0>(key);
        for (const auto& [chunk, total] : pack_chunks(members, buft)) {
            if (total == 0 || chunk.empty()) {
                continue;
            }
            // Where size_t is narrower than 64 bits, a larger total is treated as a failed
            // allocation instead of being cut short by the cast.
            const bool addressable       = total <= (uint64_t)std::numeric_limits<size_t>::max();
            ggml_backend_buffer_t buffer = addressable ? ggml_backend_buft_alloc_buffer(buft, (size_t)total) : nullptr;
            if (buffer == nullptr) {
                LOG_ERROR("model manager alloc params backend buffer failed, size = %.2fMB", mib(total));
                return false;
            }
            ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
            // The advice concerns pages of host memory, so it is given only when the buffer's base
            // address is host memory.
            if (ggml_backend_buffer_is_host(buffer)) {
                vx_advise_huge_pages(ggml_backend_buffer_get_base(buffer), ggml_backend_buffer_get_size(buffer));
            }
            const size_t buffer_alignment = ggml_backend_buffer_get_alignment(buffer);
            char* base                    = (char*)ggml_backend_buffer_get_base(buffer);
            char* end                     = base + ggml_backend_buffer_get_size(buffer);
            char* addr                    = base;
            // The base need not be aligned itself. With an alignment of 32, a base at address 100
            // puts the first tensor at 128. An alignment that is not a power of two leaves addr
            // alone and makes the fit test below fail.
            if (is_power_of_two(buffer_alignment)) {
                addr = (char*)align_up((uint64_t)(uintptr_t)base, buffer_alignment);
            }
            size_t placed = 0;
            for (TensorState* state : chunk) {
                ggml_tensor* tensor = state->tensor;
                const size_t size   = ggml_backend_buffer_get_alloc_size(buffer, tensor);
                // Besides the space left, this requires a tensor with no placement yet. The test
                // addr <= end must come before the subtraction, since a negative distance would
                // turn into a huge size_t.
                const bool fits     = is_power_of_two(buffer_alignment) && tensor->buffer == nullptr &&
                                  tensor->data == nullptr && tensor->view_src == nullptr && addr <= end &&
                                  size <= (size_t)(end - addr);
                if (!fits || ggml_backend_tensor_alloc(buffer, tensor, addr) != GGML_STATUS_SUCCESS) {
                    LOG_ERROR("model manager failed to initialize params tensor '%s'", tensor->name);
                    // The tensors before this one already point into the buffer that is about to
                    // be freed, so their addresses are cleared first.
                    for (size_t i = 0; i < placed; i++) {
                        clear_placement(chunk[i]->tensor);
                    }
                    // Only a tensor that passed the fit test can have been touched by the
                    // allocation call. One that failed it may have a placement from elsewhere,
                    // which must survive.
                    if (fits) {
                        clear_placement(tensor); // placed by the call that failed
                    }
                    LOG_VERBOSE("model manager releasing params backend buffer (%6.2f MB, %zu tensors, %s)",
                                mib(ggml_backend_buffer_get_size(buffer)), placed,
                                memory_kind(ggml_backend_buffer_is_host(buffer)));
                    ggml_backend_buffer_free(buffer);
                    // Chunks completed earlier stay in new_blocks, and the caller erases them.
                    return false;
                }
                placed++;
                // Each size is rounded up to keep the next tensor aligned: with an alignment of
                // 32, a 100-byte tensor advances the address by 128.
                addr += align_up(size, buffer_alignment);
            }
            auto block    = std::make_unique<ParamsStorageBlock>();
            block->buffer = buffer;
            block->states = chunk;
            // params_blocks owns the block, new_blocks only points at it. The pointer stays valid
            // when the vector grows, because the block itself is on the heap.
            new_blocks.push_back(block.get());
            params_blocks.push_back(std::move(block));
        }
    }
    return true;
}

bool ModelManager::load_batch(uint64_t source_id, VXVersion version,
                              const std::map<std::string, std::vector<ggml_tensor*>>& batch, bool progress) {
    // The names serve twice: as the filter given to the loader and as the list that must be
    // complete at the end.
    std::set<std::string> names;
    for (const auto& item : batch) {
        names.insert(item.first);
    }
    std::set<std::string> loaded;
    std::mutex loaded_mutex;
    auto on_tensor = [&](const TensorStorage& record, ggml_tensor** dst) {
        // A record outside the batch is accepted but gets no destination.
        auto found = batch.find(record.name);
        if (found == batch.end()) {
            return true;
        }
        *dst = found->second.front();
        // The lock covers the shared set only; the batch is just read here and needs none.
        std::lock_guard<std::mutex> lock(loaded_mutex);
        loaded.insert(record.name);
        return true;
    };
    // Source id 0 means the main model loader, the only one that is given the progress flag. Other
    // ids go to their own loader together with the version.
    const bool ok = source_id == 0 ? loader.load_tensors(on_tensor, enable_mmap, &names, progress)
                                   : source_loader(source_id).load_file_tensors(source_id, version, on_tensor, &names,
                                                                                enable_mmap);
    // Success from the loader is not enough: a requested name that never came up in the callback
    // means a parameter without data.
    if (!ok || loaded != names) {
        return false;
    }
    const ModelLoader& read_from = source_loader(source_id);
    for (const auto& [name, destinations] : batch) {
        // Only the first destination was read from the file, the others are filled from it. A
        // destination that lies in a mapping has the stored data already and is not written.
        for (size_t i = 1; i < destinations.size(); i++) {
            if (destinations[i] != destinations[0] && !points_into_mapping(read_from, destinations[i])) {
                copy_tensor_data(destinations[0], destinations[i]);
            }
        }
    }
    return true;
}

// Gathers the reads into a plan first and runs it afterwards. The exception is a multi-part
// parameter outside host memory, which is loaded on the spot by load_tensor_parts because its
// parts need a staging area.
bool ModelManager::load_tensors(const std::vector<TensorState*>& load_list) {
    // Counts the part views needed for host parameters, so that one context can hold them all. The
    // plan points at these views, so the context must live until the last batch is loaded.
    size_t host_parts = 0;
    for (const TensorState* state : load_list) {
        if (state->tensor != nullptr && state->sources.size() >= 2 && in_host_memory(state->tensor)) {
            host_parts += state->sources.size();
        }
    }
    ScopedMetadataContext parts_ctx(host_parts);
    // With no parts to view, the context is not used, and a null one is no error.
    if (host_parts != 0 && parts_ctx.ctx == nullptr) {
        LOG_ERROR("model manager cannot make a context for %zu tensor parts", host_parts);
        return false;
    }

    // (source id, version) -> batches of stored name -> destinations
    using Batch = std::map<std::string, std::vector<ggml_tensor*>>;
    std::map<std::pair<uint64_t, VXVersion>, std::vector<Batch>> plan;
    // Destinations of one name share a batch only if type and shape agree, because load_batch
    // copies the first into the rest. If a name is wanted twice as F16 and once as F32, the first
    // batch gets both F16 tensors and a second batch gets the F32 one: two reads and one copy.
    auto add = [&plan](const TensorState* state, const std::string& name, ggml_tensor* tensor) {
        std::vector<Batch>& batches = plan[{state->source_id, state->version}];
        for (Batch& batch : batches) {
            auto found = batch.find(name);
            if (found == batch.end()) {
                batch[name].push_back(tensor);
                return;
            }
            // Comparing with the first is enough, since the others were added by matching it.
            const ggml_tensor* first = found->second.front();
            if (first->type == tensor->type && ggml_are_same_shape(first, tensor)) {
                found->second.push_back(tensor);
                return;
            }
        }
        batches.push_back(Batch{{name, {tensor}}});
    };

    for (TensorState* state : load_list) {
        ggml_tensor* tensor = state->tensor;
        if (tensor == nullptr) {
            continue;
        }
        if (state->sources.size() <= 1) {
            add(state, state->name, tensor);
            continue;
        }
        if (!in_host_memory(tensor)) {
            if (!load_tensor_parts(*state)) {
                return false;
            }
            continue;
        }
        const uint64_t total = ggml_nbytes(tensor);
        uint64_t offset      = 0;
        for (const TensorStorage& part : state->sources) {
            // Made without data at first, because its byte size has to be known before it is given
            // a place.
            ggml_tensor* view = part_view(parts_ctx.ctx, tensor, part, nullptr);
            const uint64_t size = ggml_nbytes(view);
            // Written as a subtraction so that it cannot overflow; offset never passes total. With
            // total 100 and offset 60, a part of 50 bytes is refused because only 40 are left.
            if (size > total - offset) {
                LOG_ERROR("tensor part '%s' does not fit in '%s'", part.name.c_str(), state->name.c_str());
                return false;
            }
            view->data   = (char*)tensor->data + offset;
            // Sharing the buffer makes later copies into the view take the same route as copies
            // into the whole tensor.
            view->buffer = tensor->buffer;
            add(state, part.name, view);
            offset += size;
        }
        // A gap at the end would leave part of the parameter unset, so the parts must add up to
        // exactly its size.
        if (offset != total) {
            LOG_ERROR("the parts of '%s' do not fill it", state->name.c_str());
            return false;
        }
    }

    for (const auto& [key, batches] : plan) {
        for (const Batch& batch : batches) {
            if (!load_batch(key.first, key.second, batch, true)) {
                return false;
            }
        }
    }
    // For the planned reads the flag is set only after every batch has succeeded, so a failed
    // batch does not leave them marked as loaded.
    for (TensorState* state : load_list) {
        state->params_loaded = true;
    }
    return true;
}

// Joins the parts end to end, in the order of state.sources, either directly in the tensor's host
// memory or in a staging vector that is uploaded in one piece.
bool ModelManager::load_tensor_parts(TensorState& state) {
    ggml_tensor* tensor = state.tensor;
    ScopedMetadataContext ctx(state.sources.size());
    if (ctx.ctx == nullptr) {
        LOG_ERROR("model manager cannot make a context for the parts of '%s'", state.name.c_str());
        return false;
    }
    const uint64_t total = ggml_nbytes(tensor);
    const bool host      = in_host_memory(tensor);
    std::vector<uint8_t> staging;
    if (!host) {
        // Staging needs as much host memory as the whole parameter. Running out is reported as a
        // failed load instead of letting the exception escape.
        try {
            staging.assign((size_t)total, 0);
        } catch (const std::bad_alloc&) {
            LOG_ERROR("model manager cannot stage the parts of '%s' (%.2f MB)", state.name.c_str(), mib(total));
            return false;
        }
    }
    char* target = host ? (char*)tensor->data : (char*)staging.data();

    std::map<std::string, std::vector<ggml_tensor*>> batch;
    uint64_t offset = 0;
    for (const TensorStorage& part : state.sources) {
        ggml_tensor* view   = part_view(ctx.ctx, tensor, part, nullptr);
        const uint64_t size = ggml_nbytes(view);
        if (size > total - offset) {
            LOG_ERROR("tensor part '%s' does not fit in '%s'", part.name.c_str(), state.name.c_str());
            return false;
        }
        view->data = target + offset;
        // Views into the staging vector keep a null buffer, which copy_tensor_data takes to mean
        // plain host memory.
        if (host) {
            view->buffer = tensor->buffer;
        }
        batch[part.name].push_back(view);
        offset += size;
    }
    if (offset != total) {
        LOG_ERROR("the parts of '%s' do not fill it", state.name.c_str());
        return false;
    }
    if (!load_batch(state.source_id, state.version, batch, false)) {
        return false;
    }
    // Uploaded only after all parts have arrived, so a failed read leaves the device tensor
    // unwritten. An empty parameter needs no upload.
    if (!host && total != 0) {
        ggml_backend_tensor_set(tensor, staging.data(), 0, (size_t)total);
    }
    state.params_loaded = true;
    return true;
}

// ---- releasing the parameter store -----------------------------------------------------

void ModelManager::free_params_storage_block(ParamsStorageBlock& block) {
    // Any compute copies of these parameters should be gone before this runs: while a parameter is
    // staged, its stored address sits in the shadow and would be put back later, pointing at freed
    // memory. The release conditions therefore test compute_staged unless forced.
    if (block.buffer != nullptr) {
        ggml_backend_buffer_free(block.buffer);
        block.buffer = nullptr;
    }
    block.mappings.clear();
    for (TensorState* state : block.states) {
        if (state == nullptr) {
            continue;
        }
        if (state->tensor != nullptr) {
            clear_placement(state->tensor);
        }
        // With both fields reset, the next request loads the parameter again, and no revision is
        // claimed for data that is gone.
        state->params_loaded = false;
        state->lora_revision = -1;
    }
    block.states.clear();
}

void ModelManager::erase_params_storage_block(ParamsStorageBlock* block) {
    // Looked up by address; a pointer that is not in the list is ignored.
    auto found = std::find_if(params_blocks.begin(), params_blocks.end(),
                              [block](const std::unique_ptr<ParamsStorageBlock>& b) { return b.get() == block; });
    if (found != params_blocks.end()) {
        free_params_storage_block(**found);
        params_blocks.erase(found);
    }
}

void ModelManager::release_params_storage_blocks(bool force, const std::set<TensorState*>* only) {
    // A block goes only as a whole, so one parameter that is in use, staged, not in Disk mode or
    // outside the given set keeps all of it. A null set means no restriction, and force skips the
    // tests altogether.
    release_params_storage_blocks_where([&](const ParamsStorageBlock& block) {
        return force || block.states.empty() ||
               std::all_of(block.states.begin(), block.states.end(), [only](const TensorState* s) {
                   return s == nullptr ||
                          (s->active_count == 0 && !s->compute_staged && s->mode == ResidencyMode::Disk &&
                           (only == nullptr || only->count(const_cast<TensorState*>(s)) != 0));
               });
    });
}

uint64_t ModelManager::release_idle_params(const std::set<ModelComponent>& components) {
    // Unlike release_params_storage_blocks, this ignores the residency mode, so idle Resident
    // parameters of the named components are released too. The result counts buffer bytes; a block
    // that only holds mappings adds 0.
    return release_params_storage_blocks_where([&](const ParamsStorageBlock& block) {
        return !block.states.empty() &&
               std::all_of(block.states.begin(), block.states.end(), [&](const TensorState* s) {
                   return s == nullptr ||
                          (s->active_count == 0 && !s->compute_staged && components.count(s->component) != 0);
               });
    });
}

uint64_t ModelManager::release_params_storage_blocks_where(
    const std::function<bool(const ParamsStorageBlock&)>& release) {
    std::map<ggml_backend_buffer_type_t, BufferTotals> totals;
    uint64_t released = 0;
    // The index moves on only when a block is kept, since erasing one shifts the next block into
    // the same position.
    for (size_t i = 0; i < params_blocks.size();) {
        ParamsStorageBlock& block = *params_blocks[i];
        if (!release(block)) {
            i++;
            continue;
        }
        // Type and size must be read before the block is freed.
        if (block.buffer != nullptr) {
            totals[ggml_backend_buffer_get_type(block.buffer)].add(block.buffer, block.states.size());
            released += ggml_backend_buffer_get_size(block.buffer);
        }
        free_params_storage_block(block);
        params_blocks.erase(params_blocks.begin() + (std::ptrdiff_t)i);
    }
    for (const auto& [buft, t] : totals) {
        LOG_VERBOSE("model manager released params backend buffers (%6.2f MB, %zu tensors, %zu blocks, %s) from %s",
                    mib(t.bytes), t.tensors, t.blocks, memory_kind(ggml_backend_buft_is_host(buft)),
                    ggml_backend_buft_name(buft));
    }
    return released;
}

// ---- compute copies --------------------------------------------------------------------

bool ModelManager::stage_tensors_to_compute_backend(const std::vector<TensorState*>& selected) {
    using GroupKey = std::tuple<ggml_backend_t, ggml_backend_buffer_type_t, uint64_t>;
    // Each combination of back-end, buffer type and source gets its own blocks, because a block
    // has a single buffer on a single back-end.
    std::map<GroupKey, std::vector<TensorState*>> groups;
    for (TensorState* state : selected) {
        if (state == nullptr || should_ignore(*state) || is_optional_missing_tensor(state->name)) {
            continue;
        }
        if (state->compute_backend == nullptr) {
            LOG_ERROR("model manager compute backend is null for tensor '%s'", state->name.c_str());
            return false;
        }
        if (state->params_backend == nullptr) {
            LOG_ERROR("model manager params backend is null for tensor '%s'", state->name.c_str());
            return false;
        }
        // Nothing to copy when the data is already on the compute back-end, when a custom
        // operation reads it where it is stored, or when a copy is in place. Staging twice would
        // make the stored address harder to restore.
        if (state->compute_backend == state->params_backend || state->usage_op == GGML_OP_CUSTOM ||
            state->compute_staged) {
            continue;
        }
        // Staging does not load anything by itself, so load_tensors_to_params_backend has to run
        // first.
        if (!state->params_loaded || state->tensor == nullptr || state->tensor->data == nullptr) {
            LOG_ERROR("model manager tensor '%s' is not loaded to params backend", state->name.c_str());
            return false;
        }
        ggml_backend_buffer_type_t buft = split_buffer_type_for(*state);
        if (buft == nullptr) {
            buft = ggml_backend_get_default_buffer_type(state->compute_backend);
        }
        groups[GroupKey{state->compute_backend, buft, state->source_id}].push_back(state);
    }

    for (const auto& [key, members] : groups) {
        const auto start                = std::chrono::steady_clock::now();
        ggml_backend_t backend          = std::get<0>(key);
        ggml_backend_buffer_type_t buft = std::get<1>(key);
        uint64_t bytes                  = 0;
        size_t blocks                   = 0;
        for (const auto& [chunk, total] : pack_chunks(members, buft)) {
            if (chunk.empty()) {
                continue;
            }
            auto block     = std::make_unique<ComputeStagingBlock>();
            block->backend = backend;
            block->ctx     = new_metadata_context(chunk.size(), &block->ctx_memory);
            // Blocks finished before a failure stay in compute_staging_blocks with their
            // parameters staged, and are freed through the normal release. Only the unfinished
            // block is undone here.
            if (block->ctx == nullptr) {
                LOG_ERROR("model manager cannot make a staging context for %zu tensors", chunk.size());
                free_metadata_context(nullptr, block->ctx_memory);
                return false;
            }
            for (TensorState* state : chunk) {
                ggml_tensor* shadow = ggml_dup_tensor(block->ctx, state->tensor);
                ggml_set_name(shadow, state->tensor->name);
                block->entries.emplace_back(state, shadow);
            }
            block->buffer = ggml_backend_alloc_ctx_tensors_from_buft(block->ctx, buft);
            if (block->buffer == nullptr) {
                LOG_ERROR("model manager alloc compute params backend buffer failed, num_tensors = %zu", chunk.size());
                free_metadata_context(block->ctx, block->ctx_memory);
                return false;
            }
            ggml_backend_buffer_set_usage(block->buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
            for (auto& [state, shadow] : block->entries) {
                // The copy must come before the swap, while the tensor still points at the stored
                // data. After the swap the tensor itself points at the compute copy, so graphs
                // that refer to it need no change, and the shadow remembers the stored placement.
                copy_tensor_data(state->tensor, shadow);
                std::swap(state->tensor->buffer, shadow->buffer);
                std::swap(state->tensor->data, shadow->data);
                std::swap(state->tensor->extra, shadow->extra);
                state->compute_staged = true;
            }
            // Waits for work queued on the back-end, so the copies are complete before the block
            // is put to use.
            ggml_backend_synchronize(backend);
            bytes += ggml_backend_buffer_get_size(block->buffer);
            blocks++;
            compute_staging_blocks.push_back(std::move(block));
        }
        LOG_VERBOSE("model manager staged compute params (%6.2f MB, %zu tensors, %zu blocks) to %s, taking %.2fs",
                    mib(bytes), members.size(), blocks, ggml_backend_name(backend),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return true;
}

void ModelManager::free_compute_staging_block(ComputeStagingBlock& block) {
    for (auto& [state, shadow] : block.entries) {
        if (state != nullptr && state->tensor != nullptr) {
            // Gives the parameter its stored address back before the buffer below is freed. The
            // shadow is cleared, as the placement belongs to the parameter again.
            state->tensor->buffer = shadow->buffer;
            state->tensor->data   = shadow->data;
            state->tensor->extra  = shadow->extra;
            clear_placement(shadow);
            state->compute_staged = false;
            // The copy is dropped with whatever was applied to it, so its revision must not be
            // taken for that of the stored data.
            state->lora_revision  = -1;
        }
    }
    if (block.buffer != nullptr) {
        ggml_backend_buffer_free(block.buffer);
        block.buffer = nullptr;
    }
    // The shadows live in this context, so it can go only after the loop above has read them.
    free_metadata_context(block.ctx, block.ctx_memory);
    block.ctx        = nullptr;
    block.ctx_memory = nullptr;
    block.entries.clear();
}

void ModelManager::release_compute_staging_blocks(bool force, const std::set<TensorState*>* only) {
    std::map<ggml_backend_t, BufferTotals> totals;
    for (size_t i = 0; i < compute_staging_blocks.size();) {
        ComputeStagingBlock& block = *compute_staging_blocks[i];
        bool keep                  = false;
        // One entry that is in use or outside the given set keeps the block, as its buffer cannot
        // be freed in part. With force neither test is made, and a null set sets no limit.
        if (!force) {
            for (const auto& entry : block.entries) {
                if (entry.first->active_count != 0 || (only != nullptr && only->count(entry.first) == 0)) {
                    keep = true;
                    break;
                }
            }
        }
        if (keep) {
            i++;
            continue;
        }
        // Added up before the block is freed, because freeing clears both the buffer and the
        // entries.
        if (block.buffer != nullptr) {
            totals[block.backend].add(block.buffer, block.entries.size());
        }
        free_compute_staging_block(block);
        compute_staging_blocks.erase(compute_staging_blocks.begin() + (std::ptrdiff_t)i);
    }
    for (const auto& [backend, t] : totals) {
        LOG_DEBUG("model manager released compute params (%6.2f MB, %zu tensors, %zu blocks) from %s",
                  (double)((float)t.bytes / 1048576.0f), t.tensors, t.blocks,
                  backend != nullptr ? ggml_backend_name(backend) : "unknown");
    }
}

// ---- buffer-type probes ----------------------------------------------------------------

bool device_supports_param_op(ggml_backend_dev_t device, ggml_tensor* tensor, ggml_op op,
                              ggml_backend_buffer_type_t buft) {
    // With no operation there is nothing to support, so the other arguments may even be null.
    if (op == GGML_OP_NONE) {
        return true;
    }
    // The probe borrows the tensor's buffer field, so the parameter must not be placed yet.
    if (device == nullptr || tensor == nullptr || buft == nullptr || tensor->buffer != nullptr) {
        return false;
    }
    if (op != GGML_OP_GET_ROWS && op != GGML_OP_CUSTOM) {
        return false;
    }
    // Two tensors are enough for either case: the row index and the result for GGML_OP_GET_ROWS, a
    // single node for GGML_OP_CUSTOM.
    ScopedMetadataContext scratch(2);
    if (scratch.ctx == nullptr) {
        return false;
    }
    ggml_tensor* probe = nullptr;
    if (op == GGML_OP_GET_ROWS) {
        // one row per matrix of the parameter
        ggml_tensor* index = ggml_new_tensor_3d(scratch.ctx, GGML_TYPE_I32, 1, tensor->ne[2], tensor->ne[3]);
        // ggml_get_rows wants the index to match the parameter's outer dimensions. For a parameter
        // of 64 x 100 x 3 x 1, the index is 1 x 3 x 1: one row from each of the three matrices.
        probe              = ggml_get_rows(scratch.ctx, tensor, index);
    } else {
        // Built by hand, since the node is only shown to the device for its answer and is not
        // computed.
        probe         = ggml_new_tensor_1d(scratch.ctx, GGML_TYPE_F32, 1);
        probe->op     = GGML_OP_CUSTOM;
        probe->src[0] = tensor;
    }
    // A buffer of size 0 is enough, because it is there only to tell the device which buffer type
    // the parameter would have.
    ggml_backend_buffer_t empty = ggml_backend_buft_alloc_buffer(buft, 0);
    if (empty == nullptr) {
        return false;
    }
    tensor->buffer       = empty;
    const bool supported = ggml_backend_dev_supports_op(device, probe);
    ggml_backend_buffer_free(empty);
    // The field must be null again after the probe: it would point at a freed buffer, and
    // alloc_params_buffers refuses a tensor that already has one.
    tensor->buffer = nullptr;
    return supported;
}
