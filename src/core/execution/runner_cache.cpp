/*
 * Copies tensor values out of a graph's compute memory into buffers owned by one record per value,
 * so that they outlive the run that made them. In the runner cache a value goes from staged during
 * the build, to captured after the graph or segment has run, to resident when graph_end commits.
 * The graph-cut cache has a single map, filled by bind_outputs before a segment runs or by capture
 * after it, and thinned by prune. Each size estimate skips the same tensors as the capture it
 * predicts, so the two selections must change together.
 */
#include "core/execution/runner_cache.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "core/log.h"

namespace vx {

namespace {

// The ceiling at which byte sums stick, and the answer when a size cannot be determined.
constexpr uint64_t kUnlimitedBytes = std::numeric_limits<uint64_t>::max();

// Tests before adding, because the sum itself would wrap: with b = 10, an a above the maximum
// minus 10 gives the maximum.
uint64_t add_bytes_saturating(uint64_t a, uint64_t b) { return a > kUnlimitedBytes - b ? kUnlimitedBytes : a + b; }

// 100 bytes at alignment 64 leave a rest of 36, so 28 are added to give 128. An alignment of 0 or
// 1 returns early, which also keeps the modulo from dividing by zero.
uint64_t round_up_saturating(uint64_t bytes, uint64_t alignment) {
    if (alignment <= 1) {
        return bytes;
    }
    const uint64_t rest = bytes % alignment;
    return rest == 0 ? bytes : add_bytes_saturating(bytes, alignment - rest);
}

// Bytes of the records held in non-host buffers of the device.
uint64_t device_bytes(const CachedTensorMap& records, ggml_backend_dev_t device, uint64_t total) {
    // `total` comes in as a running sum, so calls over several maps can be chained. Whole buffers
    // are counted, including what the allocator added for alignment, not just the tensor's bytes.
    for (const auto& entry : records) {
        const ggml_backend_buffer_t buffer = entry.second ? entry.second->buffer : nullptr;
        if (buffer == nullptr || ggml_backend_buffer_is_host(buffer)) {
            continue;
        }
        if (ggml_backend_buft_get_device(ggml_backend_buffer_get_type(buffer)) != device) {
            continue;
        }
        total = add_bytes_saturating(total, ggml_backend_buffer_get_size(buffer));
    }
    return total;
}

const char* log_text(const char* text) { return text != nullptr ? text : ""; }

} // namespace

// ---- CachedTensor ------------------------------------------------------------------------

CachedTensor::~CachedTensor() {
    // Either pointer can still be null here, since allocate drops a half-built record when a step
    // fails.
    if (buffer != nullptr) {
        ggml_backend_buffer_free(buffer);
    }
    if (ctx != nullptr) {
        ggml_free(ctx);
    }
}

std::unique_ptr<CachedTensor> CachedTensor::allocate(ggml_backend_t backend, const std::string& name,
                                                     const ggml_tensor* source) {
    GGML_ASSERT(backend != nullptr);
    GGML_ASSERT(source != nullptr);
    auto record = std::make_unique<CachedTensor>();
    // The last field is no_alloc: the context holds tensor headers only, and the data goes into
    // the back-end buffer made below.
    ggml_init_params params = {2 * ggml_tensor_overhead(), nullptr, true};
    record->ctx             = ggml_init(params);
    if (record->ctx == nullptr) {
        return nullptr;
    }
    record->tensor = ggml_dup_tensor(record->ctx, source);
    // ggml_dup_tensor gives packed strides, but copy moves raw bytes, so the record needs the
    // source's layout. A transposed float tensor with extents 3 x 4 may have strides 16 and 4,
    // where the duplicate would get 4 and 12 and read the values in the wrong order. This has to
    // come before the buffer is allocated, because the tensor's size follows from its strides.
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        record->tensor->nb[i] = source->nb[i];
    }
    ggml_set_name(record->tensor, name.c_str());
    record->buffer = ggml_backend_alloc_ctx_tensors(record->ctx, backend);
    if (record->buffer == nullptr) {
        return nullptr; // the record frees its context
    }
    return record;
}

std::unique_ptr<CachedTensor> CachedTensor::copy(ggml_backend_t backend, const std::string& name, ggml_tensor* source,
                                                 int* status) {
    auto set_status = [status](int value) {
        if (status != nullptr) {
            *status = value;
        }
    };
    // Without storage there is nothing to read (a view reads through its owner).
    if (source == nullptr || ggml_graph_cut::tensor_buffer(source) == nullptr || source->data == nullptr) {
        set_status(GGML_STATUS_FAILED);
        return nullptr;
    }
    std::unique_ptr<CachedTensor> record = allocate(backend, name, source);
    if (!record) {
        set_status(GGML_STATUS_ALLOC_FAILED);
        return nullptr;
    }
    // Only a contiguous tensor that owns its storage is copied directly; a view or a tensor with
    // gaps goes through host memory.
    if (source->view_src == nullptr && ggml_is_contiguous(source) && source->buffer != nullptr) {
        ggml_backend_tensor_copy(source, record->tensor);
    } else {
        // ggml_nbytes spans from the first to the last byte the strides reach, gaps included. The
        // record has the same strides, so the same span fits it unchanged.
        const size_t bytes = ggml_nbytes(source);
        std::vector<uint8_t> host(bytes, 0);
        ggml_backend_tensor_get(source, host.data(), 0, bytes);
        ggml_backend_tensor_set(record->tensor, host.data(), 0, bytes);
    }
    set_status(GGML_STATUS_SUCCESS);
    return record;
}

std::unordered_set<const ggml_tensor*> cache_graph_tensors(ggml_cgraph* graph) {
    std::unordered_set<const ggml_tensor*> tensors;
    // With an empty set, pending_bytes and capture skip every staged tensor.
    if (graph == nullptr) {
        return tensors;
    }
    const int n_nodes = ggml_graph_n_nodes(graph);
    const int n_leafs = ggml_graph_cut::leaf_count(graph);
    tensors.reserve(static_cast<size_t>(n_nodes) + static_cast<size_t>(n_leafs));
    for (int i = 0; i < n_nodes; ++i) {
        tensors.insert(ggml_graph_node(graph, i));
    }
    for (int i = 0; i < n_leafs; ++i) {
        tensors.insert(ggml_graph_cut::leaf_tensor(graph, i));
    }
    return tensors;
}

// ---- RunnerCache ---------------------------------------------------------------------------

RunnerCache::RunnerCache(ggml_backend_t backend) : backend_(backend) {}

ggml_tensor* RunnerCache::get(const std::string& name) const {
    auto it = resident_.find(name);
    return it != resident_.end() && it->second ? it->second->tensor : nullptr;
}

// The map borrows the pointer, so the graph's tensors must stay alive until graph_end or clear
// drops the entry.
void RunnerCache::stage(const std::string& name, ggml_tensor* tensor) {
    if (tensor == nullptr) {
        return;
    }
    ggml_set_output(tensor); // the allocator keeps the value until capture
    staged_[name] = tensor;
}

uint64_t RunnerCache::pending_bytes(ggml_cgraph* graph) const {
    if (staged_.empty()) {
        return 0;
    }
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend_);
    if (buft == nullptr) {
        // Without a buffer type nothing can be measured, so the result is a size that no smaller
        // budget covers.
        return kUnlimitedBytes;
    }
    const uint64_t alignment = ggml_backend_buft_get_alignment(buft);
    const auto tensors       = cache_graph_tensors(graph);
    uint64_t total           = 0;
    for (const auto& entry : staged_) {
        if (entry.second == nullptr || captured_.count(entry.first) != 0 || tensors.count(entry.second) == 0) {
            continue;
        }
        // Each value gets a buffer of its own and is rounded up separately: two values of 100
        // bytes at alignment 64 count as 256, not 200.
        total = add_bytes_saturating(total,
                               round_up_saturating(ggml_backend_buft_get_alloc_size(buft, entry.second), alignment));
    }
    return total;
}

// Can run once per segment: a staged tensor that is not in this graph stays staged for a later
// call. If a copy fails, the earlier ones stay in captured_ until graph_end or clear.
int RunnerCache::capture(ggml_cgraph* graph) {
    if (staged_.empty()) {
        return GGML_STATUS_SUCCESS;
    }
    const auto tensors = cache_graph_tensors(graph);
    for (const auto& output : staged_) {
        // A name is copied once per task; staging another tensor under a captured name does not
        // replace the copy.
        if (output.second == nullptr || captured_.count(output.first) != 0 || tensors.count(output.second) == 0) {
            continue;
        }
        GGML_ASSERT(ggml_is_contiguous(output.second));
        int status                          = GGML_STATUS_SUCCESS;
        std::unique_ptr<CachedTensor> record = CachedTensor::copy(backend_, output.first, output.second, &status);
        if (!record) {
            return status;
        }
        captured_[output.first] = std::move(record);
    }
    // Waits for work still queued on the back-end before reporting success.
    ggml_backend_synchronize(backend_);
    return GGML_STATUS_SUCCESS;
}

void RunnerCache::graph_end(bool commit) {
    if (commit) {
        for (auto& entry : captured_) {
            // Replacing a resident record frees its buffer, so a tensor that get returned earlier
            // for this name must no longer be used.
            resident_[entry.first] = std::move(entry.second);
        }
    }
    captured_.clear();
    staged_.clear();
}

void RunnerCache::clear() {
    captured_.clear();
    staged_.clear();
    resident_.clear();
}

// Captured values already occupy memory before they are committed. While an 8 MB resident value is
// being replaced by an 8 MB captured one, both count, 16 MB in total, until graph_end.
uint64_t RunnerCache::resident_bytes(ggml_backend_dev_t device) const {
    return device_bytes(captured_, device, device_bytes(resident_, device, 0));
}

// ---- GraphCutTensorCache -------------------------------------------------------------------

GraphCutTensorCache::GraphCutTensorCache(ggml_backend_t backend) : backend_(backend) {}

ggml_tensor* GraphCutTensorCache::get(const std::string& name) const {
    auto it = entries_.find(name);
    return it != entries_.end() && it->second ? it->second->tensor : nullptr;
}

uint64_t GraphCutTensorCache::resident_bytes(ggml_backend_dev_t device) const {
    return device_bytes(entries_, device, 0);
}

// A view's result lands in its source's memory and a tensor without an operation is not computed
// at all, so running the segment would fill cache memory for neither.
bool GraphCutTensorCache::can_bind_output(ggml_backend_t backend, const ggml_tensor* tensor) {
    return backend != nullptr && tensor != nullptr && tensor->view_src == nullptr && tensor->op != GGML_OP_NONE &&
           ggml_is_contiguous(tensor) && ggml_backend_supports_op(backend, tensor);
}

// Must follow SegmentGraphBindings::reset, which clears the storage of the segment's nodes, and
// come before the segment's memory is allocated, so that the allocator finds these tensors already
// placed. Names within the set must differ, because a second record under a name frees the memory
// the first tensor was given.
bool GraphCutTensorCache::bind_outputs(const std::unordered_set<ggml_tensor*>& tensors) {
    for (ggml_tensor* tensor : tensors) {
        if (tensor == nullptr) {
            continue;
        }
        const std::string name               = tensor->name;
        std::unique_ptr<CachedTensor> record = CachedTensor::allocate(backend_, name, tensor);
        if (!record) {
            return false;
        }
        // The segment computes the value straight into cache memory.
        tensor->buffer = record->tensor->buffer;
        tensor->data   = record->tensor->data;
        tensor->extra  = record->tensor->extra;
        entries_[name] = std::move(record);
    }
    return true;
}

namespace {

// The segment's i-th output when it is a cut tensor that later segments read
// and that does not already compute into its entry's memory; null otherwise.
ggml_tensor* output_to_capture(const CachedTensorMap& entries, ggml_cgraph* gf, const ggml_graph_cut::Segment& segment,
                               size_t i) {
    ggml_tensor* node = ggml_graph_cut::output_tensor(gf, segment, i);
    if (!ggml_graph_cut::is_graph_cut_tensor(node) || segment.keep_after.count(node->name) == 0) {
        return nullptr;
    }
    auto it          = entries.find(node->name);
    // A matching name is not enough, as the entry may hold a separate copy. Only the same buffer
    // and address show that the node computed into the entry.
    const bool bound = it != entries.end() && it->second && it->second->tensor->buffer == node->buffer &&
                       it->second->tensor->data == node->data;
    return bound ? nullptr : node;
}

} // namespace

uint64_t GraphCutTensorCache::estimate_output_bytes(ggml_cgraph* gf, const ggml_graph_cut::Segment& segment) const {
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend_);
    // Checked before the outputs, so the maximum is returned even for a segment that has none.
    if (buft == nullptr) {
        return kUnlimitedBytes;
    }
    if (segment.outputs.empty()) {
        return 0;
    }
    const uint64_t alignment = ggml_backend_buft_get_alignment(buft);
    uint64_t total           = 0;
    for (size_t i = 0; i < segment.outputs.size(); ++i) {
        ggml_tensor* node = output_to_capture(entries_, gf, segment, i);
        if (node == nullptr) {
            continue;
        }
        // Sized by the tensor that capture copies, which need not be the cut node itself.
        ggml_tensor* source = ggml_graph_cut::cache_source_tensor(node);
        total = add_bytes_saturating(total, round_up_saturating(ggml_backend_buft_get_alloc_size(buft, source), alignment));
    }
    return total;
}

void GraphCutTensorCache::prune(const std::unordered_set<std::string>& names) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (names.count(it->first) == 0) {
            // Erasing frees the entry's buffer, so no tensor that is still to be read or computed
            // may point into it.
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

int GraphCutTensorCache::capture(ggml_cgraph* gf, const ggml_graph_cut::Segment& segment, const char* log_name) {
    if (segment.outputs.empty()) {
        // Even with nothing to copy, success means the segment's queued work has finished.
        ggml_backend_synchronize(backend_);
        return GGML_STATUS_SUCCESS;
    }
    uint64_t added_bytes = 0;
    size_t added_count   = 0;
    for (size_t i = 0; i < segment.outputs.size(); ++i) {
        ggml_tensor* node = output_to_capture(entries_, gf, segment, i);
        if (node == nullptr) {
            continue;
        }
        // The entry goes under the cut node's name although its bytes come from the cache source
        // tensor; later lookups use the cut name.
        const std::string name = node->name;
        int status = GGML_STATUS_SUCCESS;
        std::unique_ptr<CachedTensor> record =
            CachedTensor::copy(backend_, name, ggml_graph_cut::cache_source_tensor(node), &status);
        // Entries captured before the failure stay in the cache.
        if (!record) {
            LOG_ERROR("%s failed to capture graph cut tensor: %s", log_text(log_name), name.c_str());
            return status;
        }
        added_bytes    = add_bytes_saturating(added_bytes, ggml_backend_buffer_get_size(record->buffer));
        entries_[name] = std::move(record);
        ++added_count;
    }
    ggml_backend_synchronize(backend_);
    if (added_count > 0) {
        LOG_DEBUG("%s graph cut cache added %6.2f MB (%zu tensors)", log_text(log_name),
                  static_cast<double>(added_bytes) / (1024.0 * 1024.0), added_count);
    }
    return GGML_STATUS_SUCCESS;
}

} // namespace vx
