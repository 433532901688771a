/*
 * Tags tensors as cut points through their names, turns --max-vram text into a byte budget for
 * each back-end, and finds the tensors that a segment refers to by index. Budget data runs from
 * parse, through canonicalize_backend_keys, to bytes_for_backend, which resolves a GiB figure with
 * resolve_max_vram_gib and converts it with max_vram_gib_to_bytes. The keys must be canonicalized
 * before the first lookup, because lookups use lower-case names while parse keeps the case as
 * typed. Results are memoised in resolved_bytes, so code that changes a budget has to clear that
 * map.
 */
#include "core/graph/ggml_graph_cut.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "core/graph/ggml_extend_backend.h"
#include "core/log.h"
#include "core/text/arg_parse.h"
#include "core/util.h"
#include "ggml-graph.h"

namespace vx {
namespace ggml_graph_cut {

namespace {

// Held as a double so that fractional budgets convert properly: 0.5 GiB becomes 536870912 bytes.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

} // namespace

// Group "enc" and name "b0" give "ggml_runner_cut:enc|b0|", 23 characters. The closing bar is what
// is_graph_cut_tensor looks for at the end.
std::string make_graph_cut_name(const std::string& group, const std::string& name) {
    return std::string(kCutPrefix) + group + "|" + name + "|";
}

void mark_graph_cut(ggml_tensor* tensor, const std::string& group, const std::string& name) {
    if (tensor == nullptr) {
        return;
    }
    // The tensor's name field has a fixed size and ggml_set_name truncates to it. Group and name
    // must be short enough to keep the closing bar, or the tensor no longer counts as a cut.
    ggml_set_name(tensor, make_graph_cut_name(group, name).c_str());
}

bool is_graph_cut_tensor(const ggml_tensor* tensor) {
    if (tensor == nullptr) {
        return false;
    }
    const size_t length = strnlen(tensor->name, sizeof(tensor->name));
    if (length == 0 || length <= kCutPrefixLength) {
        // The bare prefix has no terminator of its own.
        return false;
    }
    return std::strncmp(tensor->name, kCutPrefix, kCutPrefixLength) == 0 && tensor->name[length - 1] == '|';
}

void MaxVramAssignment::reset(float default_value) {
    default_gib = default_value;
    backend_gib.clear();
    resolved_bytes.clear();
}

// Writes value only on success. The finite check matters because "nan" or "inf" would otherwise
// reach the byte arithmetic as a budget.
bool parse_max_vram_budget_value(const std::string& text, float& value, std::string* error) {
    float parsed = 0.0f;
    if (!parse_strict_float(text, parsed) || !std::isfinite(parsed)) {
        if (error != nullptr) {
            *error = "invalid --max-vram value '" + text + "'";
        }
        return false;
    }
    value = parsed;
    return true;
}

// Reads comma-separated items, where a bare number sets the default and key=number sets one
// back-end: "6,cuda0=4" gives default_gib 6 and backend_gib["cuda0"] 4. When an item repeats a
// key, the later one wins. Blank text succeeds and changes nothing.
bool MaxVramAssignment::parse(const std::string& text, std::string* error) {
    const std::string trimmed = trim(text);
    if (trimmed.empty()) {
        return true;
    }
    for (const std::string& raw : split_string(trimmed, ',')) {
        const std::string item = trim(raw);
        // Tolerates stray commas, so "8,," reads the same as "8".
        if (item.empty()) {
            continue;
        }
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            float value = 0.0f;
            if (!parse_max_vram_budget_value(item, value, error)) {
                return false;
            }
            default_gib = value;
            continue;
        }
        const std::string key       = trim(item.substr(0, eq));
        const std::string value_txt = trim(item.substr(eq + 1));
        if (key.empty() || value_txt.empty()) {
            if (error != nullptr) {
                *error = "invalid --max-vram assignment '" + item + "'";
            }
            return false;
        }
        float value = 0.0f;
        if (!parse_max_vram_budget_value(value_txt, value, error)) {
            return false;
        }
        const std::string key_lower = to_lower(key);
        // These keys are matched in any case and set the default, so they never appear in
        // backend_gib.
        if (key_lower == "*" || key_lower == "all" || key_lower == "default") {
            default_gib = value;
        } else {
            backend_gib[key] = value;
        }
    }
    // Byte counts memoised from the previous budgets would otherwise still be returned.
    resolved_bytes.clear();
    return true;
}

bool MaxVramAssignment::canonicalize_backend_keys(std::string* error) {
    if (backend_gib.empty()) {
        return true;
    }
    // Built aside and swapped in at the end, so an unknown name leaves backend_gib as it was.
    std::unordered_map<std::string, float> canonical;
    for (const auto& entry : backend_gib) {
        const std::string resolved = vx_backend_resolve_name(entry.first);
        if (resolved.empty()) {
            if (error != nullptr) {
                *error = "unknown --max-vram backend '" + entry.first + "'";
            }
            return false;
        }
        canonical[to_lower(trim(resolved))] = entry.second;
    }
    backend_gib = std::move(canonical);
    resolved_bytes.clear();
    return true;
}

// Tries the device name first, then the back-end's own name, and falls back to default_gib when
// neither has an entry. A null back-end has no candidates and therefore gets the default.
uint64_t MaxVramAssignment::bytes_for_backend(ggml_backend_t backend) {
    std::vector<std::string> candidates;
    if (backend != nullptr) {
        ggml_backend_dev_t device = ggml_backend_get_device(backend);
        if (device != nullptr) {
            const char* name = ggml_backend_dev_name(device);
            if (name != nullptr) {
                candidates.push_back(to_lower(trim(name)));
            }
        }
        const char* name = ggml_backend_name(backend);
        if (name != nullptr) {
            candidates.push_back(to_lower(trim(name)));
        }
    }
    // One name is enough as the key, because the memo stores the final result whichever candidate
    // matched.
    const std::string memo_key = candidates.empty() ? std::string("<none>") : candidates.front();
    auto memo                  = resolved_bytes.find(memo_key);
    if (memo != resolved_bytes.end()) {
        return memo->second;
    }
    float gib = default_gib;
    if (!backend_gib.empty()) {
        for (const std::string& candidate : candidates) {
            auto it = backend_gib.find(candidate);
            if (it != backend_gib.end()) {
                gib = it->second;
                break;
            }
        }
    }
    // A negative budget depends on the free memory at this moment. Memoising fixes that first
    // reading, so later allocations do not shift the budget until resolved_bytes is cleared.
    const uint64_t bytes     = max_vram_gib_to_bytes(resolve_max_vram_gib(gib, backend));
    resolved_bytes[memo_key] = bytes;
    return bytes;
}

namespace {

// A non-negative GiB count in bytes, truncated; counts past the 64-bit range
// become the largest byte count (a plain conversion would be undefined).
uint64_t gib_to_bytes_saturated(double gib) {
    const double bytes = gib * kGiB;
    if (bytes >= 18446744073709551616.0) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(bytes);
}

} // namespace

// Zero and positive figures pass through unchanged. A negative one reserves that much of the
// device's free memory: with 10 GiB free, -2 gives 8. Each failure path returns 0, which means no
// budget and not a budget of nothing.
float resolve_max_vram_gib(float gib, ggml_backend_t backend) {
    if (gib >= 0.0f) {
        return gib;
    }
    if (backend == nullptr) {
        LOG_WARN("--max-vram < 0 requested, but no backend is available; disabling graph splitting");
        return 0.0f;
    }
    ggml_backend_dev_t device = ggml_backend_get_device(backend);
    if (device == nullptr) {
        LOG_WARN("--max-vram < 0 requested, but no backend device is available; disabling graph splitting");
        return 0.0f;
    }
    if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU) {
        LOG_WARN("--max-vram < 0 requested, but the main backend is CPU; disabling graph splitting");
        return 0.0f;
    }
    size_t free_bytes  = 0;
    size_t total_bytes = 0;
    ggml_backend_dev_memory(device, &free_bytes, &total_bytes);
    const double reserve_gib = std::fabs(static_cast<double>(gib));
    const uint64_t reserve   = gib_to_bytes_saturated(reserve_gib);
    // The strict comparison keeps the unsigned subtraction below from wrapping, and sends an exact
    // match to the warning path.
    if (reserve < free_bytes) {
        const float result = static_cast<float>(static_cast<double>(free_bytes - reserve) / kGiB);
        LOG_INFO("--max-vram < 0 auto-detected %.2f GiB free VRAM (%.2f GiB total), reserving %.2f GiB; using %.2f GiB",
                 static_cast<double>(free_bytes) / kGiB, static_cast<double>(total_bytes) / kGiB, reserve_gib,
                 static_cast<double>(result));
        return result;
    }
    LOG_WARN("--max-vram < 0 requested, but free VRAM is %.2f GiB; reserving %.2f GiB leaves no graph budget",
             static_cast<double>(free_bytes) / kGiB, reserve_gib);
    return 0.0f;
}

uint64_t max_vram_gib_to_bytes(float gib) {
    // Written as a negated comparison so that NaN also gives 0, along with zero and negative
    // values.
    if (!(gib > 0.0f)) {
        return 0;
    }
    return gib_to_bytes_saturated(static_cast<double>(gib));
}

namespace {

ggml_tensor* node_at(ggml_cgraph* gf, int64_t index) {
    // ggml_graph_node counts negative indices from the end of the graph, so without this check an
    // unset index of -1 would return the last node instead of null.
    if (index < 0 || index >= ggml_graph_n_nodes(gf)) {
        return nullptr;
    }
    return ggml_graph_node(gf, static_cast<int>(index));
}

ggml_tensor* leaf_at(ggml_cgraph* gf, int64_t index) {
    if (index < 0 || index >= ggml_graph_n_leafs(gf)) {
        return nullptr;
    }
    return ggml_graph_leaf(gf, static_cast<int>(index));
}

} // namespace

ggml_tensor* output_tensor(ggml_cgraph* gf, const Segment& segment, size_t i) {
    GGML_ASSERT(gf != nullptr);
    if (i >= segment.outputs.size()) {
        return nullptr;
    }
    return node_at(gf, segment.outputs[i]);
}

ggml_tensor* input_tensor(ggml_cgraph* gf, const Segment::InputRef& input) {
    GGML_ASSERT(gf != nullptr);
    // Only kind 1 uses node_index; graph inputs and weights are both leaves. An index left at its
    // default of -1 gives null.
    return input.kind == 1 ? node_at(gf, input.node_index) : leaf_at(gf, input.leaf_index);
}

std::vector<ggml_tensor*> param_tensors(ggml_cgraph* gf, const Segment& segment) {
    GGML_ASSERT(gf != nullptr);
    std::vector<ggml_tensor*> result;
    std::unordered_set<ggml_tensor*> seen;
    for (const Segment::InputRef& input : segment.inputs) {
        if (input.kind != 2) {
            continue;
        }
        ggml_tensor* leaf = leaf_at(gf, input.leaf_index);
        // Several inputs may refer to the same leaf. The set drops repeats while the vector keeps
        // the order of first appearance.
        if (leaf != nullptr && seen.insert(leaf).second) {
            result.push_back(leaf);
        }
    }
    return result;
}

} // namespace ggml_graph_cut
} // namespace vx
