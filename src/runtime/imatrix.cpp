/*
 * Accumulates, per weight tensor, the sum of squared input activations of matrix products, and
 * reads and writes those sums as a binary file. Once collection is enabled, the backend calls back
 * for graph nodes: the asking call selects the products worth reading, and the later call adds
 * their activations to the statistics under a lock. Plain products keep one sum per input channel,
 * expert products one per expert and channel. Saving turns the sums into means scaled by the call
 * count, a form that loading can merge back into the running statistics.
 */
#include "runtime/imatrix.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "veltrix.h"

namespace {

// The one instance that the callback, the accessor and the C entry points share, so loaded and
// freshly collected statistics end up in the same map.
IMatrixCollector imatrix_collector;

bool collect_callback(ggml_tensor* node, bool ask, void* user_data) {
    return imatrix_collector.collect_imatrix(node, ask, user_data);
}

// The weight's name: its tensor name, or the part between the first two '#'.
std::string weight_name(const ggml_tensor* weight) {
    // "gpu#model.w#0" gives "model.w", "a#b" gives "b", and a name without '#' is kept whole.
    // Copies of a weight that carry such a decoration therefore add to the same entry as the
    // weight itself.
    std::string name = weight->name;
    const size_t first = name.find('#');
    if (first == std::string::npos) {
        return name;
    }
    const size_t second = name.find('#', first + 1);
    return name.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

bool starts_with_any(const std::string& name, std::initializer_list<const char*> prefixes) {
    for (const char* p : prefixes) {
        if (name.compare(0, std::strlen(p), p) == 0) {
            return true;
        }
    }
    return false;
}

// A tensor without a buffer counts as host memory, so its data pointer is read directly.
bool in_host_memory(const ggml_tensor* t) { return t->buffer == nullptr || ggml_backend_buffer_is_host(t->buffer); }

// Base address of the activations on the host: the tensor's own data, or a
// copy of its bytes (from its first to its last element) in `copy`.
const char* host_bytes(const ggml_tensor* t, std::vector<float>& copy) {
    if (in_host_memory(t)) {
        return (const char*)t->data;
    }
    const size_t bytes = ggml_nbytes(t);
    // Rounds up to whole floats: 10 bytes need (10 + 3) / 4 = 3 elements. The returned pointer is
    // valid only until `copy` is next resized, and the tensor's own strides still apply to it.
    copy.resize((bytes + sizeof(float) - 1) / sizeof(float));
    ggml_backend_tensor_get(t, copy.data(), 0, bytes);
    return (const char*)copy.data();
}

// sums[c] += x[c]^2 and counts[c] += 1 for every finite x[c]; written without
// branches so the compiler can vectorise it.
void add_finite_squares(const float* x, float* sums, int32_t* counts, int64_t n) {
    for (int64_t c = 0; c < n; c++) {
        const float v    = x[c];
        const bool valid = std::fabs(v) <= std::numeric_limits<float>::max(); // false for NaN and infinities
        // The square of a finite value can still overflow to infinity, so the caller has to check
        // the sums afterwards.
        sums[c] += valid ? v * v : 0.0f;
        counts[c] += valid ? 1 : 0;
    }
}

// Copies raw bytes in the machine's own layout, so the file must have been written with the same
// byte order. A short read returns false.
template <typename T>
bool read_value(std::ifstream& in, T& value) {
    return (bool)in.read((char*)&value, sizeof(T));
}

} // namespace

IMatrixCollector& get_imatrix_collector() { return imatrix_collector; }

// Serves both phases of the evaluation callback: with `ask` set it only says whether the node's
// data is wanted, otherwise the node is computed and its activations can be read. In the products
// handled here src[0] is the weight and src[1] the activations.
bool IMatrixCollector::collect_imatrix(ggml_tensor* node, bool ask, void*) {
    if (node == nullptr || (node->op != GGML_OP_MUL_MAT && node->op != GGML_OP_MUL_MAT_ID)) {
        return false;
    }
    const ggml_tensor* weight = node->src[0];
    const ggml_tensor* act    = node->src[1];
    if (weight == nullptr || act == nullptr) {
        return false;
    }
    const bool experts     = node->op == GGML_OP_MUL_MAT_ID;
    const std::string name = weight_name(weight);
    if (ask) {
        if (act->type != GGML_TYPE_F32 || act->nb[0] != sizeof(float)) {
            return false; // only float rows can be read as activations
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stopped.count(name) != 0) {
                return false;
            }
        }
        // Expert products are accepted whatever their name; plain products only under these model
        // prefixes.
        return experts || starts_with_any(name, {"model.", "cond_stage_model.", "text_encoders."});
    }

    // Held to the end, because the statistics, the stopped names and both copy buffers are shared
    // between calls.
    std::lock_guard<std::mutex> guard(lock);
    // Must run with the lock held, since it changes the set the asking phase consults. Once a name
    // is in it, later nodes of that weight are declined before their data is fetched.
    auto stop = [&](const char* what) {
        LOG_ERROR("importance matrix: %s; collection for %s stops", what, name.c_str());
        stopped.insert(name);
        return false;
    };
    const int64_t C = act->ne[0];
    const char* base = host_bytes(act, activation_copy);

    if (experts) {
        const ggml_tensor* ids = node->src[2];
        // The ids hold one column per activation batch, listing the experts chosen for it, so the
        // two dimensions have to agree before the loops below index both with r.
        if (ids == nullptr || ids->type != GGML_TYPE_I32 || ids->ne[1] != act->ne[2]) {
            return stop("expert ids do not match the activations (ids->ne[1] == src1->ne[2])");
        }
        const int64_t n_experts = weight->ne[2];
        ids_copy.resize(ggml_nbytes(ids));
        if (in_host_memory(ids)) {
            std::memcpy(ids_copy.data(), ids->data, ggml_nbytes(ids));
        } else {
            ggml_backend_tensor_get(ids, ids_copy.data(), 0, ggml_nbytes(ids));
        }
        IMatrixStats& e = stats[name];
        e.calls++;
        if (e.sums.empty()) {
            // Each expert owns a consecutive block of C values: with C = 4, expert 2 uses
            // positions 8 to 11.
            e.sums.assign((size_t)(n_experts * C), 0.0f);
            e.counts.assign((size_t)(n_experts * C), 0);
        } else if ((int64_t)e.sums.size() != n_experts * C) {
            LOG_ERROR("inconsistent size for %s (%d vs %d)\n", name.c_str(), (int)e.sums.size(),
                      (int)(n_experts * C));
            return stop("inconsistent size");
        }
        // Rescans all ids once per expert, so one expert's block is filled before the next is
        // begun.
        for (int64_t ex = 0; ex < n_experts; ex++) {
            for (int64_t r = 0; r < ids->ne[1]; r++) {
                for (int64_t i = 0; i < ids->ne[0]; i++) {
                    int32_t id = 0;
                    std::memcpy(&id, ids_copy.data() + i * ids->nb[0] + r * ids->nb[1], sizeof(id));
                    if (id == -1) {
                        continue; // a skipped slot: the product zeroes its row
                    }
                    if (id < 0 || id >= n_experts) {
                        return stop("expert id out of range (excur >= 0 && excur < n_as)");
                    }
                    if (id != ex) {
                        continue;
                    }
                    // The modulo repeats activations when there are fewer rows than chosen
                    // experts: with ne[1] = 1, slots 0, 1 and 2 all read row 0.
                    const float* x = (const float*)(base + (i % act->ne[1]) * act->nb[1] + r * act->nb[2]);
                    float* sums    = e.sums.data() + ex * C;
                    int32_t* counts = e.counts.data() + ex * C;
                    for (int64_t c = 0; c < C; c++) {
                        sums[c] += x[c] * x[c];
                        counts[c]++;
                        // Unlike the plain path, nothing is filtered here, so a single NaN or
                        // infinite activation ends collection for this weight.
                        if (!std::isfinite(sums[c])) {
                            LOG_ERROR("%f detected in %s\n", sums[c], name.c_str());
                            return stop("non-finite sum");
                        }
                    }
                }
            }
        }
        return true;
    }

    IMatrixStats& e = stats[name];
    if (e.sums.empty()) {
        e.sums.assign((size_t)C, 0.0f);
        e.counts.assign((size_t)C, 0);
    } else if ((int64_t)e.sums.size() != C) {
        LOG_WARN("inconsistent size for %s (%d vs %d)\n", name.c_str(), (int)e.sums.size(), (int)C);
        return stop("inconsistent size");
    }
    // Counts nodes, not rows: a node with 6 rows adds 1 here but up to 6 to each channel's count.
    // Saving relies on both numbers.
    e.calls++;
    float* sums     = e.sums.data();
    int32_t* counts = e.counts.data();
    for (int64_t i3 = 0; i3 < act->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < act->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < act->ne[1]; i1++) {
                const float* x = (const float*)(base + i1 * act->nb[1] + i2 * act->nb[2] + i3 * act->nb[3]);
                add_finite_squares(x, sums, counts, C);
            }
        }
    }
    // One check after all rows is enough: only non-negative terms are added, so a sum that reached
    // infinity cannot become finite again.
    for (int64_t c = 0; c < C; c++) {
        if (!std::isfinite(sums[c])) {
            LOG_WARN("%f detected in %s\n", sums[c], name.c_str());
            return stop("non-finite sum");
        }
    }
    return true;
}

// Merges the file into the current statistics instead of replacing them, so several files can be
// loaded in turn. Each entry is a name length, the name, the call count, the value count and then
// the floats.
bool IMatrixCollector::load_imatrix(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        LOG_ERROR("failed to open %s\n", path);
        return false;
    }
    int32_t n_entries = 0;
    if (!read_value(in, n_entries) || n_entries <= 0) {
        LOG_ERROR("no data in file %s\n", path);
        return false;
    }
    for (int32_t i = 0; i < n_entries; i++) {
        int32_t length = 0;
        std::string name;
        if (!read_value(in, length) || length < 0) {
            LOG_ERROR("failed reading name for entry %d from %s\n", i + 1, path);
            return false;
        }
        name.resize((size_t)length);
        if (length > 0 && !in.read(&name[0], length)) {
            LOG_ERROR("failed reading name for entry %d from %s\n", i + 1, path);
            return false;
        }
        int32_t calls = 0, n_values = 0;
        if (!read_value(in, calls) || !read_value(in, n_values) || n_values <= 0) {
            LOG_ERROR("failed reading number of values for entry %d\n", i);
            // Clears the whole map, including statistics that were there before this call.
            stats.clear();
            return false;
        }
        IMatrixStats& e = stats[name];
        if (e.sums.empty()) {
            e.sums.assign((size_t)n_values, 0.0f);
            e.counts.assign((size_t)n_values, 0);
        } else if ((int32_t)e.sums.size() != n_values) {
            LOG_ERROR("inconsistent size for a repeated entry (%d vs %d)\n", (int)e.sums.size(), n_values);
            stats.clear();
            return false;
        }
        std::vector<float> values((size_t)n_values);
        if (!in.read((char*)values.data(), (std::streamsize)(values.size() * sizeof(float)))) {
            LOG_ERROR("failed reading data for entry %d\n", i);
            stats.clear();
            return false;
        }
        for (size_t j = 0; j < values.size(); j++) {
            e.sums[j] += values[j];
            // The file has one call count per entry, so every position receives the same count.
            // The stored values were scaled by that number, which keeps sum / count equal to the
            // original mean.
            e.counts[j] += calls;
        }
        e.calls += calls;
    }
    return true;
}

void IMatrixCollector::save_imatrix(std::string path, int32_t call_count) const {
    // "m.dat" with 20 becomes "m.dat.at_20"; zero or a negative count leaves the path as it is.
    if (call_count > 0) {
        path += ".at_" + std::to_string(call_count);
    }
    // The entry count precedes the entries in the file, so the entries to write are chosen first.
    // The pointers stay valid because the map is not changed here.
    std::vector<const std::pair<const std::string, IMatrixStats>*> written;
    for (const auto& entry : stats) {
        const IMatrixStats& e = entry.second;
        if (e.sums.empty()) {
            continue;
        }
        size_t empty_positions = 0;
        for (int32_t count : e.counts) {
            empty_positions += count == 0 ? 1 : 0;
        }
        if (empty_positions == e.counts.size()) {
            LOG_WARN("entry '%40s' has no data - skipping\n", entry.first.c_str());
            continue;
        }
        // One position without samples excludes the whole entry, which also keeps the division
        // below from meeting a zero count. With 4 experts of which one was never chosen, 75% is
        // filled and the entry is skipped.
        if (empty_positions > 0) {
            LOG_WARN("entry '%40s' has partial data (%.2f%%) - skipping\n", entry.first.c_str(),
                     100.0 * (double)(e.counts.size() - empty_positions) / (double)e.counts.size());
            continue;
        }
        written.push_back(&entry);
    }
    if (written.size() < stats.size()) {
        LOG_WARN("storing only %zu out of %zu entries\n", written.size(), stats.size());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const int32_t n_entries = (int32_t)written.size();
    out.write((const char*)&n_entries, sizeof(n_entries));
    for (const auto* entry : written) {
        const IMatrixStats& e  = entry->second;
        const int32_t length   = (int32_t)entry->first.size();
        const int32_t n_values = (int32_t)e.sums.size();
        out.write((const char*)&length, sizeof(length));
        out.write(entry->first.data(), length);
        out.write((const char*)&e.calls, sizeof(e.calls));
        out.write((const char*)&n_values, sizeof(n_values));
        for (size_t j = 0; j < e.sums.size(); j++) {
            // Mean square times calls: sum 12, count 6 and 2 calls store 4. Loading that gives sum
            // 4 and count 2, again a mean of 2.
            const float value = e.sums[j] / (float)e.counts[j] * (float)e.calls;
            out.write((const char*)&value, sizeof(value));
        }
    }
    // Trails the entries; loading stops after the last entry and does not read it.
    out.write((const char*)&last_call, sizeof(last_call));
}

extern "C" bool vx_load_imatrix(const char* path) { return imatrix_collector.load_imatrix(path); }

// The -1 keeps the path without a suffix.
extern "C" void vx_save_imatrix(const char* path) { imatrix_collector.save_imatrix(path, -1); }

extern "C" void vx_enable_imatrix_collection(void) { vx_set_backend_eval_callback(collect_callback, nullptr); }

// Only removes the callback; what was collected stays in memory and can still be saved.
extern "C" void vx_disable_imatrix_collection(void) { vx_set_backend_eval_callback(nullptr, nullptr); }
